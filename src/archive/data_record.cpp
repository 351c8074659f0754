#include "archive/data_record.h"

#include "archive/scan.h"
#include "platform/path.h"

// Both sides come from scanDataDir, so the comparison leaves out exactly what every backup
// leaves out, and each exclusion is safe to delete with the old data:
//   - the top-level log folder: a restore moves it into the new data directory before the old
//     one is removed, and keeps the old directory when that move did not happen;
//   - the database's temporary files (kuv.db.<n>.tmp): scratch files of a write in progress,
//     which the host application (closed, as checked before the swap) never reads back;
//   - links: removing one removes only the name, never what it points to;
//   - sockets, FIFOs and devices: they hold no data of their own.
Result<DataDirRecord> recordDataDir(const std::string& dir, platform::ReadOnlyFileSystem& fs) {
  auto scan = scanDataDir(dir, fs);
  if (!scan) return fail(scan.error());
  DataDirRecord record;
  record.dirs.insert(scan->dirs.begin(), scan->dirs.end());
  for (const std::string& rel : scan->files) {
    auto info = fs.statEntry(path::join(dir, rel));
    if (!info) return fail(info.error());
    record.files[rel] = RecordedFile{*info, false};
  }
  return record;
}

Result<std::vector<TreeDifference>> differencesFromRecord(const std::string& dir, const DataDirRecord& record,
                                                          platform::ReadOnlyFileSystem& fs) {
  using Kind = TreeDifference::Kind;
  auto now = recordDataDir(dir, fs);
  if (!now) return fail(now.error());
  std::map<std::string, TreeDifference> found; // by path, so the list comes out in path order
  for (const auto& [rel, file] : now->files) {
    auto was = record.files.find(rel);
    if (was == record.files.end())
      found[rel] = {Kind::Added, rel, false};
    else if (was->second.changedWhileRead || !platform::sameFileUnchanged(was->second.info, file.info))
      found[rel] = {Kind::Changed, rel, false};
  }
  for (const auto& [rel, file] : record.files)
    if (!now->files.contains(rel)) found[rel] = {Kind::Removed, rel, false};
  for (const std::string& d : now->dirs)
    if (!record.dirs.contains(d)) found[d] = {Kind::Added, d, true};
  for (const std::string& d : record.dirs)
    if (!now->dirs.contains(d)) found[d] = {Kind::Removed, d, true};
  std::vector<TreeDifference> out;
  for (auto& [rel, d] : found) out.push_back(std::move(d));
  return out;
}
