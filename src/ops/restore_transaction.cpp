#include "ops/restore_transaction.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "archive/path_rules.h"
#include "concurrency/threads.h"
#include "disk_names.h"
#include "io_chunk.h"
#include "ops/command_texts.h"
#include "ops/flush_pool.h"
#include "ops/folder_tree.h"
#include "ops/interrupt_watch.h"
#include "platform/clock.h"
#include "platform/interrupt.h"
#include "platform/path.h"
#include "platform/sha256.h"
#include "text/size_text.h"
#include "text/text.h"

namespace ops {

namespace {

// Files extracted and waiting for their flush, at most: a few per flushing worker.
constexpr size_t kFlushesInFlight = 64;
// Extraction and re-check hand files out in runs of consecutive files of about this many bytes:
// one hand-off per run costs nothing next to reading and writing the run, and a run is small
// enough that the workers finish together. A file costs its bytes plus kPerFileCost (its
// opening, creation and closing).
constexpr uint64_t kExtractBatchBytes = uint64_t{1} << 20;
constexpr uint64_t kPerFileCost = 16 * 1024;
// The removal of the old data hands out at most this many files at a time, and about this many
// bytes to read (each file counted with kPerFileCost).
constexpr size_t kRemovalBatchFiles = 64;
constexpr uint64_t kRemovalBatchBytes = uint64_t{1} << 20;
// How often the main thread reports the workers' progress.
constexpr auto kRestoreReportEvery = std::chrono::milliseconds(20);

bool sameDigest(const std::string& a, const std::string& b) {
  return text::equalsIgnoringAsciiCase(a, b);
}

// Copies one entry into an open file, at most maxFileBytes + 1 bytes; the caller flushes and
// closes the file. `keepGoing`, when given, is asked between chunks.
Status copyEntry(zip::Reader& reader, const zip::Entry& entry, platform::File& file,
                 const std::function<bool()>& keepGoing, archive::ProgressReporter* progress = nullptr) {
  auto stream = reader.openEntry(entry);
  if (!stream) return fail(stream.error());
  // One byte past the limit is enough to tell that an entry is too large.
  constexpr uint64_t kReadLimit = static_cast<uint64_t>(archive::maxFileBytes) + 1;
  std::vector<char> buf(kIoChunkBytes);
  uint64_t copied = 0;
  while (copied < kReadLimit) {
    if (keepGoing && !keepGoing()) return fail("interrupted", ErrorKind::Stopped);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), kReadLimit - copied));
    auto got = (*stream)->read(buf.data(), want);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    if (auto put = file.writeAll(buf.data(), *got); !put) return put;
    copied += *got;
    if (progress) progress->advance(static_cast<int64_t>(*got));
  }
  if (copied > static_cast<uint64_t>(archive::maxFileBytes))
    return fail("解压内容超过单文件上限 " + text::humanSize(archive::maxFileBytes));
  return {};
}

// The staging directory, made by this run alone: one exclusive create that fails when the
// name exists, so a directory of another run started in the same second (or of one that died
// in it) is never adopted, written into or removed. Everything in it is made through its handle
// and its folders' handles, new: nothing already there (a link someone put in) is written
// through. Removed with everything in it on the way out, by a walk that removes links and never
// follows them.
class StagingDir {
public:
  StagingDir(platform::FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir() {
    tree_.reset();                           // its handles close before the removal (Windows)
    if (owned_) (void)fs_.removeTree(path_); // what stays is reported as a leftover on the next start
  }

  Status create() {
    if (auto parent = fs_.createDirsDurably(path::parent(path_)); !parent) return parent;
    if (auto made = fs_.createDir(path_); !made) return made;
    owned_ = true;
    auto opened = fs_.openDir(path_);
    if (!opened) return fail(opened.error());
    auto info = fs_.dirInfo(*opened);
    if (!info) return fail(info.error());
    tree_ = std::make_unique<FolderTree>(fs_, std::move(*opened), *info);
    return {};
  }
  const std::string& path() const { return path_; }
  FolderTree& tree() { return *tree_; }

private:
  platform::FileSystem& fs_;
  const std::string path_;
  bool owned_ = false;
  std::unique_ptr<FolderTree> tree_;
};

// The folder an archive name's parent names below the staging root, made level by level from
// the nearest folder made before; `base` gets the last element. Names are checked before.
Result<FolderTree::Node> makeParents(FolderTree& tree, std::string_view archiveName, std::string* base) {
  FolderTree::Node at = FolderTree::kRoot;
  size_t start = 0;
  for (;;) {
    const size_t slash = archiveName.find('/', start);
    if (slash == std::string_view::npos) break;
    const std::string_view part = archiveName.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    FolderTree::Node next = tree.find(at, part);
    if (next == FolderTree::kNone) {
      auto made = tree.make(at, std::string(part));
      if (!made) return fail(made.error());
      next = *made;
    }
    at = next;
  }
  if (base) *base = std::string(archiveName.substr(start));
  return at;
}

// One restore, as named steps. Each returns the error that ends the transaction; the
// destructors of StagingDir and TransactionInterrupts are its clean-up.
class Restore {
public:
  Restore(const RestoreRequest& request, platform::FileSystem& fs, RestoreReporter& reporter)
      : request_(request), archive_(*request.archive), manifest_(*request.manifest),
        dataDir_(request.dataDir), fs_(fs), reporter_(reporter), stamp_(formatStamp(platform::localNow())),
        setAsideDir_(path::join(request.appDir, kSetAsidePrefix + stamp_)),
        removingDir_(path::join(request.appDir, kRemovingPrefix + stamp_)),
        keptDir_(path::join(request.appDir, kKeptPrefix + stamp_)),
        interrupts_(fs, reporter, path::join(request.appDir, kStagingPrefix + stamp_)),
        staging_(fs, path::join(request.appDir, kStagingPrefix + stamp_)),
        stagedDataDir_(path::join(staging_.path(), kArchiveDataFolder)) {}

  Status prepare() {
    if (auto started = interrupts_.start(); !started) return failWrap("无法接管中断信号: ", started.error());
    if (auto made = staging_.create(); !made) return failWrap("创建暂存目录失败: ", made.error());
    interrupts_.stagingCreated();
    // Opened before anything is extracted, so that its flush reports every write-back error
    // of the extraction. Where there is none, each file is flushed as it is written.
    if (auto volume = fs_.openVolumeFlush(staging_.path())) volume_.emplace(std::move(*volume));
    return {};
  }

  Status stage() {
    zip::Reader& reader = archive_;
    archive::PhaseScope phase(reporter_, "正在解压", totalBytes());

    FolderTree& tree = staging_.tree();
    for (const std::string& name : manifest_.Dirs) {
      if (auto safe = archive::restorableZipPath(name); !safe)
        return failWrap("manifest 目录条目不安全: ", safe.error());
      interrupts_.stopIfInterrupted();
      // The name's every element is a folder: "a/b" as "a/b/".
      const std::string asFolder = name.ends_with('/') ? name : name + "/";
      if (auto made = makeParents(tree, asFolder, nullptr); !made)
        return failWrap("创建目录失败 " + shown(name) + ": ", made.error());
    }

    // In manifest order, on this thread: every name checked, every entry found and every parent
    // directory made, up to the first that fails. The files up to there are then extracted on
    // every core; what fails first in manifest order is what is reported, after every file
    // listed before it was extracted, as when they went one by one.
    struct Job {
      const archive::FileEntry* file;
      const zip::Entry* entry;
      FolderTree::Node folder;
      std::string name;
    };
    std::vector<Job> jobs;
    std::optional<Error> stoppedAt;
    for (const archive::FileEntry& f : manifest_.Files) {
      if (auto safe = archive::restorableZipPath(f.Path); !safe) {
        stoppedAt = Error::wrap("manifest 文件条目不安全: ", safe.error());
        break;
      }
      const zip::Entry* entry = reader.find(f.Path);
      if (!entry || entry->isDirectory()) {
        stoppedAt = Error("备份包中找不到文件: " + shown(f.Path));
        break;
      }
      // Nothing of an entry is written unless the archive records the size the manifest lists:
      // the entry's stream ends there, so no entry writes more than the manifest said.
      if (entry->uncompressedSize != static_cast<uint64_t>(f.Size)) {
        stoppedAt = Error("备份包中的文件大小与 manifest 不符: " + shown(f.Path));
        break;
      }
      interrupts_.stopIfInterrupted();
      std::string base;
      auto folder = makeParents(tree, f.Path, &base);
      if (!folder) {
        stoppedAt = Error::wrap("创建目录失败: ", folder.error());
        break;
      }
      jobs.push_back(Job{&f, entry, *folder, std::move(base)});
    }

    std::atomic<int64_t> unreported{0};
    struct Counting : archive::ProgressReporter {
      std::atomic<int64_t>& bytes;
      explicit Counting(std::atomic<int64_t>& b) : bytes(b) {}
      void advance(int64_t n) override { bytes.fetch_add(n, std::memory_order_relaxed); }
    } counting(unreported);
    const std::function<bool()> keepGoing = [this] { return interrupts_.keepGoing(); };
    auto extract = [&](size_t i) -> Status {
      const Job& job = jobs[i];
      auto file = createStaged(job.folder, job.name);
      if (!file && file.error().kind() == ErrorKind::Exists)
        return fail(
            Error::wrap("解压失败 " + shown(job.file->Path) + "：暂存目录中这个名字已被占用（", file.error(),
                        "），可能是同一文件夹中另一个文件的别名（如 Windows 的短文件名），还原已停止"));
      Status copied = file ? copyEntry(reader, *job.entry, *file, keepGoing, &counting) : fail(file.error());
      if (!copied) {
        if (file) (void)file->close(); // the write already failed; that failure is the one reported
        return failWrap("解压失败 " + shown(job.file->Path) + ": ", copied.error());
      }
      // The old data directory is deleted right after the swap, so every extracted file must
      // be on stable storage before then: by one flush of the file system before the swap, or
      // else by flushes that run together while extraction goes on.
      if (volume_) {
        if (auto closed = file->close(); !closed)
          return failWrap("解压失败 " + shown(job.file->Path) + ": ", closed.error());
        return {};
      }
      flushes_.submit(std::move(*file), shown(job.file->Path));
      return {};
    };
    // The progress line and the lines of extracted files belong to this thread: it reports them
    // in manifest order as the workers finish.
    size_t reported = 0;
    auto reportDone = [&](size_t doneInOrder) {
      reporter_.advance(unreported.exchange(0));
      while (reported < doneInOrder) {
        reporter_.fileExtracted(jobs[reported].file->Path, jobs[reported].file->Size);
        ++reported;
        if (reported < jobs.size()) reporter_.item(jobs[reported].file->Path, jobs[reported].file->Size);
      }
    };
    if (!jobs.empty()) reporter_.item(jobs[0].file->Path, jobs[0].file->Size);
    Status extracted = concurrency::forEachOrdered(
        jobs.size(), extract, forEachOptions([&](size_t i) { return jobs[i].file->Size; }, reportDone));
    // An interrupted copy has closed its file: park for the watcher instead of reporting it.
    interrupts_.stopIfInterrupted();
    if (!extracted) return extracted;
    if (stoppedAt) return fail(*stoppedAt);
    return flushes_.finish("解压失败 ");
  }

  // Every extracted file read back from the disk and held against the manifest, on every core:
  // the files are independent, and the first failure in manifest order is the one reported,
  // whatever order the workers finish in.
  Status recheck() {
    archive::PhaseScope phase(reporter_, "正在复核", totalBytes());
    const std::vector<archive::FileEntry>& files = manifest_.Files;
    std::atomic<int64_t> unreported{0};
    auto check = [&](size_t i) -> Status {
      const archive::FileEntry& f = files[i];
      auto file = openStaged(f.Path);
      Result<platform::StreamDigest> digest =
          file ? platform::sha256Stream([&](void* buf, size_t n) { return file->read(buf, n); },
                                        [&](size_t n) {
                                          unreported.fetch_add(static_cast<int64_t>(n),
                                                               std::memory_order_relaxed);
                                        })
               : Result<platform::StreamDigest>(fail(file.error()));
      if (!digest) return failWrap("复核读取失败 " + shown(f.Path) + ": ", digest.error());
      if (f.Size < 0 || digest->bytes != static_cast<uint64_t>(f.Size) ||
          !sameDigest(digest->sha256, f.SHA256))
        return fail("复核不通过 " + shown(f.Path) + "（磁盘上的内容与备份不一致）");
      return {};
    };
    // The progress line belongs to this thread: it reports what the workers have read.
    Status checked = concurrency::forEachOrdered(
        files.size(), check,
        forEachOptions([&](size_t i) { return files[i].Size; },
                       [&](size_t) { reporter_.advance(unreported.exchange(0)); }));
    interrupts_.stopIfInterrupted();
    return checked;
  }

  // Before the old data can go, every staged file and directory entry must be durable. One flush
  // of the file system does it all where the platform has one (its write-back went on during the
  // re-check); should it fail, each file and directory is flushed by itself, so that what failed
  // is found and named. Otherwise the files were flushed one by one as they were written, and
  // their directory entries follow here.
  Status flushStaged() {
    if (volume_) {
      interrupts_.stopIfInterrupted();
      if (fs_.syncVolume(*volume_)) return {};
      for (const archive::FileEntry& f : manifest_.Files) {
        interrupts_.stopIfInterrupted();
        auto file = openStaged(f.Path);
        Status synced = file ? fs_.syncFile(*file) : fail(file.error());
        if (!synced) return failWrap("暂存数据写入磁盘失败: ", synced.error());
      }
    }
    FolderTree& tree = staging_.tree();
    for (FolderTree::Node n = 0; n < tree.size(); ++n) {
      interrupts_.stopIfInterrupted();
      auto dir = tree.open(n);
      Status synced = dir ? fs_.syncDirAt(**dir) : fail(dir.error());
      if (!synced) return failWrap("暂存数据写入磁盘失败: ", synced.error());
    }
    return {};
  }

  // A staged file, made new in its folder through the folder's handle.
  Result<platform::File> createStaged(FolderTree::Node folder, const std::string& name) {
    auto dir = staging_.tree().open(folder);
    if (!dir) return fail(dir.error());
    return fs_.createFileAt(**dir, name);
  }
  // A staged file read back through its folder's handle, no link followed on the way.
  Result<platform::File> openStaged(const std::string& archiveName) {
    FolderTree& tree = staging_.tree();
    FolderTree::Node at = FolderTree::kRoot;
    size_t start = 0;
    for (size_t slash; (slash = archiveName.find('/', start)) != std::string::npos; start = slash + 1) {
      if (slash == start) continue;
      at = tree.find(at, std::string_view(archiveName).substr(start, slash - start));
      if (at == FolderTree::kNone) return fail("open " + shown(archiveName) + ": its folder was not staged");
    }
    auto dir = tree.open(at);
    if (!dir) return fail(dir.error());
    return fs_.openReadAt(**dir, archiveName.substr(start));
  }

  // What each failure of the swap leaves on disk:
  //
  //   step                              on failure the data directory is        result
  //   create the missing parent         absent, as before                       Untouched
  //   place staged data (no old data)   absent, as before                       Untouched
  //   move the old data aside           as before (the rename did nothing)      Untouched
  //   place staged data                 moved back from the set-aside name      RolledBack
  //     ... and moving back fails       absent; the old data whole in set-aside  RollbackFailed
  //   flush the application directory   the new data; the old data kept          Replaced + notDurable
  //   remove the old data               the new data; the old data left          Replaced + setAsideDir
  //
  // The staging directory goes in every case (StagingDir's destructor).
  RestoreResult swap(bool dataDirExists) {
    interrupts_.enterCriticalPhase();
    RestoreResult r;
    if (!dataDirExists) {
      if (auto made = fs_.createDirsDurably(path::parent(dataDir_)); !made)
        return failed(RestoreOutcome::Untouched, Error::wrap("创建上级目录失败: ", made.error()));
      if (auto placed = fs_.renameNoReplace(stagedDataDir_, dataDir_, platform::RenamePatience::Normal);
          !placed)
        return failed(RestoreOutcome::Untouched, Error::wrap("还原数据就位失败: ", placed.error()));
    } else {
      if (auto moved = fs_.renameNoReplace(dataDir_, setAsideDir_, platform::RenamePatience::Normal); !moved)
        return failed(RestoreOutcome::Untouched, Error::wrap("移开现有数据目录失败: ", moved.error()));
      if (auto placed = fs_.renameNoReplace(stagedDataDir_, dataDir_, platform::RenamePatience::Normal);
          !placed) {
        // The last line of defence: worth waiting longer for a scanner's handle to close.
        if (fs_.renameNoReplace(setAsideDir_, dataDir_, platform::RenamePatience::Long)) {
          (void)fs_.syncDir(path::parent(dataDir_)); // the placing failure is what is reported
          return failed(RestoreOutcome::RolledBack,
                        Error::wrap("还原数据就位失败（已回滚，现有数据未受影响）: ", placed.error()));
        }
        RestoreResult lost =
            failed(RestoreOutcome::RollbackFailed,
                   Error("还原数据就位失败: " + placed.error().message() + "（回滚也失败，原数据保留在 " +
                         shown(setAsideDir_) + "，请手动恢复）"));
        lost.setAsideDir = setAsideDir_;
        return lost;
      }
    }
    r.outcome = RestoreOutcome::Replaced;
    // The renames are durable only once the application directory's entries are. Until then a
    // power cut may undo them, and the old data must still be there to come back.
    if (auto synced = fs_.syncDir(path::parent(dataDir_)); !synced) {
      r.notDurable = synced.error();
      if (dataDirExists) r.setAsideDir = setAsideDir_;
      return r;
    }
    // Only a set-aside directory this run made is ever removed: one of the same name found in
    // the application directory (a repeated local hour when the clocks go back, another run's
    // failed rollback) may hold the only copy of someone's data.
    if (dataDirExists) removeOldData(r);
    return r;
  }

  // The swap renames the staged tree by its path, so right before it every staged folder must
  // still be at its name: the re-check read the files through handles kept from the extraction,
  // which reach the folders that were made even when another program has since moved one away
  // and put a link (or a folder of its own) in its place, and the rename would take that in.
  Status stagedInPlace() {
    interrupts_.stopIfInterrupted();
    FolderTree& tree = staging_.tree();
    auto displaced = tree.firstDisplaced();
    if (!displaced) return failWrap("复核读取失败: ", displaced.error());
    if (*displaced == FolderTree::kNone) return {};
    return fail("复核不通过：暂存的文件夹 " + shown(path::join(staging_.path(), tree.relPath(*displaced))) +
                " 已被替换（不再是解压时的那个文件夹）");
  }

  // The host application must not have started since the command's check, which came before
  // the extraction: the swap would replace files it is writing.
  std::optional<Refusal> lastCheck() {
    interrupts_.stopIfInterrupted();
    if (request_.lastCheck) return request_.lastCheck();
    return std::nullopt;
  }

private:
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

  std::string relOf(const FolderTree& tree, FolderTree::Node folder, const std::string& name) const {
    const std::string dir = tree.relPath(folder);
    return dir.empty() ? name : path::join(dir, name);
  }

  // The old data goes file by file, and a file goes only when its bytes, read right before its
  // deletion, are what the verified safety backup holds for it. Whatever else is found stays,
  // and the directory that holds it is kept under a name of its own, so that no later run and
  // no guide takes it for something the backups hold. Every folder is reached through the
  // handles of the folders above it, from the one the rename made, so no link or swapped folder
  // sends a deletion outside it.
  void removeOldData(RestoreResult& r) {
    r.setAsideDir = setAsideDir_;
    if (!moveLogFolder(r)) return;

    // Renamed first, and the rename made durable, so that a directory whose removal a kill or a
    // power cut interrupted never bears the name of the whole old data.
    if (auto renamed = fs_.renameNoReplace(setAsideDir_, removingDir_, platform::RenamePatience::Normal);
        !renamed) {
      r.removalNotStarted = renamed.error();
      return;
    }
    r.setAsideDir = removingDir_;
    if (auto synced = fs_.syncDir(path::parent(removingDir_)); !synced) {
      r.removalNotStarted = synced.error();
      return;
    }
    auto top = fs_.openDir(removingDir_);
    auto topInfo = top ? fs_.dirInfo(*top) : Result<platform::FileInfo>(fail(top.error()));
    if (!topInfo) {
      r.removalNotStarted = topInfo.error();
      return;
    }
    // Its handles close before the folder is renamed (Windows refuses that while a handle
    // inside is open).
    auto treeHolder = std::make_unique<FolderTree>(fs_, std::move(*top), *topInfo);
    FolderTree& tree = *treeHolder;

    interrupts_.removalBegins(removingDir_);
    std::vector<OldEntry> files;
    listOldData(tree, files, r);
    std::vector<FileFate> fates = checkAndRemove(tree, files);
    interrupts_.removalEnds();
    for (size_t i = 0; i < files.size(); ++i)
      if (!fates[i].removed)
        r.kept.push_back({relOf(tree, files[i].folder, files[i].name), fates[i].why, fates[i].error});

    // Folders hold no bytes of their own: each goes once it is empty, the deepest first (a
    // folder is recorded after the folder that holds it).
    for (FolderTree::Node n = static_cast<FolderTree::Node>(tree.size()); n-- > 1;) {
      tree.forget(n);
      auto holder = tree.open(tree.parentOf(n));
      Status removed = holder ? fs_.removeDirAt(**holder, tree.nameOf(n)) : fail(holder.error());
      if (!removed && !r.removalFailed) r.removalFailed = removed.error();
    }
    if (r.kept.empty() && !r.removalFailed) {
      auto removed = fs_.removeDir(removingDir_);
      if (removed) {
        r.setAsideDir.clear();
        return;
      }
      r.removalFailed = removed.error();
    }
    // The folder stays: what it is said to hold is what it holds now. A file put in since the
    // listing was never checked against any backup.
    noteWhatStays(tree, r);
    treeHolder.reset();
    std::sort(r.kept.begin(), r.kept.end(),
              [](const KeptFile& a, const KeptFile& b) { return a.relPath < b.relPath; });
    if (!holdsUnbacked(r.kept)) return;
    // What stays is what no backup holds: it gets the name that says so.
    if (fs_.renameNoReplace(removingDir_, keptDir_, platform::RenamePatience::Normal)) {
      r.setAsideDir = keptDir_;
      (void)fs_.syncDir(
          path::parent(keptDir_)); // either name keeps it; a power cut only brings back the other
    }
  }

  static bool holdsUnbacked(const std::vector<KeptFile>& kept) {
    return std::any_of(kept.begin(), kept.end(),
                       [](const KeptFile& k) { return k.why != KeptFile::Why::Matched; });
  }

  // Walks what is left of the old data, through handles and without recursion, and adds every
  // file or link found there that the removal did not already account for.
  void noteWhatStays(FolderTree& tree, RestoreResult& r) {
    std::set<std::string> known;
    for (const KeptFile& k : r.kept) known.insert(k.relPath);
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
              r.kept.push_back({rel, KeptFile::Why::Appeared, {}});
              continue;
            }
            child = tree.add(n, e.name, *info);
          }
          pending.push_back(child);
          continue;
        }
        r.kept.push_back({rel, KeptFile::Why::Appeared, {}});
      }
    }
  }

  // Every file, link and special file of the old data (files), and every folder below it (in
  // the tree, parents before their children). A top-level log folder still there could not move
  // into the new data and is kept as a whole, as is a folder that cannot be listed and one on
  // another device (a mount).
  void listOldData(FolderTree& tree, std::vector<OldEntry>& files, RestoreResult& r) {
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
        r.kept.push_back({tree.relPath(n), KeptFile::Why::Unchecked, entries.error()});
        continue;
      }
      for (platform::DirEntry& e : *entries) {
        if (e.kind != platform::EntryKind::Directory) {
          files.push_back({n, std::move(e.name), e.kind});
        } else if (n == FolderTree::kRoot && e.name == kLogFolder) {
          r.kept.push_back({e.name, KeptFile::Why::LogFolder, {}});
        } else {
          auto id = fs_.statAt(**dir, e.name);
          if (!id) {
            r.kept.push_back({relOf(tree, n, e.name), KeptFile::Why::Unchecked, id.error()});
          } else if (id->isLink || !id->isDir) {
            files.push_back({n, std::move(e.name),
                             id->isLink ? platform::EntryKind::Symlink : platform::EntryKind::File});
          } else if (id->device != device) {
            r.kept.push_back({relOf(tree, n, e.name), KeptFile::Why::Unchecked,
                              Error("another file system is mounted there")});
          } else if (seen.insert({id->device, id->fileId}).second) {
            pending.push_back(tree.add(n, e.name, *id));
          } else {
            r.kept.push_back({relOf(tree, n, e.name), KeptFile::Why::Unchecked,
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
    if (!request_.held) return 0;
    auto it = request_.held->find(rel);
    return it == request_.held->end() ? 0 : static_cast<uint64_t>(std::max<int64_t>(0, it->second.size));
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
    if (request_.held) {
      auto it = request_.held->find(relOf(tree, e.folder, e.name));
      if (it != request_.held->end()) held = &it->second;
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
  // two cannot be merged without guessing); the old one then stays in the kept old data. False
  // when the move happened but cannot be confirmed on stable storage: a power cut could still
  // bring the log back into the old data, which is then kept whole.
  bool moveLogFolder(RestoreResult& r) {
    const std::string oldLog = path::join(setAsideDir_, kLogFolder);
    auto kind = fs_.entryKind(oldLog);
    if (!kind || *kind != platform::EntryKind::Directory) return true;
    const std::string newLog = path::join(dataDir_, kLogFolder);
    if (!fs_.renameNoReplace(oldLog, newLog, platform::RenamePatience::Normal)) return true;
    if (auto synced = fs_.syncDir(dataDir_); !synced) {
      r.logMoveNotDurable = synced.error();
      return false;
    }
    if (auto synced = fs_.syncDir(setAsideDir_); !synced) {
      r.logMoveNotDurable = synced.error();
      return false;
    }
    reporter_.logFolderKept();
    return true;
  }

public:
private:
  // Files handed out in runs of about kExtractBatchBytes, the run's files in manifest order; stops
  // beginning files once an interrupt is being handled.
  concurrency::ForEachOptions forEachOptions(std::function<int64_t(size_t)> size,
                                             std::function<void(size_t)> onTick) {
    concurrency::ForEachOptions o;
    o.cost = [size](size_t i) { return static_cast<uint64_t>(std::max<int64_t>(0, size(i))) + kPerFileCost; };
    o.batchCost = kExtractBatchBytes;
    o.keepGoing = [this] { return interrupts_.keepGoing(); };
    o.onTick = std::move(onTick);
    o.tick = kRestoreReportEvery;
    return o;
  }

  int64_t totalBytes() const {
    int64_t total = 0;
    for (const archive::FileEntry& f : manifest_.Files)
      if (f.Size > 0) total += f.Size;
    return total;
  }

  static RestoreResult failed(RestoreOutcome outcome, Error error) {
    RestoreResult r;
    r.outcome = outcome;
    r.error = std::move(error);
    return r;
  }

  const RestoreRequest& request_;
  zip::Reader& archive_;
  const archive::Manifest& manifest_;
  const std::string& dataDir_;
  platform::FileSystem& fs_;
  RestoreReporter& reporter_;
  const std::string stamp_;
  const std::string setAsideDir_;
  const std::string removingDir_;
  const std::string keptDir_;
  // The staging directory is removed before the subscription ends (members go in reverse
  // order): until then an interrupt or a closed console window is still held off, so the
  // process is not ended with the staging directory half removed.
  TransactionInterrupts interrupts_;
  StagingDir staging_;
  const std::string stagedDataDir_;
  // Destroyed before the staging directory goes, so no flush is left running in it.
  FlushPool flushes_{fs_, kFlushesInFlight};
  // The handle whose flush makes the whole staging directory durable at once, where there is one.
  std::optional<platform::File> volume_;
};

RestoreResult untouched(Error e) {
  RestoreResult r;
  r.error = std::move(e);
  return r;
}

} // namespace

HeldData heldBy(const archive::Manifest& verified) {
  HeldData held;
  held.reserve(verified.Files.size());
  for (const archive::FileEntry& f : verified.Files) {
    if (!f.Path.starts_with(kArchiveDataPrefix)) continue;
    std::string rel = f.Path.substr(kArchiveDataPrefix.size());
    std::replace(rel.begin(), rel.end(), '/', path::kSep);
    held[std::move(rel)] = HeldFile{f.Size, f.SHA256};
  }
  return held;
}

Result<FileDigest> sha256File(const std::string& filePath, platform::FileSystem& fs,
                              const std::function<void(size_t)>& onChunk) {
  auto file = fs.openRead(filePath);
  if (!file) return fail(file.error());
  auto digest = platform::sha256Stream([&](void* buf, size_t n) { return file->read(buf, n); }, onChunk);
  if (!digest) return fail(digest.error());
  return FileDigest{digest->sha256, digest->bytes};
}

RestoreResult applyRestore(const RestoreRequest& request, platform::FileSystem& fs,
                           RestoreReporter& reporter) {
  Restore restore(request, fs, reporter);
  if (auto s = restore.prepare(); !s) return untouched(s.error());
  if (auto s = restore.stage(); !s) return untouched(s.error());
  if (auto s = restore.recheck(); !s) return untouched(s.error());
  if (auto s = restore.flushStaged(); !s) return untouched(s.error());
  if (auto refused = restore.lastCheck()) {
    RestoreResult r;
    r.refused = std::move(refused);
    return r;
  }
  if (auto s = restore.stagedInPlace(); !s) return untouched(s.error());
  return restore.swap(request.dataDirExists);
}

} // namespace ops
