// What a backup contains: the data directory's files and directories, minus the top-level
// log folder, the database's temporary files and links.
#pragma once

#include <cstddef>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "archive/reporters.h"
#include "error.h"
#include "platform/fs.h"

namespace archive {

struct ScanResult {
  std::vector<std::string> files; // relative paths, native separators, sorted by bytes
  std::vector<std::string> dirs;
  bool linksSkipped = false; // the data directory held links, which are never followed or stored
  // It held sockets, FIFOs or devices: they hold no data of their own, and opening one could
  // block or fail, so they are never opened or stored.
  bool specialFilesSkipped = false;
};

// "^kuv\.db\.\d+\.tmp$", compiled at start-up and only read afterwards.
extern const std::regex tempDbPattern;

// Prints nothing; links found are reported through linksSkipped. With a reporter, the walk is a
// phase counting the files found (a data directory of many thousands of files takes seconds
// to walk on Windows).
Result<ScanResult> scanDataDir(const std::string& dataDir, platform::ReadOnlyFileSystem& fs,
                               ProgressReporter* progress = nullptr);

// What the scan left out, told to the reporter in one order: links, then sockets, FIFOs and
// devices.
void reportSkipped(const ScanResult& scan, BackupReporter& reporter);
// The scan of every walk that a backup's reporter hears (the backup's listing, the safety backup,
// the writer): the walk as a phase of the reporter, then what it left out (reportSkipped), so
// that the user hears of it wherever the walk is, before any question that follows it.
Result<ScanResult> scanDataDirReporting(const std::string& dataDir, platform::ReadOnlyFileSystem& fs,
                                        BackupReporter& reporter);

// The status of every listed file (dataDir joined with each relative path), queried on every
// core: a folder of many small files makes this pass a noticeable part of a backup. `found` is
// called from the workers, once for each file whose status could be had, never twice for one
// index; `progress`, when given, hears the count of files queried, on the calling thread.
void statFiles(const std::string& dataDir, const std::vector<std::string>& relPaths,
               platform::ReadOnlyFileSystem& fs,
               const std::function<void(size_t, const platform::FileInfo&)>& found,
               ProgressReporter* progress = nullptr);

} // namespace archive
