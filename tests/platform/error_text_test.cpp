// A failure of the file system names the path it failed on, and that path comes from outside:
// the message must hold it escaped, whoever prints it, and a path escaped before must read the
// same after a second escaping.
#include <gtest/gtest.h>

#include <string>

#include "platform/fs.h"
#include "platform/lock.h"
#include "text/text.h"

namespace {

// ESC, BEL, a line break, a right-to-left override and an invalid byte.
const std::string kHostile = "/nonexistent-kuv/\x1b[2J\a\n\xE2\x80\xAE\xFF";
const std::string kShown = "/nonexistent-kuv/\\x1b[2J\\x07\\x0a\\u202e\\xff";

TEST(ErrorText, PathsInFileSystemFailuresAreEscaped) {
  platform::RealFileSystem fs;
  const struct {
    const char* what;
    Error error;
  } cases[] = {
      {"stat", fs.statPath(kHostile).error()},
      {"list", fs.listDir(kHostile).error()},
      {"open", fs.openRead(kHostile).error()},
      {"mkdir", fs.createDir(kHostile + "/x").error()},
      {"rename, both paths",
       fs.renameNoReplace(kHostile, kHostile + "2", platform::RenamePatience::Normal).error()},
      {"a NUL in the name", fs.statPath(kHostile + std::string(1, '\0') + "x").error()},
      {"lock", platform::FileLock::acquire(kHostile + "/lock").error()},
  };
  for (const auto& c : cases) {
    const std::string& m = c.error.message();
    EXPECT_NE(m.find(kShown), std::string::npos) << c.what << ": " << m;
    for (unsigned char ch : m) ASSERT_TRUE(ch >= 0x20 && ch != 0x7F) << c.what << ": " << m;
    EXPECT_EQ(text::displayName(m), m) << c.what << ": a second escaping changes nothing";
  }
  EXPECT_NE(cases[4].error.message().find(kShown + " -> " + kShown + "2"), std::string::npos)
      << cases[4].error.message();
  EXPECT_TRUE(cases[0].error.notFound()); // the kind is the system's answer, not the text's
}

} // namespace
