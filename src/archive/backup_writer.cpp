#include "archive/backup_writer.h"

#include <algorithm>
#include <cassert>
#include <deque>
#include <optional>
#include <variant>
#include <vector>

#include "archive/path_rules.h"
#include "archive/scan.h"
#include "archive/zip/deflate_pool.h"
#include "archive/zip/zip_writer.h"
#include "concurrency/threads.h"
#include "io_chunk.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/sha256.h"
#include "text/text.h"

namespace archive {

namespace {

// The archive reaches the disk in writes of this size: one system call per MiB of archive, not one
// per few small files' records.
constexpr size_t kArchiveWriteBuffer = size_t{1} << 20;

// The archive file while it is being written: unless kept, it is closed and removed on the way
// out, so no failure leaves a partial archive behind. Removal failures are ignored: the error
// that matters is the one that stopped the backup.
class PartialArchive {
public:
  PartialArchive(platform::FileSystem& fs, std::string path, platform::File file)
      : fs_(fs), path_(std::move(path)), file_(std::move(file)) {}
  ~PartialArchive() {
    if (kept_) return;
    // Already on a way out with the failure that matters; these only tidy up after it.
    (void)file_.close();
    (void)fs_.removeFile(path_);
  }
  PartialArchive(const PartialArchive&) = delete;
  PartialArchive& operator=(const PartialArchive&) = delete;

  const std::string& path() const { return path_; }
  platform::File& file() { return file_; }
  void keep() { kept_ = true; }

private:
  platform::FileSystem& fs_;
  std::string path_;
  platform::File file_;
  bool kept_ = false;
};

// Written to while it was read: the archive holds what was read, which may be no state the file
// was ever in. The rule asks for more than the size, since a file rewritten in place keeps it and
// changes its time; other bytes read than the file held when opened count too, and so does a
// status query that failed.
bool changedWhileRead(const platform::FileInfo& opened, const Result<platform::FileInfo>& after,
                      uint64_t bytesRead) {
  return !after || bytesRead != opened.size || after->size != opened.size ||
         after->mtimeNanos != opened.mtimeNanos;
}

// A file read to its end: what the manifest and the closing lines hold of it.
struct FileRead {
  uint64_t bytes = 0;
  std::string sha256;
  bool changedWhileRead = false;
};

// One file of the data directory on its way into the archive, the same on a worker (a small file,
// read whole) and on the reading thread (a large one, block by block): open, the skip rules on
// what was opened (openSource); the reads cut into blocks for Deflate and fed to the digest, the
// changed-while-read test, close (SourceReader). The messages of its failures are these steps'.
struct OpenedSource {
  std::string rel;
  platform::FileInfo opened; // the file as it was opened: what the archive records of it
  platform::File file;
};

// The file opened, or nothing for one that is not stored: a junction the scan listed as a file, a
// file replaced by a directory since the scan, or a socket, FIFO or device put in a file's place,
// none of which is ever read (the open does not wait for a FIFO's writer).
// The time and read-only bit recorded are the opened file's own: a path queried before the open
// could name another file than the one read, and the query would cost a system call per file.
// Only a failed open asks the path why, so that a file gone since the scan, a directory or a
// socket are told apart as before.
Result<std::optional<OpenedSource>> openSource(const std::string& dataDir, const std::string& rel,
                                               platform::ReadOnlyFileSystem& fs) {
  const std::string p = path::join(dataDir, rel);
  auto src = fs.openRead(p);
  if (!src) {
    auto info = fs.statPath(p);
    if (!info) return failWrap("读取文件信息失败 " + text::displayName(rel) + ": ", info.error());
    if (info->isDir || info->isSpecial) return std::nullopt;
    return failWrap("无法打开文件 " + text::displayName(rel) + ": ", src.error());
  }
  auto opened = src->info();
  if (!opened) return failWrap("读取文件信息失败 " + text::displayName(rel) + ": ", opened.error());
  if (opened->isDir || opened->isSpecial) return std::nullopt;
  return OpenedSource{.rel = rel, .opened = *opened, .file = std::move(*src)};
}

class SourceReader {
public:
  SourceReader(platform::ReadOnlyFileSystem& fs, OpenedSource src) : fs_(fs), src_(std::move(src)) {}
  SourceReader(const SourceReader&) = delete;
  SourceReader& operator=(const SourceReader&) = delete;

  const std::string& rel() const { return src_.rel; }
  // As it was opened.
  zip::SourceFile source() const { return {.mtime = src_.opened.mtime, .readOnly = src_.opened.readOnly}; }
  uint64_t sizeOpened() const { return src_.opened.size; }

  // The next block for Deflate, cut at the offsets every backup cuts a file at (multiples of
  // kDeflateBlockSize) and primed with the 32 KiB of the file before it, so that the archive's
  // bytes depend on the file's bytes alone. A block is given out once the read after it shows
  // whether it is the file's last; an empty file still gets one (empty, last) block, which closes
  // its Deflate stream. Precondition: the last block was not given out yet.
  Result<zip::BlockInput> nextBlock() {
    // Past the last block the file's Deflate stream is closed: another block would follow the
    // end of the entry in the archive.
    assert(!lastGiven_ && "SourceReader::nextBlock after the last block");
    for (;;) {
      if (atEnd_) return take(true);
      auto read = readBlock();
      if (!read) return failWrap("读取文件失败 " + text::displayName(src_.rel) + ": ", read.error());
      std::vector<unsigned char> block = std::move(*read);
      digest_.update(block.data(), block.size());
      bytes_ += block.size();
      if (block.empty()) return take(true);
      // A short block means the end of the file was reached (readBlock reads until the block is
      // full or a read gives nothing): it is the last.
      atEnd_ = block.size() < zip::kDeflateBlockSize;
      std::optional<zip::BlockInput> ready;
      if (pending_) ready = take(false);
      pending_ = std::move(block);
      if (ready) return std::move(*ready);
    }
  }

  // After the last block: what was read, and whether the file changed meanwhile. Closes it.
  FileRead finish() {
    const bool changed = changedWhileRead(src_.opened, src_.file.info(), bytes_);
    (void)src_.file.close(); // opened for reading only: everything it held has been read
    return FileRead{.bytes = bytes_, .sha256 = digest_.hexDigest(), .changedWhileRead = changed};
  }

private:
  // The next block as read: sized for what the file held when it was opened (one byte more, to
  // see its end in the same read), so that a small file costs a small buffer; a file that grew
  // meanwhile is read on up to the whole block. Shorter than a block only at the file's end.
  // A read that comes back short exactly at the opened size is the end: no further read asks
  // (one system call per file saved on many small files). Had the file grown after that read,
  // its status after the reads shows another size, and it is named as changed while read.
  Result<std::vector<unsigned char>> readBlock() {
    const uint64_t expected = src_.opened.size > bytes_ ? src_.opened.size - bytes_ : 0;
    std::vector<unsigned char> block(
        static_cast<size_t>(std::min<uint64_t>(zip::kDeflateBlockSize, expected + 1)));
    size_t got = 0;
    for (;;) {
      if (got == block.size()) {
        if (block.size() == zip::kDeflateBlockSize) break;
        block.resize(zip::kDeflateBlockSize);
      }
      const size_t asked = block.size() - got;
      auto r = fs_.read(src_.file, block.data() + got, asked);
      if (!r) return fail(r.error());
      if (*r == 0) break;
      got += *r;
      if (*r < asked && got == expected) break;
    }
    block.resize(got);
    return block;
  }

  // The block read before, for Deflate, with the dictionary it is primed with.
  zip::BlockInput take(bool last) {
    zip::BlockInput in;
    in.dictionary = std::move(dictionary_);
    dictionary_.clear();
    if (pending_) in.data = std::move(*pending_);
    pending_.reset();
    in.last = last;
    lastGiven_ = last;
    if (!last) { // the next block of this file sees the end of this one
      const size_t keep = std::min(zip::kDeflateDictionarySize, in.data.size());
      dictionary_.assign(in.data.end() - static_cast<ptrdiff_t>(keep), in.data.end());
    }
    return in;
  }

  platform::ReadOnlyFileSystem& fs_;
  OpenedSource src_;
  platform::Sha256 digest_;
  uint64_t bytes_ = 0;                                // read so far
  bool atEnd_ = false;                                // the file's end was seen: no more reads
  bool lastGiven_ = false;                            // the last block was given out
  std::optional<std::vector<unsigned char>> pending_; // read, not yet given out
  std::vector<unsigned char> dictionary_;             // the last 32 KiB given out of this file
};

// A small file as a worker read, hashed and compressed it whole: the Deflate bytes of the block
// path (one block unless it grew since it was sized).
struct SmallFile {
  zip::SourceFile source;  // as it was opened
  uint64_t sizeOpened = 0; // its size then
  FileRead read = {};
  std::vector<zip::DeflatedBlock> data = {};
};

// Consecutive small files as one worker read them. A failure ends the run at that file: nothing
// after it is opened.
struct SmallRun {
  std::vector<std::optional<SmallFile>> files; // from the run's first file on; empty: not stored
  std::optional<Error> failure;                // of the file after the last of `files`
};

// What comes back from the pool, in archive order: a block of a large file, or a run of small
// files read and compressed whole by one worker.
struct Piece {
  zip::DeflatedBlock block;
  SmallRun run = {};
};

using Pool = zip::CompressorPool<Piece>;

// Below this size (as the file was sized before the backup), a file is read, hashed and
// compressed whole by one worker, alongside other small files: its archive bytes are those of
// the block path, one block, but it costs one hand-off with its neighbours instead of several
// steps on the reading thread.
constexpr uint64_t kSmallFileMax = zip::kDeflateBlockSize;
// A run of consecutive small files goes to one worker: enough of them that the hand-off costs
// nothing next to the work, few enough that the runs in flight stay small in memory.
constexpr size_t kRunFiles = 64;
constexpr uint64_t kRunBytes = 512 * 1024;

// Reads, hashes and compresses one small file whole, on a worker.
Result<std::optional<SmallFile>> readSmallFile(const std::string& dataDir, const std::string& rel,
                                               platform::ReadOnlyFileSystem& fs,
                                               zip::BlockCompressor& compressor) {
  auto opened = openSource(dataDir, rel, fs);
  if (!opened) return fail(opened.error());
  if (!*opened) return std::nullopt;
  SourceReader reader(fs, std::move(**opened));
  SmallFile f{.source = reader.source(), .sizeOpened = reader.sizeOpened()};
  for (;;) {
    auto in = reader.nextBlock();
    if (!in) return fail(in.error());
    auto block = compressor.compress(*in);
    if (!block) return failWrap("压缩文件失败 " + text::displayName(rel) + ": ", block.error());
    f.data.push_back(std::move(*block));
    if (in->last) break;
  }
  f.read = reader.finish();
  return f;
}

// What the writer does at each point of the archive, in archive order. Blocks and runs of small
// files travel through the pool; the rest waits here in the same order, so every file's start,
// end or failure is handled exactly in its turn, after everything before it was written.
struct StartEntry {
  zip::NewEntry entry = {};
  int64_t bytes = 0; // the file's size as its path showed it, for the progress line
};
struct BlockOf {
  std::string rel = {}; // the file the block is of
  int64_t bytes = 0;    // the file's bytes it holds
};
struct EndEntry {
  std::string rel = {};
  std::string name = {}; // in the archive
  FileRead read = {};
};
struct Failure {
  Error error;
};
struct RunOf {
  size_t first = 0; // the scan's index of the run's first file
};
using Step = std::variant<StartEntry, BlockOf, EndEntry, Failure, RunOf>;

// The reading side of the backup, and the order of the archive: hands runs of small files to the
// workers whole, and opens each large file on the caller's thread, reading it in one pass into
// blocks for the pool; queues the writer's steps. Ahead of the writer by at most the pool's
// capacity, so the next files are being read and compressed while earlier ones are written.
// Whatever a file's size was a moment ago, the bytes read are the bytes recorded.
class BlockReader {
public:
  BlockReader(const std::string& dataDir, const std::vector<std::string>& files,
              const std::vector<uint64_t>& sizes, platform::ReadOnlyFileSystem& fs, Pool& pool,
              std::deque<Step>& steps)
      : dataDir_(dataDir), files_(files), sizes_(sizes), fs_(fs), pool_(pool), steps_(steps) {}

  bool finished() const { return stopped_ || (!current_ && next_ == files_.size()); }

  // One move: start the next file, or hand one block of the current one to the pool. Submits at
  // most one job, so the caller checks the pool's room before each call.
  void advance() {
    if (!current_) return sizes_[next_] < kSmallFileMax ? submitRun() : openNext();
    auto in = current_->nextBlock();
    if (!in) return failStep(std::move(in.error()));
    const bool last = in->last;
    submit(std::move(*in));
    if (last) endFile();
  }

private:
  // Consecutive small files, whole, to one worker.
  void submitRun() {
    const size_t first = next_;
    uint64_t bytes = 0;
    while (next_ < files_.size() && next_ - first < kRunFiles && sizes_[next_] < kSmallFileMax &&
           (next_ == first || bytes + sizes_[next_] <= kRunBytes)) {
      bytes += sizes_[next_++];
    }
    const size_t end = next_;
    pool_.submit([&dataDir = dataDir_, &files = files_, &fs = fs_, first,
                  end](zip::BlockCompressor& compressor) -> Result<Piece> {
      Piece piece;
      piece.run.files.reserve(end - first);
      for (size_t i = first; i < end; ++i) {
        auto f = readSmallFile(dataDir, files[i], fs, compressor);
        if (!f) {
          piece.run.failure = std::move(f.error());
          break;
        }
        piece.run.files.push_back(std::move(*f));
      }
      return piece;
    });
    steps_.push_back(RunOf{.first = first});
  }

  void openNext() {
    const std::string& rel = files_[next_++];
    auto opened = openSource(dataDir_, rel, fs_);
    if (!opened) return failStep(std::move(opened.error()));
    if (!*opened) return;
    current_.emplace(fs_, std::move(**opened));
    steps_.push_back(StartEntry{.entry = {.name = archiveNameOf(rel), .source = current_->source()},
                                .bytes = static_cast<int64_t>(current_->sizeOpened())});
  }

  void submit(zip::BlockInput in) {
    const auto inputBytes = static_cast<int64_t>(in.data.size());
    pool_.submit([in = std::move(in)](zip::BlockCompressor& compressor) mutable -> Result<Piece> {
      const zip::BlockInput mine = std::move(in); // the worker's to free
      auto block = compressor.compress(mine);
      if (!block) return fail(block.error());
      return Piece{.block = std::move(*block)};
    });
    steps_.push_back(BlockOf{.rel = current_->rel(), .bytes = inputBytes});
  }

  void endFile() {
    const std::string& rel = current_->rel();
    steps_.push_back(EndEntry{.rel = rel, .name = archiveNameOf(rel), .read = current_->finish()});
    current_.reset();
  }

  void failStep(Error error) {
    steps_.push_back(Failure{.error = std::move(error)});
    current_.reset();
    stopped_ = true;
  }

  const std::string& dataDir_;
  const std::vector<std::string>& files_;
  const std::vector<uint64_t>& sizes_; // as sized before the backup
  platform::ReadOnlyFileSystem& fs_;
  Pool& pool_;
  std::deque<Step>& steps_;
  size_t next_ = 0;
  bool stopped_ = false;
  std::optional<SourceReader> current_; // at most one large file is open at a time
};

// The writing side of the backup: takes the reader's steps in archive order and puts each into the
// archive, the manifest and the reporter's lines.
class EntryWriter {
public:
  EntryWriter(zip::Writer& zw, Pool& pool, const std::vector<std::string>& files, const std::string& zipPath,
              Manifest& manifest, BackupReporter& reporter)
      : zw_(zw), pool_(pool), files_(files), writeFailure_("写入备份文件 " + zipPath + " 失败: "),
        manifest_(manifest), reporter_(reporter) {}

  // The bytes of data stored so far.
  int64_t total() const { return total_; }

  Status operator()(Failure& step) { return fail(std::move(step.error)); }

  Status operator()(const StartEntry& step) {
    reporter_.item(step.entry.name, step.bytes);
    return startEntry(step.entry);
  }

  Status operator()(const BlockOf& step) {
    auto piece = pool_.next();
    if (!piece) return failWrap("压缩文件失败 " + text::displayName(step.rel) + ": ", piece.error());
    if (auto w = append(piece->block); !w) return w;
    reporter_.advance(step.bytes);
    return {};
  }

  Status operator()(EndEntry& step) {
    stored(step.rel, std::move(step.name), std::move(step.read));
    return {};
  }

  Status operator()(const RunOf& step) {
    auto piece = pool_.next();
    if (!piece)
      return failWrap("压缩文件失败 " + text::displayName(files_[step.first]) + ": ", piece.error());
    size_t index = step.first;
    for (std::optional<SmallFile>& f : piece->run.files) {
      const std::string& rel = files_[index++];
      if (!f) continue;
      std::string name = archiveNameOf(rel);
      reporter_.item(name, static_cast<int64_t>(f->sizeOpened));
      if (auto s = startEntry(zip::NewEntry{.name = name, .source = f->source}); !s) return s;
      for (const zip::DeflatedBlock& block : f->data) {
        if (auto w = append(block); !w) return w;
        reporter_.advance(static_cast<int64_t>(block.inputSize));
      }
      stored(rel, std::move(name), std::move(f->read));
    }
    if (piece->run.failure) return fail(std::move(*piece->run.failure));
    return {};
  }

private:
  // The user's file was read; it is the archive that could not be written.
  Status startEntry(const zip::NewEntry& entry) {
    if (auto s = zw_.startEntry(entry); !s) return failWrap(writeFailure_, s.error());
    return {};
  }
  Status append(const zip::DeflatedBlock& block) {
    if (auto w = zw_.appendDeflated(block); !w) return failWrap(writeFailure_, w.error());
    return {};
  }

  // A file is in the archive: what the manifest and the closing lines hold of it.
  void stored(const std::string& rel, std::string name, FileRead read) {
    const auto bytes = static_cast<int64_t>(read.bytes);
    reporter_.fileStored(name, bytes);
    if (read.changedWhileRead) reporter_.fileChangedWhileRead(rel);
    total_ += bytes;
    manifest_.Files.push_back(
        FileEntry{.Path = std::move(name), .Size = bytes, .SHA256 = std::move(read.sha256)});
  }

  zip::Writer& zw_;
  Pool& pool_;
  const std::vector<std::string>& files_;
  const std::string writeFailure_;
  Manifest& manifest_;
  BackupReporter& reporter_;
  int64_t total_ = 0;
};

// What the progress line counts up to: the files' sizes as they are now (a file that changes
// meanwhile is stored as read, and the line only ever shows progress). Each file's size also
// tells which path reads it (0 for one that cannot be sized now: its turn reports why).
int64_t sizeOfFiles(const std::string& dataDir, const std::vector<std::string>& files,
                    platform::ReadOnlyFileSystem& fs, ProgressReporter& progress,
                    std::vector<uint64_t>& sizes) {
  PhaseScope phase(progress, "正在统计文件大小", static_cast<int64_t>(files.size()), PhaseUnit::Files);
  sizes.assign(files.size(), 0);
  // A size stays 0 where it cannot be had: it only picks the path a file takes (either reads a
  // file of any size) and the progress total.
  statFiles(
      dataDir, files, fs,
      [&sizes](size_t i, const platform::FileInfo& info) {
        if (!info.isDir) sizes[i] = info.size;
      },
      &progress);
  int64_t total = 0;
  for (uint64_t size : sizes) total += static_cast<int64_t>(size);
  return total;
}

// A stop asked for (an interrupt about to end the process): the backup ends as a failure, and so
// removes its partial archive.
bool stopRequested(const BackupZipOptions& options) {
  return options.keepGoing && !options.keepGoing();
}

// The data directory's files and folders: the caller's scan, or a walk made here into `own` with
// the notices of what is left out; a directory with no file to store is a failure.
Result<const ScanResult*> scanForBackup(const BackupZipOptions& options, platform::ReadOnlyFileSystem& fs,
                                        BackupReporter& reporter, std::optional<ScanResult>& own) {
  const ScanResult* scan = options.scanned;
  if (!scan) {
    auto walked = scanDataDirReporting(options.dataDir, fs, reporter);
    if (!walked) return fail(walked.error());
    scan = &own.emplace(std::move(*walked));
  }
  if (scan->files.empty()) return fail("数据目录中没有可备份的文件");
  return scan;
}

Manifest manifestHeader(const BackupZipOptions& options, size_t files) {
  Manifest m;
  m.Version = kManifestVersion;
  m.Tool = kManifestTool;
  m.CreatedAt = formatNow();
  m.Encrypted = options.encrypted;
  m.SourceDirName = kHostAppFolder;
  m.SourceDataDir = options.dataDir;
  m.Files.reserve(files);
  return m;
}

// Every file of the scan into the archive, in scan order, and into the manifest; the bytes of
// data stored. Compression runs on every core; the archive's bytes come out the same on any
// number of them. The workers are joined before this returns, so before a failed archive is
// removed.
Result<int64_t> writeFiles(const BackupZipOptions& options, const std::vector<std::string>& files,
                           const std::vector<uint64_t>& sizes, int64_t plannedBytes, platform::FileSystem& fs,
                           zip::Writer& zw, Manifest& m, BackupReporter& reporter) {
  unsigned workers = options.workers;
  if (workers == kWorkersForTheWork) {
    // Each file is at least one block.
    workers =
        concurrency::workersFor(files.size() + static_cast<size_t>(plannedBytes) / zip::kDeflateBlockSize);
  }
  concurrency::ThreadStarter& threads = options.threads ? *options.threads : concurrency::systemThreads();
  Pool pool(workers, std::max<size_t>(2, zip::kBlocksPerWorker * workers), threads);
  std::deque<Step> steps;
  BlockReader reader(options.dataDir, files, sizes, fs, pool, steps);
  EntryWriter writer(zw, pool, files, options.zipPath, m, reporter);
  for (;;) {
    if (stopRequested(options)) return fail("interrupted", ErrorKind::Stopped);
    while (!reader.finished() && !pool.full()) reader.advance();
    if (steps.empty()) return writer.total();
    Step step = std::move(steps.front());
    steps.pop_front();
    if (auto s = std::visit(writer, step); !s) return fail(s.error());
  }
}

// The manifest, the archive's last entry.
Status writeManifest(zip::Writer& zw, const Manifest& m) {
  if (auto s = zw.startEntry(zip::NewEntry{.name = kManifestName, .source = std::nullopt}); !s) {
    return failWrap("写入 manifest 失败: ", s.error());
  }
  // Compressed as it is encoded: the text of many files is never whole in memory.
  Status written;
  encodeManifest(m, [&](std::string_view piece) {
    if (written) written = zw.write(piece.data(), piece.size());
  });
  if (!written) return failWrap("写入 manifest 失败: ", written.error());
  return {};
}

// Makes the written archive the backup at zipPath, in the one order that leaves either a whole
// archive on stable storage under that name or no archive at all (a failure at any step leaves
// the partial file to `archive`, which removes it):
//   1. finish the ZIP (central directory and end records): without them it is no archive;
//   2. flush the file: a power cut after the rename must not leave the name on bytes that never
//      reached the disk;
//   3. close it and check the outcome: some file systems report a failed write only then;
//   4. look for a stop once more: the last moment at which a stop leaves no archive behind;
//   5. rename to zipPath without replacing: a name taken meanwhile (another backup started in the
//      same second) fails the backup instead of overwriting that archive, and until this step a
//      killed run leaves only a partial name, never a real-looking archive;
//   6. flush the folder (POSIX): the name itself must survive a power cut; an archive whose name
//      cannot be made durable is removed, not reported as made.
Status commitArchive(zip::Writer& zw, PartialArchive& archive, const BackupZipOptions& options,
                     platform::FileSystem& fs) {
  const std::string& zipPath = options.zipPath;
  if (auto s = zw.finish(); !s) return failWrap("完成 zip 写入失败（磁盘空间不足？）: ", s.error());
  if (auto s = fs.syncFile(archive.file()); !s)
    return failWrap("完成 zip 写入失败（磁盘空间不足？）: ", s.error());
  if (auto s = archive.file().close(); !s) return failWrap("关闭备份文件失败: ", s.error());
  if (stopRequested(options)) return fail("interrupted", ErrorKind::Stopped);
  if (auto s = fs.renameNoReplace(archive.path(), zipPath, platform::RenamePatience::Normal); !s)
    return failWrap("无法创建备份文件 " + text::displayName(zipPath) + ": ", s.error());
  archive.keep();
  if (auto s = fs.syncDir(path::parent(zipPath)); !s) {
    (void)fs.removeFile(zipPath); // the failure to flush is what the user must hear
    return failWrap("完成 zip 写入失败（磁盘空间不足？）: ", s.error());
  }
  return {};
}

} // namespace

Status createBackupZip(const BackupZipOptions& options, platform::FileSystem& fs, BackupReporter& reporter) {
  std::optional<ScanResult> ownScan;
  auto scanned = scanForBackup(options, fs, reporter, ownScan);
  if (!scanned) return fail(scanned.error());
  const ScanResult* scan = *scanned;

  // Written under a temporary name in the same folder and renamed only once whole and on stable
  // storage (commitArchive). Created exclusively: two backups started in the same second get the
  // same name, and the second must fail rather than interleave its bytes into the first one's.
  const std::string partialPath = partialPathOf(options.zipPath);
  auto created = fs.openWrite(partialPath, platform::File::Mode::CreateNew);
  if (!created)
    return failWrap("无法创建备份文件 " + text::displayName(options.zipPath) + ": ", created.error());
  PartialArchive archive(fs, partialPath, std::move(*created));
  zip::FileOutput out(archive.file());
  zip::Writer zw(out, 0, kArchiveWriteBuffer);
  zw.reserveEntries(scan->files.size() + 1); // and the manifest
  Manifest m = manifestHeader(options, scan->files.size());

  std::vector<uint64_t> sizes;
  const int64_t plannedBytes = sizeOfFiles(options.dataDir, scan->files, fs, reporter, sizes);
  PhaseScope phase(reporter, "正在备份", plannedBytes, PhaseUnit::Bytes,
                   static_cast<int64_t>(scan->files.size()));
  auto total = writeFiles(options, scan->files, sizes, plannedBytes, fs, zw, m, reporter);
  if (!total) return fail(total.error());
  for (const std::string& rel : scan->dirs) m.Dirs.push_back(archiveNameOf(rel));
  if (auto s = writeManifest(zw, m); !s) return s;
  if (auto s = commitArchive(zw, archive, options, fs); !s) return s;

  if (auto info = fs.statPath(options.zipPath)) {
    reporter.archiveClosed(static_cast<int64_t>(info->size), *total);
  }
  if (options.written) *options.written = std::move(m);
  return {};
}

} // namespace archive
