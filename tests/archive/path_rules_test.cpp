#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "archive/path_rules.h"
#include "archive_test_support.h"
#include "platform/fs.h"

TEST(SafeZipPath, FirstFailingStepDecidesTheMessage) {
  const struct {
    const char* name;
    const char* want; // "" = accepted
  } cases[] = {
      {"", "空路径"},
      {"data\\a.db", "包含反斜杠: data\\a.db"},
      {"C:\\data\\a.db", "包含反斜杠: C:\\data\\a.db"},
      {"data\\..\\x", "包含反斜杠: data\\..\\x"}, // both: the backslash rule comes first
      {"data/a..b.db", "包含 ..: data/a..b.db"},
      {"data/../x", "包含 ..: data/../x"},
      {"/data/a.db", "绝对路径: /data/a.db"},
      {"C:data/a.db", "包含盘符: C:data/a.db"},
      {":", "不在 data/ 前缀下: :"},
      {"data//a.db", "非规范路径: data//a.db"},
      {"./data/a.db", "非规范路径: ./data/a.db"},
      {"data/./a.db", "非规范路径: data/./a.db"},
      {"data/sub/.", "非规范路径: data/sub/."},
      {"data/sub/", "非规范路径: data/sub/"},
      {"data/", "非规范路径: data/"},
      {"data", "不在 data/ 前缀下: data"},
      {"Data/a.db", "不在 data/ 前缀下: Data/a.db"},
      {".", "不在 data/ 前缀下: ."},
      {"datax/a", "不在 data/ 前缀下: datax/a"},
      {"data/con", "Windows 保留设备名: data/con"},
      {"data/sub/Con", "Windows 保留设备名: data/sub/Con"},
      {"data/nul.txt", "Windows 保留设备名: data/nul.txt"},
      {"data/com1.tar.gz", "Windows 保留设备名: data/com1.tar.gz"},
      {"data/Lpt9.log", "Windows 保留设备名: data/Lpt9.log"},
      {"data/con.", "Windows 保留设备名: data/con."},
      {"data/AUX", "Windows 保留设备名: data/AUX"},
      {"data/.con", ""},
      {"data/COM0", ""},
      {"data/LPT10", ""},
      {"data/con ", ""},
      {"data/con_x", ""},
      {"data/con/a.db", ""},
      {"data/a:b", ""},
      {"data/sub/a.txt", ""},
      {"data/中文/数据.db", ""},
      {"data/.hidden/x", ""},
  };
  for (const auto& c : cases) {
    auto r = safeZipPath(c.name);
    if (*c.want == '\0') {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_EQ(r.error().cause(), nullptr);
    }
  }
}

TEST(SafeZipPath, ReservedNamesAreExactlyTheTwentyTwo) {
  EXPECT_EQ(reservedDeviceNames.size(), 22u);
  for (const char* n : {"CON", "PRN", "AUX", "NUL", "COM1", "COM9", "LPT1", "LPT9"})
    EXPECT_TRUE(reservedDeviceNames.contains(n)) << n;
  for (const char* n : {"COM0", "LPT0", "CONIN$", "con"}) EXPECT_FALSE(reservedDeviceNames.contains(n)) << n;
}

// A name holding NUL would end early at the system call: "data/a\0x" and "data/a\0y" would both
// become "a". No platform can create it, so the rules refuse it, and so does the platform layer.
TEST(SafeZipPath, NulNamesAreRefusedByTheRulesAndByThePlatform) {
  const std::string name("data/a\0x\n", 9);
  auto r = safeZipPath(name);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "包含 NUL 字符: data/a\\x00x\\x0a");
  for (NameSystem sys : {NameSystem::Posix, NameSystem::Windows})
    EXPECT_FALSE(creatableAsWritten(name, sys).has_value());

  archivetest::TempDir dir;
  const std::string path = dir.file(std::string("a\0x", 3));
  EXPECT_FALSE(platform::File::open(path, platform::File::Mode::CreateNew).has_value());
  EXPECT_FALSE(platform::createDirs(path).has_value());
  EXPECT_FALSE(platform::statPath(path).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.file("a")));
}

// Windows drops a trailing dot or space and reads a colon as a stream name; such a name would
// restore as another file. POSIX creates every one of them as written.
TEST(CreatableAsWritten, WindowsRefusesNamesItWouldAlias) {
  const struct {
    const char* name;
    const char* windows; // "" = creatable
  } cases[] = {
      {"data/a.txt", ""},
      {"data/.hidden", ""},
      {"data/a b/c", ""},
      {"data/a.", "Windows 不允许以点或空格结尾: data/a."},
      {"data/a ", "Windows 不允许以点或空格结尾: data/a "},
      {"data/sub./x", "Windows 不允许以点或空格结尾: data/sub./x"},
      {"data/a:b", "Windows 不允许的字符: data/a:b"},
      {"data/a*", "Windows 不允许的字符: data/a*"},
      {"data/a?<>|\"", "Windows 不允许的字符: data/a?<>|\""},
      {"data/a\tb", "Windows 不允许的字符: data/a\\x09b"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(creatableAsWritten(c.name, NameSystem::Posix).has_value()) << c.name;
    auto r = creatableAsWritten(c.name, NameSystem::Windows);
    if (*c.windows == '\0') {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.windows);
    }
  }
}
