#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "archive/name_set.h"
#include "archive/path_rules.h"
#include "archive_test_support.h"
#include "platform/fs.h"
#include "platform/path.h"

using namespace archive;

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

// A path relative to the data directory and its archive name map to each other, one way and
// back; an archive name outside "data/" stands for no path of the data directory.
TEST(ArchiveNames, MapToRelativePathsAndBack) {
  const std::string sep(1, path::kSep);
  const struct {
    std::string relativePath, archiveName;
  } pairs[] = {
      {"kuv.db", "data/kuv.db"},
      {"sub" + sep + "a.txt", "data/sub/a.txt"},
      {"中文" + sep + "附件" + sep + "数据.db", "data/中文/附件/数据.db"},
      {"log", "data/log"},
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(archiveNameOf(p.relativePath), p.archiveName);
    EXPECT_EQ(relativePathOf(p.archiveName), p.relativePath);
  }
  for (const char* outside : {"manifest.json", "data", "Data/a.db", "datax/a", ""})
    EXPECT_EQ(relativePathOf(outside), std::nullopt) << outside;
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

// What a restore can write depends on the names together: a table of name sets, each checked
// as the verifier does (every file first, then each file and directory in turn).
TEST(NameSet, NamesThatCanBeOneTreeAndThoseThatCannot) {
  struct Case {
    const char* what;
    NameSystem system;
    std::vector<std::string> files, dirs;
    std::vector<std::string> want; // the rejections, in checking order (files, then dirs)
  } cases[] = {
      {"a plain tree", NameSystem::Posix, {"data/a", "data/sub/b", "data/sub/c"}, {"data/sub", "data/e"}, {}},
      {"a file also listed as a directory",
       NameSystem::Posix,
       {"data/a", "data/b"},
       {"data/a"},
       {"既是文件又是目录: data/a"}},
      {"a file under a file",
       NameSystem::Posix,
       {"data/a", "data/a/b"},
       {},
       {"上级路径是文件: data/a，data/a/b"}},
      {"a directory under a file",
       NameSystem::Posix,
       {"data/a/b"},
       {"data/a/b/c/d"},
       {"上级路径是文件: data/a/b，data/a/b/c/d"}},
      {"a name that is only a prefix of a file is no parent",
       NameSystem::Posix,
       {"data/a", "data/ab/c", "data/a-b"},
       {"data/a.d"},
       {}},
      // One Linux folder holds both; see the note on kNativeNames.
      {"names differing in letter case on POSIX",
       NameSystem::Posix,
       {"data/A.txt", "data/a.txt"},
       {"data/D"},
       {}},
      {"names differing in letter case on Windows",
       NameSystem::Windows,
       {"data/A.txt", "data/a.txt", "data/Sub/x", "data/sub/y", "data/Ü", "data/ü"},
       {"data/SUB"},
       {"与另一路径仅大小写不同: data/a.txt", "与另一路径仅大小写不同: data/sub/y",
        "与另一路径仅大小写不同: data/ü", "与另一路径仅大小写不同: data/SUB"}},
      {"the same name twice is one name",
       NameSystem::Windows,
       {"data/a", "data/a"},
       {"data/d", "data/d"},
       {}},
  };
  for (const auto& c : cases) {
    NameSet names(c.system);
    for (const auto& f : c.files) names.addFile(f);
    names.sealFiles();
    std::vector<std::string> got;
    for (const auto& f : c.files)
      if (auto r = names.checkFile(f); !r) got.push_back(r.error().message());
    for (const auto& d : c.dirs)
      if (auto r = names.checkDir(d); !r) got.push_back(r.error().message());
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// Each element within 255 units and the whole path within the system's limit, wherever the
// restore puts it: under the staging directory beside the data directory, or in the data
// directory itself when its own path is the longer.
TEST(FitsRestorePlace, ElementAndWholePathLimitsPerSystem) {
  const std::string e255(255, 'x'), e256(256, 'x');
  const std::string han85 = [] {
    std::string s;
    for (int i = 0; i < 85; ++i) s += "\xE6\x95\xB0"; // 255 bytes, 85 UTF-16 units
    return s;
  }();
  const RestorePlace posix = restorePlaceOf("/home/u/.config/kuv-desktop/data", NameSystem::Posix);
  // /home/u/.config/kuv-desktop/ .kuvbr-stage-YYYYMMDD-HHMMSS/ then the name.
  EXPECT_EQ(posix.prefixUnits, 28 + 13 + 15 + 1);
  const RestorePlace windows =
      restorePlaceOf("C:\\Users\\u\\AppData\\Roaming\\kuv-desktop\\data", NameSystem::Windows);
  EXPECT_EQ(windows.prefixUnits, 4 + 39 + 13 + 15 + 1); // the \\?\ form, the folder, the staging name
  // A data directory whose own name is longer than the staging directory's.
  const std::string longName(100, 'd');
  EXPECT_EQ(restorePlaceOf("/x/" + longName, NameSystem::Posix).prefixUnits, 3 + 100 - 4);

  struct Case {
    const char* what;
    std::string name;
    NameSystem system;
    RestorePlace place;
    std::string want; // empty: fits
  } cases[] = {
      {"an element of 255 bytes", "data/" + e255, NameSystem::Posix, posix, ""},
      {"an element of 256 bytes", "data/" + e256 + "/a", NameSystem::Posix, posix,
       "名称超过 255 字节: data/" + e256 + "/a"},
      {"255 bytes of Chinese are 85 units on Windows", "data/" + han85 + "x", NameSystem::Windows, windows,
       ""},
      {"and 256 bytes on POSIX", "data/" + han85 + "x", NameSystem::Posix, posix,
       "名称超过 255 字节: data/" + han85 + "x"},
      {"256 units on Windows", "data/" + e256, NameSystem::Windows, windows,
       "名称超过 255 个字符: data/" + e256},
  };
  for (const auto& c : cases) {
    auto r = fitsRestorePlace(c.name, c.place, c.system);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.want) << c.what;
  }
  // A whole path of exactly the POSIX limit fits; one byte more does not.
  std::string deep = "data";
  while (deep.size() + 10 + posix.prefixUnits <= 4095) deep += "/abcdefgh";
  deep += "/" + std::string(4095 - posix.prefixUnits - deep.size() - 1, 'z');
  EXPECT_TRUE(fitsRestorePlace(deep, posix, NameSystem::Posix));
  deep += "z";
  auto over = fitsRestorePlace(deep, posix, NameSystem::Posix);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "还原后的完整路径超过 4095 字节: " + deep);
}
