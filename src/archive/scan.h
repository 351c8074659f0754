// What a backup contains: the data directory's files and directories, minus the top-level
// log folder, the database's temporary files and links.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "archive/reporters.h"
#include "error.h"
#include "platform/fs.h"

struct ScanResult {
  std::vector<std::string> Files; // relative paths, native separators, sorted by bytes
  std::vector<std::string> Dirs;
  bool LinksSkipped = false; // the data directory held links, which are never followed or stored
  // It held sockets, FIFOs or devices: they hold no data of their own, and opening one could
  // block or fail, so they are never opened or stored.
  bool SpecialFilesSkipped = false;
};

// "^kuv\.db\.\d+\.tmp$", compiled at start-up and only read afterwards.
extern const std::regex tempDbPattern;

// Prints nothing; links found are reported through LinksSkipped. With a reporter, the walk is a
// phase counting the files found (a data directory of many thousands of files takes seconds
// to walk on Windows).
Result<ScanResult> scanDataDir(const std::string& dataDir, platform::ReadOnlyFileSystem& fs,
                               ProgressReporter* progress = nullptr);
