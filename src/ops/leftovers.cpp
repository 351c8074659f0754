#include "ops/leftovers.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "disk_names.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace ops {

namespace {

struct Contents {
  int64_t files = 0;
  int64_t bytes = 0;
  std::vector<std::string> first; // the first few files' paths relative to the leftover
  bool cut = false;               // the budget ran out before the walk ended
};

// Links are not followed, as in the scan: a leftover directory is described by what it holds.
// Depth first in the listed order, with its own stack of open listings rather than recursion,
// so no depth is too deep; it looks at no more than `budget` entries (and takes what it looked
// at from it).
void countTree(const std::string& root, Contents& c, int64_t& budget, platform::ReadOnlyFileSystem& fs) {
  struct Frame {
    std::string dir, rel;
    std::vector<platform::DirEntry> entries;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](std::string dir, std::string rel) {
    auto entries = fs.listDir(dir);
    if (entries) stack.push_back({std::move(dir), std::move(rel), std::move(*entries)});
  };
  enter(root, "");
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    if (budget <= 0) {
      c.cut = true;
      return;
    }
    --budget;
    const platform::DirEntry& e = top.entries[top.next++];
    const platform::EntryKind kind = e.kind;
    std::string p = path::join(top.dir, e.name);
    std::string r = top.rel.empty() ? e.name : path::join(top.rel, e.name);
    // Entering a folder grows the stack: neither `top` nor `e` is used after it.
    if (kind == platform::EntryKind::Directory) {
      enter(std::move(p), std::move(r));
    } else if (kind == platform::EntryKind::File) {
      ++c.files;
      if (c.first.size() < kKeptFilesNamed) c.first.push_back(std::move(r));
      if (auto info = fs.statPath(p)) c.bytes += static_cast<int64_t>(info->size);
    }
  }
}

void findPartialArchives(const std::string& folderName, Leftovers& out, platform::ReadOnlyFileSystem& fs) {
  const std::string folder = path::join(kWorkRoot, folderName);
  auto entries = fs.listDir(folder);
  if (!entries) return;
  for (const platform::DirEntry& e : *entries) {
    if (e.kind != platform::EntryKind::File || !isPartialName(e.name)) continue;
    out.found.push_back({.kind = Leftover::Kind::PartialArchive, .path = path::join(folder, e.name)});
  }
}

} // namespace

Result<platform::FileLock> lockDataDir(const std::string& appDir) {
  return platform::FileLock::acquire(path::join(appDir, kLockFileName));
}

namespace {

// Whether name is prefix and a time stamp, as the restore names its folders: a folder of the
// user's that only starts alike ("data.kept-mine") is the user's, not a leftover.
bool isScratchName(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && isStamp(name.substr(prefix.size()));
}

void findScratchDirs(const std::string& appDir, Leftovers& out, int64_t& budget,
                     platform::ReadOnlyFileSystem& fs) {
  auto entries = fs.listDir(appDir);
  if (!entries) return;
  for (const platform::DirEntry& e : *entries) {
    if (e.kind != platform::EntryKind::Directory) continue;
    Leftover found{.path = path::join(appDir, e.name)};
    if (isScratchName(e.name, kStagingPrefix))
      found.kind = Leftover::Kind::Staging;
    else if (isScratchName(e.name, kRemovingPrefix))
      found.kind = Leftover::Kind::Removing;
    else if (isScratchName(e.name, kSetAsidePrefix))
      found.kind = Leftover::Kind::SetAside;
    else if (isScratchName(e.name, kKeptPrefix))
      found.kind = Leftover::Kind::Kept;
    else
      continue;
    Contents c;
    countTree(found.path, c, budget, fs);
    found.files = c.files;
    found.bytes = c.bytes;
    found.countCut = c.cut;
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
                        platform::ReadOnlyFileSystem& fs, int64_t entryBudget) {
  Leftovers out{.dataDir = dataDir, .dataDirAbsent = dataDirAbsent};
  findScratchDirs(appDir, out, entryBudget, fs);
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
  int64_t budget = kLeftoverEntriesCounted;
  findScratchDirs(path::parent(dataDir), out, budget, fs);
  if (!path::isWithin(path::parent(configured), path::parent(dataDir)) ||
      !path::isWithin(path::parent(dataDir), path::parent(configured)))
    findScratchDirs(path::parent(configured), out, budget, fs);
  findPartialArchives(kBackupFolder, out, fs);
  findPartialArchives(kAutoBackupFolder, out, fs);
  return out;
}

} // namespace ops
