#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "disk_names.h"
#include "hostenv/locations.h"
#include "platform/clock.h"
#include "platform/denied_fs.h"
#include "platform/fs.h"

using namespace hostenv;

namespace {
// The real file system, for the calls that take one.
platform::RealFileSystem realFs;
} // namespace

namespace fs = std::filesystem;

namespace {

// A fresh folder made the current directory for the test, and the configuration variables
// set as each case needs them; everything is put back afterwards.
class LocationsTest : public ::testing::Test {
protected:
  void SetUp() override {
    saved_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "kuv-loc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    for (const char* name : {"XDG_CONFIG_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      savedEnv_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    fs::current_path(saved_);
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
    for (const auto& [name, value] : savedEnv_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }

  fs::path saved_;
  fs::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
};

} // namespace

TEST_F(LocationsTest, OverrideIsCleanedButNeitherTrimmedNorUnquoted) {
  const struct {
    const char* value;
    const char* dataDir;
    const char* appDir;
  } cases[] = {
      {"/x/../kuvdata/", "/kuvdata", "/"},
      {"kuvdata", "kuvdata", "."},
      {" kuvdata ", " kuvdata ", "."},
      {"\"/quoted\"", "\"/quoted\"", "\""},
  };
  for (const auto& c : cases) {
    auto p = dataDirPath(c.value);
    ASSERT_TRUE(p) << c.value;
    EXPECT_EQ(*p, c.dataDir);
  }
}

TEST_F(LocationsTest, DefaultPlaceFollowsTheConfigurationVariables) {
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(dataDirPath("").value_or(""), "/cfg/kuv-desktop/data");
  ::setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(dataDirPath("").value_or(""), "/home/u/.config/kuv-desktop/data");

  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  auto path = dataDirPath("");
  ASSERT_FALSE(path);
  const Error& e = path.error();
  EXPECT_EQ(e.message().rfind("无法定位用户配置目录（$XDG_CONFIG_HOME, $HOME）: ", 0), 0u) << e.message();
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_TRUE(e.message().ends_with(e.cause()->message()));

  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_FALSE(dataDirPath(""));
}

TEST_F(LocationsTest, AnUnreadableDataDirectoryIsNeitherAbsentNorADirectory) {
  const std::string data = (dir_ / "locked" / "data").string();
  fs::create_directories(data);
  DeniedFs denied;
  // The restore's one look at it: neither absent nor a directory, so nothing is replaced.
  EXPECT_EQ(inspectDataDir(data, denied).kind, DataDirState::Kind::Unreadable);
}

TEST_F(LocationsTest, WorkDirCreatesTheFolderBelowTheWorkRoot) {
  auto p = workDir(kBackupFolder, realFs);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, std::string(kWorkRoot) + "/" + kBackupFolder);
  EXPECT_TRUE(fs::is_directory(*p));
  EXPECT_EQ(workDir(kBackupFolder, realFs).value_or(""), *p); // an existing folder is success
}

TEST_F(LocationsTest, WorkDirFailsOverARegularFileAtTheWorkRoot) {
  touch(kWorkRoot);
  auto p = workDir(kImportFolder, realFs);
  ASSERT_FALSE(p);
  const std::string prefix = "无法创建目录 " + std::string(kWorkRoot) + "/" + kImportFolder + ": ";
  EXPECT_EQ(p.error().message().rfind(prefix, 0), 0u) << p.error().message();
  ASSERT_NE(p.error().cause(), nullptr);
  EXPECT_EQ(p.error().message(), prefix + p.error().cause()->message());
  EXPECT_TRUE(fs::is_regular_file(kWorkRoot));
}

// Only "does not exist" frees a name; any other failed query is handed back as it is, never
// taken for a free name and never wrapped.
TEST_F(LocationsTest, TimestampNameReturnsOtherQueryFailuresUnchanged) {
  fs::create_directory("out");
  auto r = timestampName("out", std::string(300, 'n'), ".zip", realFs); // ENAMETOOLONG, even for root
  ASSERT_FALSE(r) << *r;
  EXPECT_FALSE(r.error().notFound());
  EXPECT_EQ(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().message().rfind("lstat out/" + std::string(300, 'n') + "-", 0), 0u)
      << r.error().message();
}

TEST_F(LocationsTest, TimestampNameCountsPastTakenNamesWithOneStamp) {
  // The four calls must fall in one second, which the clock read before and after them tells; a
  // second boundary in between starts over. Within one second every name is exactly as expected.
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::remove_all("out");
    fs::create_directory("out");
    const std::string before = formatStamp(platform::localNow());
    auto first = timestampName("out", "base", ".zip", realFs);
    ASSERT_TRUE(first);
    touch(*first);
    auto second = timestampName("out", "base", ".zip", realFs);
    ASSERT_TRUE(second);
    fs::create_directory(*second); // a directory takes the name as well as a file
    auto third = timestampName("out", "base", ".zip", realFs);
    ASSERT_TRUE(third);
    // A partial archive (a backup being written, or a killed one's) takes its final name too.
    touch(*third + ".partial");
    auto fourth = timestampName("out", "base", ".zip", realFs);
    ASSERT_TRUE(fourth);
    if (formatStamp(platform::localNow()) != before) continue;
    const std::string stem = "out/base-" + before;
    EXPECT_EQ(*first, stem + ".zip");
    EXPECT_EQ(*second, stem + "-2.zip");
    EXPECT_EQ(*third, stem + "-3.zip");
    EXPECT_EQ(*fourth, stem + "-4.zip");
    EXPECT_FALSE(fs::exists(*fourth)); // nothing is created here
    return;
  }
  FAIL() << "a second boundary fell between the first and the last call in every attempt";
}
