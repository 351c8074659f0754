#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "disk_names.h"
#include "hostenv/encryption_probe.h"
#include "platform/fs.h"

using namespace hostenv;

namespace {
// The real file system, for the calls that take one.
platform::RealFileSystem realFs;
} // namespace

TEST(DatabaseUri, EscapesEachPathSegment) {
  const struct {
    const char* path;
    const char* uri;
  } cases[] = {
      {"C:\\Users\\a\\AppData\\Roaming\\kuv-desktop\\data\\kuv.db",
       "file:C:/Users/a/AppData/Roaming/kuv-desktop/data/kuv.db?mode=ro"},
      {"D:\\我的 数据#1\\kuv.db", "file:D:/%E6%88%91%E7%9A%84%20%E6%95%B0%E6%8D%AE%231/kuv.db?mode=ro"},
      {"E:\\50%;a,b&c=d+e~g\\kuv.db", "file:E:/50%25%3Ba%2Cb&c=d+e~g/kuv.db?mode=ro"},
      {"kuvdata\\kuv.db", "file:kuvdata/kuv.db?mode=ro"},
      {"/home/a/.config/kuv-desktop/data/kuv.db", "file:/home/a/.config/kuv-desktop/data/kuv.db?mode=ro"},
      {"/x/a?b/$@!'()*/kuv.db", "file:/x/a%3Fb/$@%21%27%28%29%2A/kuv.db?mode=ro"},
      // A network share gets an empty authority, so the server name stays part of the path.
      {"\\\\server\\share\\kuv data\\kuv.db", "file:////server/share/kuv%20data/kuv.db?mode=ro"},
  };
  for (const auto& c : cases) EXPECT_EQ(databaseUri(c.path), c.uri) << c.path;
}

class ProbeDir : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kuv-probe-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// SQLite refuses any authority but "" and "localhost"; the UNC form must not produce one.
TEST_F(ProbeDir, EmptyAuthorityUriOpensTheFile) {
  const std::string db = dir_ + "/" + kDatabaseName;
  ASSERT_EQ(std::system(("python3 -c \"import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                         "c.execute('CREATE TABLE config(key TEXT, value TEXT)'); c.commit()\" '" +
                         db + "'")
                            .c_str()),
            0);
  // "//tmp/..." is the POSIX spelling that starts with two separators, as a UNC path does.
  const std::string uri = databaseUri("/" + db);
  ASSERT_TRUE(uri.starts_with("file:////"));
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr);
  EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(raw);
  if (rc == SQLITE_OK)
    EXPECT_EQ(sqlite3_exec(raw, "SELECT COUNT(*) FROM config", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close_v2(raw);
}

TEST_F(ProbeDir, MissingDatabaseIsReportedAndNotCreated) {
  auto r = detectEncrypted(dir_, realFs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "kuv.db 不存在");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + kDatabaseName));
}

namespace {

std::map<std::string, std::string> filesIn(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

} // namespace

// A database left with a hot rollback journal (the host application died mid-transaction) is
// the host application's to recover: opened for writing, SQLite would roll the journal back into
// kuv.db and delete it. The probe must leave both byte for byte and report the state unknown.
TEST_F(ProbeDir, HotJournalIsLeftAloneAndTheStateIsUnknown) {
  const std::string script =
      "import os, shutil, sqlite3, sys\n"
      "d = sys.argv[1]; src = os.path.join(d, 'src'); os.makedirs(src)\n"
      "db = os.path.join(src, 'kuv.db')\n"
      "c = sqlite3.connect(db, isolation_level=None)\n"
      "c.execute('PRAGMA journal_mode=DELETE')\n"
      "c.execute('CREATE TABLE config(key TEXT, value TEXT)')\n"
      "c.execute(\"INSERT INTO config VALUES ('crypto:salt', 's')\")\n"
      "c.execute('PRAGMA cache_size=10')\n"
      "c.execute('BEGIN')\n"
      "for i in range(5000): c.execute('INSERT INTO config VALUES (?, ?)', ('k%d' % i, 'x' * 200))\n"
      "assert os.path.getsize(db + '-journal') > 0\n"
      "shutil.copy(db, os.path.join(d, 'kuv.db')); shutil.copy(db + '-journal', os.path.join(d, "
      "'kuv.db-journal'))\n"
      "c.execute('ROLLBACK'); c.close(); shutil.rmtree(src)\n";
  const std::string scriptPath = dir_ + "/../" + std::filesystem::path(dir_).filename().string() + ".py";
  std::ofstream(scriptPath) << script;
  const int made = std::system(("python3 '" + scriptPath + "' '" + dir_ + "'").c_str());
  std::filesystem::remove(scriptPath);
  ASSERT_EQ(made, 0);
  const auto before = filesIn(dir_);
  ASSERT_EQ(before.size(), 2u);
  auto r = detectEncrypted(dir_, realFs);
  EXPECT_FALSE(r) << "a database with a hot journal was read as "
                  << (r ? (*r ? "encrypted" : "not encrypted") : "");
  // Compared whole, not printed: the files are megabytes of pages.
  EXPECT_TRUE(filesIn(dir_) == before)
      << "kuv.db or its journal was changed, or a file was created or removed";
}

namespace {

// A WAL-mode kuv.db in `dir`, as the host application leaves it. `mainHasSalt` is what the
// database file holds; `walChange` ("", "add" or "remove" the salt) is committed to the WAL and
// never checkpointed, and the WAL (and its index when `withShm`) is left beside it as a killed
// host application leaves them.
void makeWalDatabase(const std::string& dir, bool mainHasSalt, const std::string& walChange, bool withShm) {
  const std::string script =
      "import os, shutil, sqlite3, sys\n"
      "d, main_salt, change, shm = sys.argv[1], sys.argv[2] == '1', sys.argv[3], sys.argv[4] == '1'\n"
      "src = os.path.join(d, 'src'); os.makedirs(src); db = os.path.join(src, 'kuv.db')\n"
      "c = sqlite3.connect(db, isolation_level=None)\n"
      "assert c.execute('PRAGMA journal_mode=WAL').fetchone()[0] == 'wal'\n"
      "c.execute('CREATE TABLE config(key TEXT, value TEXT)')\n"
      "if main_salt: c.execute(\"INSERT INTO config VALUES ('crypto:salt', 's')\")\n"
      "c.execute('PRAGMA wal_checkpoint(TRUNCATE)'); c.execute('PRAGMA wal_autocheckpoint=0')\n"
      "if change == 'add': c.execute(\"INSERT INTO config VALUES ('crypto:salt', 's')\")\n"
      "if change == 'remove': c.execute(\"DELETE FROM config WHERE key = 'crypto:salt'\")\n"
      "names = ['kuv.db'] + (['kuv.db-wal'] if change else []) + (['kuv.db-shm'] if change and shm else [])\n"
      "for n in names: shutil.copy(os.path.join(src, n), os.path.join(d, n))\n"
      "c.close(); shutil.rmtree(src)\n";
  const std::string scriptPath = dir + ".py";
  std::ofstream(scriptPath) << script;
  const int made = std::system(("python3 '" + scriptPath + "' '" + dir + "' " + (mainHasSalt ? "1 " : "0 ") +
                                (walChange.empty() ? "''" : walChange) + (withShm ? " 1" : " 0"))
                                   .c_str());
  std::filesystem::remove(scriptPath);
  ASSERT_EQ(made, 0);
}

} // namespace

// The probe reads the WAL's commits too, yet creates, changes and removes nothing in the data
// directory: no kuv.db-wal or kuv.db-shm of its own, no checkpoint into kuv.db.
TEST_F(ProbeDir, WalDatabaseIsReadWholeAndLeftAsItWas) {
  const struct {
    const char* what;
    bool mainHasSalt;
    const char* walChange;
    bool withShm;
    bool encrypted;
    size_t files;
  } cases[] = {
      {"checkpointed, no WAL left", true, "", false, true, 1},
      {"checkpointed, plain", false, "", false, false, 1},
      {"salt committed to the WAL only", false, "add", false, true, 2},
      {"salt removed in the WAL only", true, "remove", false, false, 2},
      {"WAL and its index left", false, "add", true, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = dir_ + "/" + std::to_string(&c - cases);
    std::filesystem::create_directories(dir);
    makeWalDatabase(dir, c.mainHasSalt, c.walChange, c.withShm);
    const auto before = filesIn(dir);
    ASSERT_EQ(before.size(), c.files);
    auto r = detectEncrypted(dir, realFs);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.encrypted);
    EXPECT_TRUE(filesIn(dir) == before) << "a file in the data directory was created, changed or removed";
  }
}
