#include "ops/old_data.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <utility>

#include "archive/path_rules.h"
#include "archive/reporters.h"
#include "concurrency/threads.h"
#include "disk_names.h"
#include "ops/folder_tree.h"
#include "ops/interrupt_watch.h"
#include "ops/restore_transaction.h"
#include "platform/path.h"
#include "platform/sha256.h"
#include "text/text.h"

namespace ops {

namespace {

// The removal hands out at most this many files at a time, and about this many bytes to read
// (each file counted with kPerFileCost).
constexpr size_t kRemovalBatchFiles = 64;
constexpr uint64_t kRemovalBatchBytes = uint64_t{1} << 20;

// What became of one file of the old data in the removal.
struct FileFate {
  bool removed = false;
  KeptFile::Why why = KeptFile::Why::NotHeld;
  Error error;
};
struct OldEntry {
  FolderTree::Node folder = FolderTree::kRoot;
  std::string name;
  platform::EntryKind kind = platform::EntryKind::File;
};

std::string relOf(const FolderTree& tree, FolderTree::Node folder, const std::string& name) {
  const std::string dir = tree.relPath(folder);
  return dir.empty() ? name : path::join(dir, name);
}

bool holdsUnbacked(const std::vector<KeptFile>& kept) {
  return std::any_of(kept.begin(), kept.end(),
                     [](const KeptFile& k) { return k.why != KeptFile::Why::Matched; });
}

// The old data goes file by file, and a file goes only when its bytes, read right before its
// deletion, are what the verified safety backup holds for it. Whatever else is found stays,
// and the directory that holds it is kept under a name of its own, so that no later run and
// no guide takes it for something the backups hold. Every folder is reached through the
// handles of the folders above it, from the one the rename made, so no link or swapped folder
// sends a deletion outside it.
class Removal {
public:
  Removal(const OldDataPlace& place, const HeldData* held, platform::FileSystem& fs,
          RestoreReporter& reporter, TransactionInterrupts& interrupts)
      : place_(place), held_(held), fs_(fs), reporter_(reporter), interrupts_(interrupts) {}

  OldData run() {
    using olddata::KeptWhole;
    if (auto moved = moveLogFolder(); !moved)
      return KeptWhole{KeptWhole::Why::LogMoveNotDurable, moved.error(), place_.setAsideDir};

    // Renamed first, and the rename made durable, so that a directory whose removal a kill or a
    // power cut interrupted never bears the name of the whole old data.
    const std::string& removingDir = place_.removingDir;
    if (auto renamed = fs_.renameNoReplace(place_.setAsideDir, removingDir, platform::RenamePatience::Normal);
        !renamed)
      return KeptWhole{KeptWhole::Why::RemovalNotStarted, renamed.error(), place_.setAsideDir};
    if (auto synced = fs_.syncDir(path::parent(removingDir)); !synced)
      return KeptWhole{KeptWhole::Why::RemovalNotStarted, synced.error(), removingDir};
    auto top = fs_.openDir(removingDir);
    auto topInfo = top ? fs_.dirInfo(*top) : Result<platform::FileInfo>(fail(top.error()));
    if (!topInfo) return KeptWhole{KeptWhole::Why::RemovalNotStarted, topInfo.error(), removingDir};
    // Its handles close before the folder is renamed (Windows refuses that while a handle
    // inside is open).
    auto treeHolder = std::make_unique<FolderTree>(fs_, std::move(*top), *topInfo);
    FolderTree& tree = *treeHolder;

    interrupts_.removalBegins(removingDir);
    std::vector<OldEntry> files;
    listOldData(tree, files);
    std::vector<FileFate> fates = checkAndRemove(tree, files);
    interrupts_.removalEnds();
    for (size_t i = 0; i < files.size(); ++i)
      if (!fates[i].removed)
        kept_.push_back({relOf(tree, files[i].folder, files[i].name), fates[i].why, fates[i].error});

    // Folders hold no bytes of their own: each goes once it is empty, the deepest first (a
    // folder is recorded after the folder that holds it).
    std::optional<Error> removalFailed;
    for (FolderTree::Node n = static_cast<FolderTree::Node>(tree.size()); n-- > 1;) {
      tree.forget(n);
      auto holder = tree.open(tree.parentOf(n));
      Status removed = holder ? fs_.removeDirAt(**holder, tree.nameOf(n)) : fail(holder.error());
      if (!removed && !removalFailed) removalFailed = removed.error();
    }
    if (kept_.empty() && !removalFailed) {
      auto removed = fs_.removeDir(removingDir);
      if (removed) return olddata::Removed{};
      removalFailed = removed.error();
    }
    // The folder stays: what it is said to hold is what it holds now. A file put in since the
    // listing was never checked against any backup.
    noteWhatStays(tree);
    treeHolder.reset();
    std::sort(kept_.begin(), kept_.end(),
              [](const KeptFile& a, const KeptFile& b) { return a.relPath < b.relPath; });
    if (!holdsUnbacked(kept_))
      return olddata::HalfRemoved{removingDir, std::move(kept_), std::move(removalFailed)};
    // What stays is what no backup holds: it gets the name that says so.
    std::string folder = removingDir;
    if (fs_.renameNoReplace(removingDir, place_.keptDir, platform::RenamePatience::Normal)) {
      folder = place_.keptDir;
      (void)fs_.syncDir(
          path::parent(place_.keptDir)); // either name keeps it; a power cut only brings back the other
    }
    return olddata::Kept{std::move(folder), std::move(kept_)};
  }

private:
  // Walks what is left of the old data, through handles and without recursion, and adds every
  // file or link found there that the removal did not already account for.
  void noteWhatStays(FolderTree& tree) {
    std::set<std::string> known;
    for (const KeptFile& k : kept_) known.insert(k.relPath);
    std::vector<FolderTree::Node> pending{FolderTree::kRoot};
    while (!pending.empty()) {
      const FolderTree::Node n = pending.back();
      pending.pop_back();
      auto dir = tree.open(n);
      if (!dir) continue; // removed, or kept whole with its reason
      auto entries = fs_.listDirAt(**dir);
      if (!entries) continue;
      for (const platform::DirEntry& e : *entries) {
        const std::string rel = relOf(tree, n, e.name);
        if (known.contains(rel)) continue;
        if (e.kind == platform::EntryKind::Directory) {
          FolderTree::Node child = tree.find(n, e.name);
          if (child == FolderTree::kNone) {
            auto info = fs_.statAt(**dir, e.name);
            if (!info || !info->isDir || info->isLink || info->device != tree.deviceOf(FolderTree::kRoot)) {
              kept_.push_back({rel, KeptFile::Why::Appeared, {}});
              continue;
            }
            child = tree.add(n, e.name, *info);
          }
          pending.push_back(child);
          continue;
        }
        kept_.push_back({rel, KeptFile::Why::Appeared, {}});
      }
    }
  }

  // Every file, link and special file of the old data (files), and every folder below it (in
  // the tree, parents before their children). A top-level log folder still there could not move
  // into the new data and is kept as a whole, as is a folder that cannot be listed and one on
  // another device (a mount).
  void listOldData(FolderTree& tree, std::vector<OldEntry>& files) {
    // A folder met a second time (a bind mount of one of its ancestors inside the old data) is
    // not walked again: it is not part of the old data, and the walk would never end.
    std::set<std::pair<uint64_t, uint64_t>> seen;
    if (auto top = fs_.dirInfo(tree.root())) seen.insert({top->device, top->fileId});
    const uint64_t device = tree.deviceOf(FolderTree::kRoot);
    std::vector<FolderTree::Node> pending{FolderTree::kRoot};
    while (!pending.empty()) {
      const FolderTree::Node n = pending.back();
      pending.pop_back();
      auto dir = tree.open(n);
      auto entries = dir ? fs_.listDirAt(**dir) : Result<std::vector<platform::DirEntry>>(fail(dir.error()));
      if (!entries) {
        kept_.push_back({tree.relPath(n), KeptFile::Why::Unchecked, entries.error()});
        continue;
      }
      for (platform::DirEntry& e : *entries) {
        if (e.kind != platform::EntryKind::Directory) {
          files.push_back({n, std::move(e.name), e.kind});
        } else if (n == FolderTree::kRoot && e.name == kLogFolder) {
          kept_.push_back({e.name, KeptFile::Why::LogFolder, {}});
        } else {
          auto id = fs_.statAt(**dir, e.name);
          if (!id) {
            kept_.push_back({relOf(tree, n, e.name), KeptFile::Why::Unchecked, id.error()});
          } else if (id->isLink || !id->isDir) {
            files.push_back({n, std::move(e.name),
                             id->isLink ? platform::EntryKind::Symlink : platform::EntryKind::File});
          } else if (id->device != device) {
            kept_.push_back({relOf(tree, n, e.name), KeptFile::Why::Unchecked,
                             Error("another file system is mounted there")});
          } else if (seen.insert({id->device, id->fileId}).second) {
            pending.push_back(tree.add(n, e.name, *id));
          } else {
            kept_.push_back({relOf(tree, n, e.name), KeptFile::Why::Unchecked,
                             Error("bind mount of a folder already walked")});
          }
        }
      }
    }
  }

  // On several threads: the check is a read that the safety backup just cached, the deletion a
  // wait on the file system's metadata, and both go faster side by side.
  std::vector<FileFate> checkAndRemove(FolderTree& tree, const std::vector<OldEntry>& files) {
    // Every file's fate is written by the worker that reaches it.
    std::vector<FileFate> fates(files.size(), FileFate{false, KeptFile::Why::Unchecked, {}});
    archive::PhaseScope phase(reporter_, "正在删除旧数据", static_cast<int64_t>(files.size()),
                              archive::PhaseUnit::Files);
    std::atomic<int64_t> done{0};
    // Batches of neighbours, bounded in count and in the bytes to read.
    concurrency::ForEachOptions o;
    o.workers = concurrency::kIoWorkers;
    o.waitsOnDisk = true;
    o.cost = [&](size_t i) { return heldSize(relOf(tree, files[i].folder, files[i].name)) + kPerFileCost; };
    o.batchCost = kRemovalBatchBytes;
    o.maxBatchItems = kRemovalBatchFiles;
    o.onTick = [&](size_t) { reporter_.advance(done.exchange(0)); };
    o.tick = kRestoreReportEvery;
    o.keepGoing = [this] { return interrupts_.keepGoing(); };
    Status ran = concurrency::forEachOrdered(
        files.size(),
        [&](size_t i) -> Status {
          fates[i] = checkAndRemoveOne(tree, files[i]);
          done.fetch_add(1, std::memory_order_relaxed);
          return {};
        },
        o);
    // Only a worker that ran out of memory fails: the files never reached stay, unchecked.
    if (!ran)
      for (FileFate& f : fates)
        if (f.why == KeptFile::Why::Unchecked && f.error.message().empty()) f.error = ran.error();
    return fates;
  }

  uint64_t heldSize(const std::string& rel) const {
    if (!held_) return 0;
    auto it = held_->find(rel);
    return it == held_->end() ? 0 : static_cast<uint64_t>(std::max<int64_t>(0, it->second.size));
  }

  FileFate checkAndRemoveOne(FolderTree& tree, const OldEntry& e) {
    using Why = KeptFile::Why;
    FileFate fate;
    auto dir = tree.open(e.folder);
    if (!dir) return {false, Why::Unchecked, dir.error()};
    // Links and special files hold no data of the user's: removing a link removes its name, never
    // what it points to, and a socket or a FIFO holds nothing once its program is gone.
    if (e.kind == platform::EntryKind::Symlink || e.kind == platform::EntryKind::Special) {
      auto removed = fs_.unlinkAt(**dir, e.name);
      fate.removed = static_cast<bool>(removed);
      if (!removed) fate = {false, Why::Unchecked, removed.error()};
      return fate;
    }
    const HeldFile* held = nullptr;
    if (held_) {
      auto it = held_->find(relOf(tree, e.folder, e.name));
      if (it != held_->end()) held = &it->second;
    }
    if (!held) return {false, Why::NotHeld, {}};
    auto file = fs_.openForRemovalAt(**dir, e.name);
    if (!file) return {false, Why::Unchecked, file.error()};
    auto before = file->info();
    if (!before) return {false, Why::Unchecked, before.error()};
    auto digest = platform::sha256Stream([&](void* buf, size_t n) { return fs_.read(*file, buf, n); });
    if (!digest) return {false, Why::Unchecked, digest.error()};
    if (held->size < 0 || digest->bytes != static_cast<uint64_t>(held->size) ||
        !sameDigest(digest->sha256, held->sha256))
      return {false, Why::Differs, {}};
    // Written to while it was read (where no exclusive open kept writers out): the digest may
    // describe bytes that are no longer all there.
    auto after = file->info();
    if (!after || !platform::sameFileUnchanged(*before, *after)) return {false, Why::Differs, {}};
    if (auto removed = fs_.removeOpenedAt(**dir, e.name, *file); !removed) {
      // The checked file stays only where the name still names it; another file put under that
      // name since was never checked.
      auto now = fs_.statAt(**dir, e.name);
      const bool same = now && platform::sameEntry(*now, *after);
      return {false, same ? Why::Matched : Why::Unchecked, removed.error()};
    }
    fate.removed = true;
    return fate;
  }

  // The host application's logs are not in any backup: the old ones move into the new data
  // directory, durably, before anything of the old data goes. When the archive brought a log
  // (folder or file) of its own, that one stays (it is what the user chose to restore, and the
  // two cannot be merged without guessing); the old one then stays in the kept old data. Fails
  // when the move happened but cannot be confirmed on stable storage: a power cut could still
  // bring the log back into the old data, which is then kept whole.
  Status moveLogFolder() {
    const std::string oldLog = path::join(place_.setAsideDir, kLogFolder);
    auto kind = fs_.entryKind(oldLog);
    if (!kind || *kind != platform::EntryKind::Directory) return {};
    const std::string newLog = path::join(place_.dataDir, kLogFolder);
    if (!fs_.renameNoReplace(oldLog, newLog, platform::RenamePatience::Normal)) return {};
    if (auto synced = fs_.syncDir(place_.dataDir); !synced) return synced;
    if (auto synced = fs_.syncDir(place_.setAsideDir); !synced) return synced;
    reporter_.logFolderKept();
    return {};
  }

  const OldDataPlace& place_;
  const HeldData* held_;
  platform::FileSystem& fs_;
  RestoreReporter& reporter_;
  TransactionInterrupts& interrupts_;
  // What stays of the old data, as it is found.
  std::vector<KeptFile> kept_;
};

} // namespace

HeldData heldBy(const archive::Manifest& verified) {
  HeldData held;
  held.reserve(verified.Files.size());
  for (const archive::FileEntry& f : verified.Files)
    if (std::optional<std::string> rel = archive::relativePathOf(f.Path))
      held[std::move(*rel)] = HeldFile{f.Size, f.SHA256};
  return held;
}

bool sameDigest(const std::string& a, const std::string& b) {
  return text::equalsIgnoringAsciiCase(a, b);
}

OldData removeOldData(const OldDataPlace& place, const HeldData* held, platform::FileSystem& fs,
                      RestoreReporter& reporter, TransactionInterrupts& interrupts) {
  return Removal(place, held, fs, reporter, interrupts).run();
}

} // namespace ops
