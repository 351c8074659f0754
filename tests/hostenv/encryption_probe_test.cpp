#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "hostenv/encryption_probe.h"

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
  const std::string db = dir_ + "/kuv.db";
  ASSERT_EQ(std::system(("python3 -c \"import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                         "c.execute('CREATE TABLE config(key TEXT, value TEXT)'); c.commit()\" '" + db + "'")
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
  auto r = detectEncrypted(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "kuv.db 不存在");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/kuv.db"));
}
