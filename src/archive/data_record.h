// What a backup read of the data directory, file by file: each file's identity, size and
// modification time as it was opened. A restore deletes the old data only when the directory it
// set aside still holds exactly what the record says, so that nothing is deleted that a
// verified backup does not hold (restic and Borg decide "unchanged" from the same fields).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "error.h"
#include "platform/fs.h"

struct RecordedFile {
  platform::FileInfo info;       // as the file was opened for reading
  bool changedWhileRead = false; // what was stored may not match any state the file was in
};

struct DataDirRecord {
  std::map<std::string, RecordedFile> files; // relative paths, native separators
  std::set<std::string> dirs;
};

struct TreeDifference {
  enum class Kind { Changed, Added, Removed };
  Kind kind = Kind::Changed;
  std::string relPath; // native separators; a directory's ends with no separator
  bool isDir = false;
};

// The record of dir as it is now, for a data directory that is not backed up because it holds
// no file a backup would store: the comparison then finds any file that appeared since.
Result<DataDirRecord> recordDataDir(const std::string& dir, platform::ReadOnlyFileSystem& fs);

// Every file and directory of dir that differs from the record, in path order: changed (another
// identity, size or time, or changed while it was read), added, removed. What the backup leaves
// out by design is not compared (see the definition).
Result<std::vector<TreeDifference>> differencesFromRecord(const std::string& dir, const DataDirRecord& record,
                                                          platform::ReadOnlyFileSystem& fs);
