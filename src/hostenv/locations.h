// Where things are: the host application's data directory and the tool's work folders.
#pragma once

#include <string>

#include "error.h"
#include "platform/fs.h"

namespace hostenv {

// KUV_BR_DATA_DIR, read once at start-up; unset and empty are the same.
extern const std::string dataDirOverride;

struct DataDirs {
  std::string dataDir;    // where the data lives: a link's target when the configured path is a link
  std::string appDir;     // lexical parent of dataDir
  std::string linkedFrom; // the configured path when it is a link to dataDir, else empty
};

// What is at the data directory's path. Looked at once per command, and every later step goes
// by this answer: a second look could see something else.
struct DataDirState {
  enum class Kind {
    Absent,          // nothing there
    Directory,       // a real directory
    LinkToDirectory, // a symbolic link or junction to a directory: the data lives at its target
    NotADirectory,   // a file, or a link to one
    Unreadable,      // a status query failed (access denied, a dangling link, ...)
  };
  Kind kind = Kind::Absent;
  std::string configured; // the data directory as configured, cleaned
  std::string dataDir;    // where the data lives (the link's target for a link)
  std::string appDir;     // parent of dataDir: the restore's staging and set-aside directories go here
  Error problem;          // Unreadable: the failed query
};
DataDirState inspectDataDir(const std::string& configured, platform::ReadOnlyFileSystem& fs);
// The one line that says the data directory is a link and which directory is meant.
std::string linkNotice(const std::string& link, const std::string& target);

// Where the data directory is; no check on the file system.
Result<std::string> dataDirPath();
// The same with an explicit override in place of dataDirOverride (empty: the default place).
Result<std::string> dataDirPath(const std::string& overrideDir);
// The work root joined with `name` (one of the work folders of disk_names.h), created if missing;
// relative to the current directory.
Result<std::string> workDir(const std::string& name, platform::FileSystem& fs);
// A path in dir that does not exist yet: base-STAMP.ext, then base-STAMP-2.ext, -3, ...
Result<std::string> timestampName(const std::string& dir, const std::string& base, const std::string& ext,
                                  platform::ReadOnlyFileSystem& fs);

} // namespace hostenv
