/*
 * Checks, through tables of paths, when a working directory counts as lying inside the temporary
 * directory, once by Windows rules and once by POSIX rules. Each row holds the two paths and the
 * expected answer, and a loop hands them to the function for that platform. A failing row prints
 * both paths and the loop goes on, so one run shows every wrong row.
 */
#include <gtest/gtest.h>

#include "app/startup.h"

using namespace app;

// The folder itself counts as inside. Temp2 begins with the text of Temp yet is outside, so a
// match must end at a separator, and "Temp\..\Temp2" must be resolved before comparing.
TEST(TempGuard, WindowsRules) {
  const struct {
    const char* cwd;
    const char* tmp;
    bool inside;
  } cases[] = {
      {"C:\\Users\\a\\AppData\\Local\\Temp\\x1", "C:\\Users\\a\\AppData\\Local\\Temp", true},
      {"C:\\Users\\a\\AppData\\Local\\Temp", "C:\\Users\\a\\AppData\\Local\\Temp", true},
      {"c:\\users\\a\\appdata\\local\\temp", "C:\\Users\\a\\AppData\\Local\\Temp", true},
      {"C:/Users/a/AppData/Local/Temp/x1/", "C:\\Users\\a\\AppData\\Local\\Temp", true},
      {"C:\\Users\\\xC3\x84NNE\\Temp\\x", "c:\\users\\\xC3\xA4nne\\temp", true}, // letter case beyond ASCII
      {"C:\\Users\\a\\AppData\\Local\\Temp2", "C:\\Users\\a\\AppData\\Local\\Temp", false},
      {"C:\\Users\\a\\AppData\\Local", "C:\\Users\\a\\AppData\\Local\\Temp", false},
      {"C:\\Users\\a\\AppData\\Local\\Temp\\..\\Temp2", "C:\\Users\\a\\AppData\\Local\\Temp", false},
      {"D:\\Users\\a\\AppData\\Local\\Temp\\x1", "C:\\Users\\a\\AppData\\Local\\Temp", false},
      // A temporary directory at a drive root holds every folder of that drive.
      {"C:\\", "C:\\", true},
      {"C:\\x\\y", "C:\\", true},
      {"D:\\x", "C:\\", false},
      {"\\\\server\\share\\tmp\\a", "\\\\server\\share\\tmp", true},
      {"\\\\server\\share\\tmp2", "\\\\server\\share\\tmp", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isInsideTempWindows(c.cwd, c.tmp), c.inside) << c.cwd << " in " << c.tmp;
}

// Resolving ".." can go either way: "/tmp/a/../b" is /tmp/b and stays inside, while
// "/tmp/../home/a" is /home/a and leaves.
TEST(TempGuard, PosixRules) {
  const struct {
    const char* cwd;
    const char* tmp;
    bool inside;
  } cases[] = {
      {"/tmp/x1", "/tmp", true},
      {"/tmp", "/tmp", true},
      {"/tmp/", "/tmp", true},
      {"/tmp/a/../b", "/tmp/", true},
      {"/tmp2", "/tmp", false},
      {"/TMP/x1", "/tmp", false}, // the file system tells letter case apart
      {"/tmp/../home/a", "/tmp", false},
      {"/home/a", "/", true},
      {"/", "/", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isInsideTempPosix(c.cwd, c.tmp), c.inside) << c.cwd << " in " << c.tmp;
}
