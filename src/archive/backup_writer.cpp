#include "archive/backup_writer.h"

#include <algorithm>
#include <deque>
#include <optional>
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

namespace {

constexpr size_t kArchiveWriteBuffer = zip::kDefaultWriteBuffer;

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

  platform::File& file() { return file_; }
  void keep() { kept_ = true; }

private:
  platform::FileSystem& fs_;
  std::string path_;
  platform::File file_;
  bool kept_ = false;
};

// A small file as a worker read, hashed and compressed it whole.
struct SmallFile {
  enum class Outcome { Stored, Skipped, Failed };
  Outcome outcome = Outcome::Stored;
  std::optional<Error> error; // Failed, in the words of the step that failed
  zip::SourceFile source;     // as its path named it just before it was opened
  uint64_t sizeBefore = 0;    // the size its path showed then
  platform::FileInfo opened;  // the file as it was opened
  bool changedWhileRead = false;
  uint64_t bytes = 0; // read and stored
  std::string sha256;
  std::vector<zip::DeflatedBlock> data; // the entry's Deflate stream: one block unless it grew
};
using SmallRun = std::vector<SmallFile>;

// What comes back from the pool, in archive order: a block of a large file, or a run of small
// files read and compressed whole by one worker.
struct Piece {
  zip::DeflatedBlock block;
  SmallRun run;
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

// What the writer does at each point of the archive, in archive order. Blocks and runs of small
// files travel through the pool; the rest waits here in the same order, so every file's start,
// end or failure is handled exactly in its turn, after everything before it was written.
struct Step {
  enum class Kind { StartEntry, Block, EndEntry, Failure, Run };
  Kind kind;
  std::string rel;
  zip::NewEntry entry;           // StartEntry
  FileEntry done;                // EndEntry
  std::optional<Error> error;    // Failure, in the words of the step that failed
  int64_t bytes = 0;             // Block: the file's bytes it holds; StartEntry: the file's size
  platform::FileInfo opened;     // EndEntry: the file as it was opened
  bool changedWhileRead = false; // EndEntry: its size or time differed once it was read
  size_t first = 0;              // Run: the scan's index of its first file
};

// The next block of a file being read, cut where the block path cuts it: sized for what the file
// held when it was sized (one byte more, to see its end in the same read), so that a small file
// costs a small buffer; a file that grew meanwhile is read on up to the whole block. Shorter
// than a block only at the file's end.
Result<std::vector<unsigned char>> readBlock(platform::File& src, uint64_t sizeBefore, uint64_t readSoFar) {
  const uint64_t expected = sizeBefore > readSoFar ? sizeBefore - readSoFar : 0;
  std::vector<unsigned char> block(
      static_cast<size_t>(std::min<uint64_t>(zip::kDeflateBlockSize, expected + 1)));
  size_t got = 0;
  for (;;) {
    if (got == block.size()) {
      if (block.size() == zip::kDeflateBlockSize) break;
      block.resize(zip::kDeflateBlockSize);
    }
    auto r = src.read(block.data() + got, block.size() - got);
    if (!r) return fail(r.error());
    if (*r == 0) break;
    got += *r;
  }
  block.resize(got);
  return block;
}

// Reads, hashes and compresses one small file whole, on a worker: the same steps, checks and
// messages as the reading thread's block path, and the same Deflate bytes (blocks cut at the
// same offsets, each compressed from a fresh state primed with the input before it). A file that
// grew past one block since it was sized is still read to its end here, block by block.
SmallFile readSmallFile(const std::string& dataDir, const std::string& rel, platform::FileSystem& fs,
                        zip::BlockCompressor& compressor) {
  SmallFile f;
  auto failed = [&f](const std::string& message, const Error& cause) {
    f.outcome = SmallFile::Outcome::Failed;
    f.error = Error::wrap(message, cause);
    return std::move(f);
  };
  auto skipped = [&f] {
    f.outcome = SmallFile::Outcome::Skipped;
    return std::move(f);
  };
  const std::string p = path::join(dataDir, rel);
  auto info = fs.statPath(p);
  if (!info) return failed("读取文件信息失败 " + text::displayName(rel) + ": ", info.error());
  // A junction the scan listed as a file, a file replaced by a directory since the scan, or a
  // socket, FIFO or device put in a file's place: never opened.
  if (info->isDir || info->isSpecial) return skipped();
  auto src = fs.openRead(p);
  if (!src) return failed("无法打开文件 " + text::displayName(rel) + ": ", src.error());
  // What was opened, not what the path named a moment before.
  auto opened = src->info();
  if (!opened) return failed("读取文件信息失败 " + text::displayName(rel) + ": ", opened.error());
  if (opened->isDir || opened->isSpecial) return skipped();
  f.source = zip::SourceFile{info->mtime, info->readOnly};
  f.sizeBefore = info->size;
  f.opened = *opened;

  platform::Sha256 digest;
  std::vector<unsigned char> dictionary;             // the last 32 KiB compressed
  std::optional<std::vector<unsigned char>> pending; // read, not yet compressed
  auto compress = [&](bool last) -> Status {
    zip::BlockInput in;
    in.dictionary = std::move(dictionary);
    dictionary.clear();
    if (pending) in.data = std::move(*pending);
    pending.reset();
    in.last = last;
    if (!last) { // the next block of this file sees the end of this one
      const size_t keep = std::min(zip::kDeflateDictionarySize, in.data.size());
      dictionary.assign(in.data.end() - static_cast<ptrdiff_t>(keep), in.data.end());
    }
    auto block = compressor.compress(in);
    if (!block) return fail(block.error());
    f.data.push_back(std::move(*block));
    return {};
  };
  const std::string compressFailure = "压缩文件失败 " + text::displayName(rel) + ": ";
  for (;;) {
    auto read = readBlock(*src, f.sizeBefore, f.bytes);
    if (!read) return failed("读取文件失败 " + text::displayName(rel) + ": ", read.error());
    std::vector<unsigned char> block = std::move(*read);
    const size_t got = block.size();
    digest.update(block.data(), got);
    f.bytes += got;
    if (got == 0) {
      if (auto c = compress(true); !c) return failed(compressFailure, c.error());
      break;
    }
    const bool atEnd = got < zip::kDeflateBlockSize;
    if (pending) {
      if (auto c = compress(false); !c) return failed(compressFailure, c.error());
    }
    pending = std::move(block);
    if (atEnd) {
      if (auto c = compress(true); !c) return failed(compressFailure, c.error());
      break;
    }
  }
  // Written to while it was read: a failed status query counts as changed.
  auto after = src->info();
  f.changedWhileRead = !after || f.bytes != f.opened.size || after->size != f.opened.size ||
                       after->mtimeNanos != f.opened.mtimeNanos;
  (void)src->close(); // opened for reading only: everything it held has been read
  f.sha256 = digest.hexDigest();
  return f;
}

// The reading side of the backup, and the order of the archive: hands runs of small files to the
// workers whole, and opens each large file on the caller's thread, reading it in one pass into
// blocks for the pool and into the SHA-256 digest; queues the writer's steps. Ahead of the
// writer by at most the pool's capacity, so the next files are being read and compressed while
// earlier ones are written. Whatever a file's size was a moment ago, the bytes read are the
// bytes recorded.
class BlockReader {
public:
  BlockReader(const std::string& dataDir, const std::vector<std::string>& files,
              const std::vector<uint64_t>& sizes, platform::FileSystem& fs, Pool& pool,
              std::deque<Step>& steps)
      : dataDir_(dataDir), files_(files), sizes_(sizes), fs_(fs), pool_(pool), steps_(steps) {}

  bool finished() const { return stopped_ || (!src_ && next_ == files_.size()); }

  // One move: start the next file, or read one block of the current one. Submits at most one
  // block, so the caller checks the pool's room before each call.
  void advance() {
    if (!src_) return sizes_[next_] < kSmallFileMax ? submitRun() : openNext();
    if (atEnd_) return endFile();
    auto read = readBlock(*src_, expectedSize_, bytes_);
    if (!read) return failStep("读取文件失败 " + text::displayName(rel_) + ": ", read.error());
    std::vector<unsigned char> block = std::move(*read);
    const size_t got = block.size();
    digest_->update(block.data(), got);
    bytes_ += got;
    // A block is submitted once the read after it shows whether it is the file's last; an empty
    // file still gets one (empty, final) block, which closes its Deflate stream.
    if (got == 0) return endFile();
    // A short block means the end of the file was reached (the loop reads until the block is full
    // or a read gives nothing): it is the last, and ends the file in this move or the next.
    atEnd_ = got < zip::kDeflateBlockSize;
    const bool submitted = pending_.has_value();
    if (pending_) submit(false);
    pending_ = std::move(block);
    if (atEnd_ && !submitted) endFile();
  }

private:
  // Consecutive small files, whole, to one worker. A failure ends the run at that file: nothing
  // after it in the run is opened.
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
      piece.run.reserve(end - first);
      for (size_t i = first; i < end; ++i) {
        piece.run.push_back(readSmallFile(dataDir, files[i], fs, compressor));
        if (piece.run.back().outcome == SmallFile::Outcome::Failed) break;
      }
      return piece;
    });
    Step run{Step::Kind::Run, {}, {}, {}, {}, 0, {}, false, first};
    steps_.push_back(std::move(run));
  }

  void openNext() {
    const std::string& rel = files_[next_++];
    const std::string p = path::join(dataDir_, rel);
    auto info = fs_.statPath(p);
    if (!info) return failStep("读取文件信息失败 " + text::displayName(rel) + ": ", info.error());
    // A junction the scan listed as a file, or a file replaced by a directory since the scan.
    if (info->isDir) return;
    // A socket, FIFO or device holds no data and is never opened (the scan leaves them out;
    // this is one put in a file's place since).
    if (info->isSpecial) return;
    auto src = fs_.openRead(p);
    if (!src) return failStep("无法打开文件 " + text::displayName(rel) + ": ", src.error());
    // What was opened, not what the path named a moment before: the record of what this backup
    // holds is taken from the open file.
    auto opened = src->info();
    if (!opened) return failStep("读取文件信息失败 " + text::displayName(rel) + ": ", opened.error());
    if (opened->isDir || opened->isSpecial) return;
    opened_ = *opened;
    src_.emplace(std::move(*src));
    rel_ = rel;
    name_ = archiveNameOf(rel);
    digest_.emplace();
    bytes_ = 0;
    expectedSize_ = info->size;
    atEnd_ = false;
    dictionary_.clear();
    Step start{Step::Kind::StartEntry, rel_, {}, {}, {}, static_cast<int64_t>(info->size), {}, false, 0};
    start.entry = zip::NewEntry{name_, zip::SourceFile{info->mtime, info->readOnly}};
    steps_.push_back(std::move(start));
  }

  void submit(bool last) {
    zip::BlockInput in;
    in.dictionary = std::move(dictionary_);
    dictionary_.clear();
    in.data = pending_ ? std::move(*pending_) : std::vector<unsigned char>{};
    in.last = last;
    const auto inputBytes = static_cast<int64_t>(in.data.size());
    pending_.reset();
    if (!last) { // the next block of this file sees the end of this one
      const size_t keep = std::min(zip::kDeflateDictionarySize, in.data.size());
      dictionary_.assign(in.data.end() - static_cast<ptrdiff_t>(keep), in.data.end());
    }
    pool_.submit([in = std::move(in)](zip::BlockCompressor& compressor) mutable -> Result<Piece> {
      const zip::BlockInput mine = std::move(in); // the worker's to free
      auto block = compressor.compress(mine);
      if (!block) return fail(block.error());
      return Piece{std::move(*block), {}};
    });
    steps_.push_back(Step{Step::Kind::Block, rel_, {}, {}, {}, inputBytes, {}, false, 0});
  }

  void endFile() {
    submit(true);
    // Written to while it was read: the archive holds what was read, which may be no state the
    // file was ever in. A failed status query counts as changed.
    auto after = src_->info();
    const bool changed = !after || bytes_ != opened_.size || after->size != opened_.size ||
                         after->mtimeNanos != opened_.mtimeNanos;
    (void)src_->close(); // opened for reading only: everything it held has been read
    src_.reset();
    Step end{Step::Kind::EndEntry, rel_, {}, {}, {}, 0, {}, false, 0};
    end.done = FileEntry{name_, static_cast<int64_t>(bytes_), digest_->hexDigest()};
    end.opened = opened_;
    end.changedWhileRead = changed;
    steps_.push_back(std::move(end));
  }

  void failStep(const std::string& message, const Error& cause) {
    Step failure{Step::Kind::Failure, {}, {}, {}, {}, 0, {}, false, 0};
    failure.error = Error::wrap(message, cause);
    steps_.push_back(std::move(failure));
    src_.reset();
    stopped_ = true;
  }

  const std::string& dataDir_;
  const std::vector<std::string>& files_;
  const std::vector<uint64_t>& sizes_; // as sized before the backup
  platform::FileSystem& fs_;
  Pool& pool_;
  std::deque<Step>& steps_;
  size_t next_ = 0;
  bool stopped_ = false;
  // The file being read: at most one source file is open at a time.
  std::optional<platform::File> src_;
  platform::FileInfo opened_;
  std::string rel_, name_;
  std::optional<platform::Sha256> digest_;
  uint64_t bytes_ = 0;
  uint64_t expectedSize_ = 0;                         // the file's size when it was opened
  bool atEnd_ = false;                                // the file's end was seen: no more reads
  std::optional<std::vector<unsigned char>> pending_; // read, not yet submitted
  std::vector<unsigned char> dictionary_;             // the last 32 KiB submitted of this file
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

} // namespace

Status createBackupZip(const BackupZipOptions& options, platform::FileSystem& fs, BackupReporter& reporter) {
  const std::string& dataDir = options.dataDir;
  const std::string& zipPath = options.zipPath;
  unsigned workers = options.workers;
  concurrency::ThreadStarter& threads = options.threads ? *options.threads : concurrency::systemThreads();
  auto scan = scanDataDir(dataDir, fs, &reporter);
  if (!scan) return fail(scan.error());
  if (scan->linksSkipped) reporter.linksSkipped();
  if (scan->specialFilesSkipped) reporter.specialFilesSkipped();
  // Kept only for a caller that asks: one entry per file is much of the memory of a large backup.
  std::optional<DataDirRecord> record;
  if (options.read) record.emplace().dirs.insert(scan->dirs.begin(), scan->dirs.end());
  if (scan->files.empty()) return fail("数据目录中没有可备份的文件");

  // Written under a temporary name in the same folder and renamed only once whole and on stable
  // storage, so an interrupted or killed backup never leaves a real-looking archive behind.
  // Created exclusively: two backups started in the same second get the same name, and the
  // second must fail rather than interleave its bytes into the first one's archive.
  const std::string partialPath = zipPath + kPartialSuffix;
  auto created = fs.openWrite(partialPath, platform::File::Mode::CreateNew);
  if (!created) return failWrap("无法创建备份文件 " + zipPath + ": ", created.error());
  PartialArchive archive(fs, partialPath, std::move(*created));
  zip::FileOutput out(archive.file());
  zip::Writer zw(out, 0, kArchiveWriteBuffer);

  Manifest m;
  m.Version = kManifestVersion;
  m.Tool = kManifestTool;
  m.CreatedAt = formatNow();
  m.Encrypted = options.encrypted;
  m.SourceDirName = kHostAppFolder;
  m.SourceDataDir = dataDir;
  m.Files.reserve(scan->files.size());
  zw.reserveEntries(scan->files.size() + 1); // and the manifest
  int64_t total = 0;

  // Compression runs on every core; the archive's bytes come out the same on any number of them.
  // Declared after the archive, so the workers are joined before a failed archive is removed.
  std::vector<uint64_t> sizes;
  const int64_t plannedBytes = sizeOfFiles(dataDir, scan->files, fs, reporter, sizes);
  if (workers == kWorkersForTheWork) {
    // Each file is at least one block.
    workers = concurrency::workersFor(scan->files.size() +
                                      static_cast<size_t>(plannedBytes) / zip::kDeflateBlockSize);
  }
  Pool pool(workers, std::max<size_t>(2, zip::kBlocksPerWorker * workers), threads);
  PhaseScope phase(reporter, "正在备份", plannedBytes, PhaseUnit::Bytes,
                   static_cast<int64_t>(scan->files.size()));
  std::deque<Step> steps;
  const std::string writeFailure = "写入备份文件 " + zipPath + " 失败: ";
  BlockReader reader(dataDir, scan->files, sizes, fs, pool, steps);
  // A file is in the archive: what the manifest, the record and the closing lines hold of it.
  auto stored = [&](const std::string& rel, FileEntry done, const platform::FileInfo& opened, bool changed) {
    reporter.fileStored(done.Path, done.Size);
    if (changed) reporter.fileChangedWhileRead(rel);
    if (record) record->files[rel] = RecordedFile{opened, changed};
    total += done.Size;
    m.Files.push_back(std::move(done));
  };
  const auto stopped = [&] { return options.keepGoing && !options.keepGoing(); };
  for (;;) {
    if (stopped()) return fail("interrupted");
    while (!reader.finished() && !pool.full()) reader.advance();
    if (steps.empty()) break;
    Step step = std::move(steps.front());
    steps.pop_front();
    switch (step.kind) {
    case Step::Kind::Failure: return fail(std::move(*step.error));
    case Step::Kind::StartEntry:
      reporter.item(step.entry.name, step.bytes);
      if (auto s = zw.startEntry(step.entry); !s) return failWrap(writeFailure, s.error());
      break;
    case Step::Kind::Block: {
      auto piece = pool.next();
      if (!piece) return failWrap("压缩文件失败 " + text::displayName(step.rel) + ": ", piece.error());
      // The user's file was read; it is the archive that could not be written.
      if (auto w = zw.appendDeflated(piece->block); !w) return failWrap(writeFailure, w.error());
      reporter.advance(step.bytes);
      break;
    }
    case Step::Kind::EndEntry:
      stored(step.rel, std::move(step.done), step.opened, step.changedWhileRead);
      break;
    case Step::Kind::Run: {
      auto piece = pool.next();
      if (!piece) {
        return failWrap("压缩文件失败 " + text::displayName(scan->files[step.first]) + ": ", piece.error());
      }
      size_t index = step.first;
      for (SmallFile& f : piece->run) {
        const std::string& rel = scan->files[index++];
        if (f.outcome == SmallFile::Outcome::Failed) return fail(std::move(*f.error));
        if (f.outcome == SmallFile::Outcome::Skipped) continue;
        std::string name = archiveNameOf(rel);
        reporter.item(name, static_cast<int64_t>(f.sizeBefore));
        if (auto s = zw.startEntry(zip::NewEntry{name, f.source}); !s)
          return failWrap(writeFailure, s.error());
        for (const zip::DeflatedBlock& block : f.data) {
          if (auto w = zw.appendDeflated(block); !w) return failWrap(writeFailure, w.error());
          reporter.advance(static_cast<int64_t>(block.inputSize));
        }
        stored(rel, FileEntry{std::move(name), static_cast<int64_t>(f.bytes), std::move(f.sha256)}, f.opened,
               f.changedWhileRead);
      }
      break;
    }
    }
  }
  for (const std::string& rel : scan->dirs) m.Dirs.push_back(archiveNameOf(rel));

  if (auto s = zw.startEntry(zip::NewEntry{kManifestName, std::nullopt}); !s) {
    return failWrap("写入 manifest 失败: ", s.error());
  }
  // Compressed as it is encoded: the text of many files is never whole in memory.
  Status manifestWritten;
  encodeManifest(m, [&](std::string_view piece) {
    if (manifestWritten) manifestWritten = zw.write(piece.data(), piece.size());
  });
  if (!manifestWritten) return failWrap("写入 manifest 失败: ", manifestWritten.error());

  // A backup that a power cut can take away is no backup: the bytes, and on POSIX the folder
  // entry that names them, reach stable storage before success is reported.
  if (auto s = zw.finish(); !s) return failWrap("完成 zip 写入失败（磁盘空间不足？）: ", s.error());
  if (auto s = fs.syncFile(archive.file()); !s)
    return failWrap("完成 zip 写入失败（磁盘空间不足？）: ", s.error());
  if (auto s = archive.file().close(); !s) return failWrap("关闭备份文件失败: ", s.error());
  // The last moment at which a stop leaves no archive behind.
  if (stopped()) return fail("interrupted");
  if (auto s = fs.renameNoReplace(partialPath, zipPath, platform::RenamePatience::Normal); !s)
    return failWrap("无法创建备份文件 " + zipPath + ": ", s.error());
  archive.keep();
  if (auto s = fs.syncDir(path::parent(zipPath)); !s) {
    // Named but not yet durable: an archive a power cut can take away is not reported as made.
    (void)fs.removeFile(zipPath);
    return failWrap("完成 zip 写入失败（磁盘空间不足？）: ", s.error());
  }

  if (auto info = fs.statPath(zipPath)) {
    reporter.archiveClosed(static_cast<int64_t>(info->size), total);
  }
  if (options.written) *options.written = std::move(m);
  if (options.read) *options.read = std::move(*record);
  return {};
}
