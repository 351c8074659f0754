#include "ops/restore_transaction.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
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

namespace ops {

namespace {

// Files extracted and waiting for their flush, at most: a few per flushing worker.
constexpr size_t kFlushesInFlight = 64;
// Extraction and re-check hand files out in runs of consecutive files of about this many bytes
// (each file counted with kPerFileCost): one hand-off per run costs nothing next to reading and
// writing the run, and a run is small enough that the workers finish together.
constexpr uint64_t kExtractBatchBytes = uint64_t{1} << 20;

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
        old_{.dataDir = request.dataDir,
             .setAsideDir = path::join(request.appDir, kSetAsidePrefix + stamp_),
             .removingDir = path::join(request.appDir, kRemovingPrefix + stamp_),
             .keptDir = path::join(request.appDir, kKeptPrefix + stamp_)},
        setAsideDir_(old_.setAsideDir),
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

  // The archive's folders made and its files extracted into the staging directory.
  Status stage() {
    archive::PhaseScope phase(reporter_, "正在解压", totalBytes());
    auto planned = planExtraction();
    if (!planned) return fail(planned.error());
    return extract(*planned);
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

  // What each failure of the swap leaves on disk:
  //
  //   step                              on failure the data directory is          result
  //   create the missing parent         absent, as before                         Untouched
  //   place staged data (no old data)   absent, as before                         Untouched
  //   move the old data aside           as before (the rename did nothing)        Untouched
  //   place staged data                 as before: the old data moved back        RolledBack
  //     ... and moving back fails       absent; the old data whole in the         RollbackFailed,
  //                                     set-aside folder                          oldDataSetAside
  //   flush the application directory   the new data; the old data, if any,       Replaced,
  //                                     whole in the set-aside folder             oldData KeptWhole
  //
  // Past the flush the new data is in place for good, and removeOldData (ops/old_data.h) says in
  // oldData what became of the old data and which folder holds what is left of it. The staging
  // directory is removed on every way out (StagingDir's destructor); what a failure leaves of it
  // is reported as a leftover on the next start.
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
        lost.oldDataSetAside = setAsideDir_;
        return lost;
      }
    }
    r.outcome = RestoreOutcome::Replaced;
    // The renames are durable only once the application directory's entries are. Until then a
    // power cut may undo them, and the old data must still be there to come back.
    if (auto synced = fs_.syncDir(path::parent(dataDir_)); !synced) {
      if (dataDirExists)
        r.oldData = olddata::KeptWhole{olddata::KeptWhole::Why::SwapNotDurable, synced.error(), setAsideDir_};
      return r;
    }
    // Only a set-aside directory this run made is ever removed: one of the same name found in
    // the application directory (a repeated local hour when the clocks go back, another run's
    // failed rollback) may hold the only copy of someone's data.
    if (dataDirExists) r.oldData = removeOldData(old_, request_.held, fs_, reporter_, interrupts_);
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
  // A file of the manifest to extract: its entry in the archive, and the staged folder and
  // name it goes to.
  struct Job {
    const archive::FileEntry* file;
    const zip::Entry* entry;
    FolderTree::Node folder;
    std::string name;
  };
  // In manifest order, on this thread: every name checked, every entry found and every parent
  // directory made, up to the first that fails. The files up to there are then extracted on
  // every core; what fails first in manifest order is what is reported, after every file
  // listed before it was extracted, as when they went one by one.
  struct Extraction {
    std::vector<Job> jobs;
    std::optional<Error> stoppedAt; // reported once the jobs before it are done
  };

  // The archive's folders made in the staging directory, then each file's place planned; a folder
  // that cannot be made ends the restore before any file is written.
  Result<Extraction> planExtraction() {
    zip::Reader& reader = archive_;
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

    Extraction planned;
    std::vector<Job>& jobs = planned.jobs;
    std::optional<Error>& stoppedAt = planned.stoppedAt;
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
    return planned;
  }

  // The planned files extracted on the workers, each flushed as it is written where the file
  // system has no flush of its own; then the planning's failure, if any.
  Status extract(const Extraction& planned) {
    zip::Reader& reader = archive_;
    const std::vector<Job>& jobs = planned.jobs;
    std::atomic<int64_t> unreported{0};
    struct Counting : archive::ProgressReporter {
      std::atomic<int64_t>& bytes;
      explicit Counting(std::atomic<int64_t>& b) : bytes(b) {}
      void advance(int64_t n) override { bytes.fetch_add(n, std::memory_order_relaxed); }
    } counting(unreported);
    const std::function<bool()> keepGoing = [this] { return interrupts_.keepGoing(); };
    auto extractOne = [&](size_t i) -> Status {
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
        jobs.size(), extractOne, forEachOptions([&](size_t i) { return jobs[i].file->Size; }, reportDone));
    // An interrupted copy has closed its file: park for the watcher instead of reporting it.
    interrupts_.stopIfInterrupted();
    if (!extracted) return extracted;
    if (planned.stoppedAt) return fail(*planned.stoppedAt);
    return flushes_.finish("解压失败 ");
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
  // The old data's folders: set aside by the swap, then removed (ops/old_data.h).
  const OldDataPlace old_;
  const std::string& setAsideDir_;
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
