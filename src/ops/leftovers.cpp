#include "ops/leftovers.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "disk_names.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace ops {

namespace {

struct Contents {
  int64_t files = 0;
  int64_t bytes = 0;
  std::vector<std::string> first; // the first few files' paths relative to the leftover
};

// Links are not followed, as in the scan: a leftover directory is described by what it holds.
void countInto(const std::string& dir, const std::string& rel, Contents& c, int depth,
               platform::ReadOnlyFileSystem& fs) {
  if (depth > 64) return;
  auto entries = fs.listDir(dir);
  if (!entries) return;
  for (const platform::DirEntry& e : *entries) {
    const std::string p = path::join(dir, e.name);
    const std::string r = rel.empty() ? e.name : path::join(rel, e.name);
    if (e.kind == platform::EntryKind::Directory) {
      countInto(p, r, c, depth + 1, fs);
    } else if (e.kind == platform::EntryKind::File) {
      ++c.files;
      if (c.first.size() < kKeptFilesNamed) c.first.push_back(r);
      if (auto info = fs.statPath(p)) c.bytes += static_cast<int64_t>(info->size);
    }
  }
}

void findPartialArchives(const std::string& folderName, Leftovers& out, platform::ReadOnlyFileSystem& fs) {
  const std::string folder = path::join(kWorkRoot, folderName);
  auto entries = fs.listDir(folder);
  if (!entries) return;
  const std::string suffix = kPartialSuffix;
  for (const platform::DirEntry& e : *entries) {
    if (e.kind != platform::EntryKind::File || !e.name.ends_with(suffix)) continue;
    out.found.push_back({.kind = Leftover::Kind::PartialArchive, .path = path::join(folder, e.name)});
  }
}

} // namespace

Result<platform::FileLock> lockDataDir(const std::string& appDir) {
  return platform::FileLock::acquire(path::join(appDir, kLockFileName));
}

namespace {

void findScratchDirs(const std::string& appDir, Leftovers& out, platform::ReadOnlyFileSystem& fs) {
  auto entries = fs.listDir(appDir);
  if (!entries) return;
  for (const platform::DirEntry& e : *entries) {
    if (e.kind != platform::EntryKind::Directory) continue;
    Leftover found{.path = path::join(appDir, e.name)};
    if (e.name.starts_with(kStagingPrefix))
      found.kind = Leftover::Kind::Staging;
    else if (e.name.starts_with(kRemovingPrefix))
      found.kind = Leftover::Kind::Removing;
    else if (e.name.starts_with(kSetAsidePrefix))
      found.kind = Leftover::Kind::SetAside;
    else if (e.name.starts_with(kKeptPrefix))
      found.kind = Leftover::Kind::Kept;
    else
      continue;
    Contents c;
    countInto(found.path, "", c, 0, fs);
    found.files = c.files;
    found.bytes = c.bytes;
    if (found.kind == Leftover::Kind::Kept) found.firstFiles = std::move(c.first);
    out.found.push_back(std::move(found));
  }
}

// A link's target as stored is relative to the link's folder unless it is absolute.
bool isAbsolute(const std::string& p) {
#ifdef _WIN32
  return path::volumeNameLenWindows(p) > 0 || (!p.empty() && (p[0] == '\\' || p[0] == '/'));
#else
  return !p.empty() && p[0] == '/';
#endif
}

} // namespace

bool Leftovers::setAsideFound() const {
  for (const Leftover& l : found)
    if (l.kind == Leftover::Kind::SetAside) return true;
  return false;
}

Leftovers findLeftovers(const std::string& appDir, const std::string& dataDir, bool dataDirAbsent,
                        platform::ReadOnlyFileSystem& fs) {
  Leftovers out{.dataDir = dataDir, .dataDirAbsent = dataDirAbsent};
  findScratchDirs(appDir, out, fs);
  findPartialArchives(kBackupFolder, out, fs);
  findPartialArchives(kAutoBackupFolder, out, fs);
  return out;
}

std::optional<std::string> danglingLinkTarget(const std::string& link, platform::ReadOnlyFileSystem& fs) {
  auto kind = fs.entryKind(link);
  if (!kind || *kind == platform::EntryKind::Directory) return std::nullopt;
  if (fs.statPath(link)) return std::nullopt; // it leads somewhere
  auto target = fs.readLink(link);
  if (!target || target->empty()) return std::nullopt;
  if (isAbsolute(*target)) return path::clean(*target);
  return path::join(path::parent(link), *target);
}

Leftovers findLeftoversOf(const std::string& configured, const std::string& dataDir, bool dataDirAbsent,
                          platform::ReadOnlyFileSystem& fs) {
  // Where the data lives, and beside the path as configured when that is a link: an earlier
  // run may have worked at either place.
  Leftovers out{.dataDir = dataDir, .dataDirAbsent = dataDirAbsent};
  findScratchDirs(path::parent(dataDir), out, fs);
  if (!path::isWithin(path::parent(configured), path::parent(dataDir)) ||
      !path::isWithin(path::parent(dataDir), path::parent(configured)))
    findScratchDirs(path::parent(configured), out, fs);
  findPartialArchives(kBackupFolder, out, fs);
  findPartialArchives(kAutoBackupFolder, out, fs);
  return out;
}

} // namespace ops
