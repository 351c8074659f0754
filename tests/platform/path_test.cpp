#include <gtest/gtest.h>

#include "platform/path.h"

TEST(WindowsPath, Clean) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"D:\\x\\..\\kuvdata\\", "D:\\kuvdata"},
      {"C:/Users/a//AppData/./Local/Temp/", "C:\\Users\\a\\AppData\\Local\\Temp"},
      {"C:\\", "C:\\"},
      {"C:\\..", "C:\\"},
      {"C:", "C:."},
      {"\\\\server\\share\\x\\..\\y", "\\\\server\\share\\y"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"//server/share/dir/", "\\\\server\\share\\dir"},
      {"kuvdata", "kuvdata"},
      {"..\\a\\..\\..\\b", "..\\..\\b"},
      {"", "."},
      {"\"C:\\quoted\"", "\"C:\\quoted\""},
  };
  for (const auto& c : cases) EXPECT_EQ(path::cleanWindows(c.in), c.want) << c.in;
}

TEST(WindowsPath, ParentAndJoin) {
  EXPECT_EQ(path::parentWindows(path::cleanWindows("D:\\x\\..\\kuvdata\\")), "D:\\");
  EXPECT_EQ(path::parentWindows("kuvdata"), ".");
  EXPECT_EQ(path::parentWindows("C:\\Users\\a\\AppData\\Roaming\\kuv-desktop\\data"),
            "C:\\Users\\a\\AppData\\Roaming\\kuv-desktop");
  EXPECT_EQ(path::parentWindows("\\\\server\\share\\data"), "\\\\server\\share\\");
  EXPECT_EQ(path::joinWindows("C:\\Users\\a\\AppData\\Roaming", "kuv-desktop"),
            "C:\\Users\\a\\AppData\\Roaming\\kuv-desktop");
  EXPECT_EQ(path::joinWindows("澄川看板备份还原", "备份目录"), "澄川看板备份还原\\备份目录");
  EXPECT_EQ(path::joinWindows("", "a/b"), "a\\b");
}

TEST(PosixPath, CleanParentJoin) {
  EXPECT_EQ(path::cleanPosix("/x/../kuvdata/"), "/kuvdata");
  EXPECT_EQ(path::cleanPosix("/.."), "/");
  EXPECT_EQ(path::cleanPosix("a//b/./c/.."), "a/b");
  EXPECT_EQ(path::cleanPosix("a\\b"), "a\\b"); // a backslash is an ordinary byte here
  EXPECT_EQ(path::parentPosix("/kuvdata"), "/");
  EXPECT_EQ(path::parentPosix("kuvdata"), ".");
  EXPECT_EQ(path::joinPosix("/home/a/.config", "kuv-desktop"), "/home/a/.config/kuv-desktop");
}

TEST(WindowsPath, MoreVolumesAndDotDot) {
  const struct {
    const char* in;
    const char* clean;
    const char* parent;
  } cases[] = {
      {"C:\\a\\..\\..", "C:\\", "C:\\"},
      {"C:a\\..\\b", "C:b", "C:."},
      {"C:\\x", "C:\\x", "C:\\"},
      {"\\\\server\\share\\..", "\\\\server\\share\\", "\\\\server\\share\\"},
      {"\\x\\.\\y\\", "\\x\\y", "\\x\\y"}, // a trailing separator: the folder itself
      {"a/b\\c", "a\\b\\c", "a\\b"},
      {"..", "..", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path::cleanWindows(c.in), c.clean) << c.in;
    EXPECT_EQ(path::parentWindows(c.in), c.parent) << c.in;
  }
  EXPECT_EQ(path::joinWindows("C:\\data", "..\\x"), "C:\\x");
  EXPECT_EQ(path::joinWindows("\\\\server\\share", "data"), "\\\\server\\share\\data");
  EXPECT_EQ(path::volumeNameLenWindows("\\\\server\\share\\x"), 14u);
  EXPECT_EQ(path::volumeNameLenWindows("\\\\server"), 8u);
}

// Every form a data directory or the current folder can take on Windows, cleaned into what
// the file functions open: a device or verbatim prefix, a UNC root or a drive-relative path
// must never lose its prefix (\\.\C:\x read as \C:\x, \\srv as \srv would be other places).
TEST(WindowsPath, EveryPathForm) {
  const struct {
    const char* in;
    const char* clean;
    const char* parent; // of the cleaned form: where the restore puts its scratch directories
    const char* joined; // in joined with "x"
  } cases[] = {
      // Device paths: the system normalises what follows the device name.
      {R"(\\.\C:\kuv\data)", R"(\\.\C:\kuv\data)", R"(\\.\C:\kuv)", R"(\\.\C:\kuv\data\x)"},
      {R"(//./C:/kuv/../data/)", R"(\\.\C:\data)", R"(\\.\C:\)", R"(\\.\C:\data\x)"},
      {R"(\\.\C:\kuv\..\..)", R"(\\.\C:\)", R"(\\.\C:\)", R"(\\.\C:\x)"},
      {R"(\\.\C:)", R"(\\.\C:)", R"(\\.\C:)", R"(\\.\C:\x)"},
      {R"(\\.\UNC\srv\share\kuv\data)", R"(\\.\UNC\srv\share\kuv\data)", R"(\\.\UNC\srv\share\kuv)",
       R"(\\.\UNC\srv\share\kuv\data\x)"},
      {R"(\\.\unc\srv\share\..\..)", R"(\\.\unc\srv\share\)", R"(\\.\unc\srv\share\)",
       R"(\\.\unc\srv\share\x)"},
      // Verbatim paths: taken literally, so "." and ".." stay; only a trailing separator goes.
      {R"(\\?\C:\kuv\data\)", R"(\\?\C:\kuv\data)", R"(\\?\C:\kuv)", R"(\\?\C:\kuv\data\x)"},
      {R"(\\?\C:\a\..\b)", R"(\\?\C:\a\..\b)", R"(\\?\C:\a\..)", R"(\\?\C:\a\..\b\x)"},
      {R"(\\?\C:\)", R"(\\?\C:\)", R"(\\?\C:\)", R"(\\?\C:\x)"},
      {R"(\\?\UNC\srv\share\data)", R"(\\?\UNC\srv\share\data)", R"(\\?\UNC\srv\share\)",
       R"(\\?\UNC\srv\share\data\x)"},
      {R"(\\?\Volume{1b3b1146-4076-11e1-84aa-806e6f6e6963}\kuv)",
       R"(\\?\Volume{1b3b1146-4076-11e1-84aa-806e6f6e6963}\kuv)",
       R"(\\?\Volume{1b3b1146-4076-11e1-84aa-806e6f6e6963}\)",
       R"(\\?\Volume{1b3b1146-4076-11e1-84aa-806e6f6e6963}\kuv\x)"},
      {R"(\??\C:\kuv\data)", R"(\??\C:\kuv\data)", R"(\??\C:\kuv)", R"(\??\C:\kuv\data\x)"},
      // Only backslashes make a path verbatim: //?/ is normalised like a device path.
      {R"(//?/C:/a/../b)", R"(\\?\C:\b)", R"(\\?\C:\)", R"(\\?\C:\b\x)"},
      // UNC: a share, and a bare server, which is no path on the current drive.
      {R"(\\srv\share\kuv\data)", R"(\\srv\share\kuv\data)", R"(\\srv\share\kuv)",
       R"(\\srv\share\kuv\data\x)"},
      {R"(\\srv\share)", R"(\\srv\share)", R"(\\srv\share)", R"(\\srv\share\x)"},
      {R"(\\srv)", R"(\\srv)", R"(\\srv)", R"(\\srv\x)"},
      {R"(//srv/share/..)", R"(\\srv\share\)", R"(\\srv\share\)", R"(\\srv\share\x)"},
      // Drive-relative: relative to that drive's own current folder, never its root.
      {R"(D:x)", R"(D:x)", R"(D:.)", R"(D:x\x)"},
      {R"(D:)", R"(D:.)", R"(D:.)", R"(D:x)"},
      {R"(D:..\kuv)", R"(D:..\kuv)", R"(D:..)", R"(D:..\kuv\x)"},
      {R"(D:\x\..\kuvdata\)", R"(D:\kuvdata)", R"(D:\)", R"(D:\kuvdata\x)"},
      // Rooted on the current drive, and relative.
      {R"(\kuv\data)", R"(\kuv\data)", R"(\kuv)", R"(\kuv\data\x)"},
      {R"(kuv\..\..\data)", R"(..\data)", R"(..)", R"(..\data\x)"},
  };
  for (const auto& c : cases) {
    const std::string cleaned = path::cleanWindows(c.in);
    EXPECT_EQ(cleaned, c.clean) << c.in;
    EXPECT_EQ(path::parentWindows(cleaned), c.parent) << c.in;
    EXPECT_EQ(path::joinWindows(c.in, "x"), c.joined) << c.in;
    EXPECT_EQ(path::cleanWindows(cleaned), cleaned) << c.in << ": cleaning twice changes it";
  }
}

// A relative name joined to a verbatim folder (a verbatim current folder, the staging
// directory under a verbatim data directory) is resolved like any relative name; only the
// verbatim base itself is taken literally.
TEST(WindowsPath, RelativeNamesJoinedToVerbatimFolders) {
  EXPECT_EQ(path::joinWindows(R"(\\?\C:\cwd)", R"(..\kuvdata)"), R"(\\?\C:\kuvdata)");
  EXPECT_EQ(path::joinWindows(R"(\\?\C:\cwd)", "data/sub/./f.txt"), R"(\\?\C:\cwd\data\sub\f.txt)");
  EXPECT_EQ(path::joinWindows(R"(\\?\C:\)", R"(..\..\x)"), R"(\\?\C:\x)");
  EXPECT_EQ(path::joinWindows(R"(\\?\UNC\srv\share\a)", R"(..\..)"), R"(\\?\UNC\srv\share\)");
  EXPECT_EQ(path::joinWindows(R"(\\?\C:\cwd)", "."), R"(\\?\C:\cwd)");
}

TEST(PosixPath, RootsAndRelativeClimbs) {
  EXPECT_EQ(path::cleanPosix("//a//b/"), "/a/b");
  EXPECT_EQ(path::cleanPosix("../../a"), "../../a");
  EXPECT_EQ(path::cleanPosix(""), ".");
  EXPECT_EQ(path::parentPosix("/"), "/");
  EXPECT_EQ(path::parentPosix("/a/b/"), "/a/b");
  EXPECT_EQ(path::joinPosix("a", "../b"), "b");
  EXPECT_EQ(path::joinPosix("", ""), "");
}

TEST(NativePath, IsWithinAndBaseName) {
  EXPECT_TRUE(path::isWithin("/a/b/c", "/a/b"));
  EXPECT_TRUE(path::isWithin("/a/b", "/a/b/"));
  EXPECT_FALSE(path::isWithin("/a/bc", "/a/b"));
  EXPECT_TRUE(path::isWithin("/a", "/"));
  EXPECT_EQ(path::baseName("/a/b.zip"), "b.zip");
  EXPECT_EQ(path::baseName("b.zip"), "b.zip");
}
