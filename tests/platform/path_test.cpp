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
  EXPECT_EQ(path::volumeNameLenWindows("\\\\server"), 0u);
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
