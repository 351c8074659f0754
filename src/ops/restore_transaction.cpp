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
#include "console/format.h"
#include "console/text.h"
#include "console/prompt.h"
#include "platform/clock.h"
#include "platform/interrupt.h"
#include "platform/path.h"
#include "platform/sha256.h"

namespace {

// Values of criticalPhase. Only the main thread moves it from kBeforeSwap to kSwapping, and
// only the watcher moves it from kBeforeSwap to kAborting; both do so by compare-and-swap, so
// the swap never starts once the watcher has decided to end the process, and the watcher never
// ends the process once the swap has started.
constexpr int32_t kBeforeSwap = 0;
constexpr int32_t kSwapping = 1;
constexpr int32_t kAborting = 2;

constexpr int kInterruptExitStatus = 130;
constexpr size_t kCopyBufferBytes = 256 * 1024;

std::string mappedPath(const std::string& stagingDir, const std::string& archiveName) {
  std::string rel = archiveName;
  std::replace(rel.begin(), rel.end(), '/', path::kSep);
  return path::join(stagingDir, rel);
}

bool sameDigest(const std::string& a, const std::string& b) { return text::equalsIgnoringAsciiCase(a, b); }

// The interrupt subscription, the watcher thread and the state they share with the main
// thread. Its destructor is the transaction's clean-up.
class InterruptScope {
public:
  InterruptScope(platform::FileSystem& fs, std::string stagingDir)
      : fs_(fs), stagingDir_(std::move(stagingDir)) {}
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  Status start() {
    auto sub = platform::InterruptSubscription::subscribe();
    if (!sub) return fail(sub.error());
    sub_.emplace(std::move(*sub));
    try {
      watcher_ = std::thread([this] { watch(); });
    } catch (const std::system_error& e) {
      return fail(Error(e.what()));
    }
    return {};
  }

  // The critical state is held until the watcher has ended: an interrupt that is still queued
  // when the swap is over must not be taken for one that arrived before it, which would claim
  // that the data is unaffected and end the process before the outcome is printed.
  ~InterruptScope() {
    if (sub_) {
      sub_->unsubscribe();
      sub_->complete();
    }
    if (watcher_.joinable()) watcher_.join();
    criticalPhase_.store(kBeforeSwap);
    (void)fs_.removeTree(stagingDir_);
  }

  // Called by the main thread between steps that write into the staging directory: once the
  // watcher is removing it, writing on would only leave pieces behind.
  void stopIfInterrupted() {
    if (criticalPhase_.load() == kAborting) waitForExit();
  }

  void enterCriticalPhase() {
    int32_t expected = kBeforeSwap;
    if (!criticalPhase_.compare_exchange_strong(expected, kSwapping)) waitForExit();
  }

private:
  [[noreturn]] void waitForExit() {
    // The watcher ends the process after removing the staging directory; it never returns.
    if (watcher_.joinable()) watcher_.join();
    platform::exitProcess(kInterruptExitStatus);
  }

  void watch() {
    for (;;) {
      if (sub_->wait() == platform::InterruptSubscription::Event::Completed) return;
      int32_t expected = kBeforeSwap;
      if (criticalPhase_.compare_exchange_strong(expected, kAborting)) {
        println("\n！收到中断信号，正在清理暂存文件后退出（现有数据未受影响）…");
        removeStagingBeforeExit();
        platform::exitProcess(kInterruptExitStatus);
      }
      println("\n！关键阶段收到中断信号，请稍候（不会中断数据交换）…");
    }
  }

  void removeStagingBeforeExit() {
    // The main thread may be finishing the file it is writing (on Windows an open file cannot
    // be deleted); it stops at the next file, so a few more tries normally get everything.
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (fs_.removeTree(stagingDir_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  platform::FileSystem& fs_;
  const std::string stagingDir_;
  std::atomic<int32_t> criticalPhase_{kBeforeSwap};
  std::optional<platform::InterruptSubscription> sub_;
  std::thread watcher_;
};

// Adds dir and its ancestors up to (and including) the staging directory.
void noteDirAndParents(std::set<std::string>& dirs, const std::string& stagingDir, std::string dir) {
  while (dir.size() > stagingDir.size() && dirs.insert(dir).second)
    dir = path::parent(dir);
  dirs.insert(stagingDir);
}

} // namespace

Status extractZipEntry(zip::Reader& reader, const zip::Entry& entry, const std::string& destPath,
                       platform::FileSystem& fs) {
  auto stream = reader.openEntry(entry);
  if (!stream) return fail(stream.error());
  auto file = fs.openFile(destPath, platform::File::Mode::Truncate);
  if (!file) return fail(file.error());

  // One byte past the limit is enough to tell that an entry is too large.
  constexpr uint64_t kReadLimit = static_cast<uint64_t>(maxFileBytes) + 1;
  std::vector<char> buf(kCopyBufferBytes);
  uint64_t copied = 0;
  Status copy;
  while (copied < kReadLimit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), kReadLimit - copied));
    auto got = (*stream)->read(buf.data(), want);
    if (!got) {
      copy = fail(got.error());
      break;
    }
    if (*got == 0) break;
    if (copy = file->writeAll(buf.data(), *got); !copy) break;
    copied += *got;
  }
  // The old data directory is deleted right after the swap, so what the re-check reads back
  // must already be on stable storage, not only in the page cache.
  if (copy && copied <= static_cast<uint64_t>(maxFileBytes)) copy = file->sync();
  Status closed = file->close();
  if (!copy) return copy;
  if (!closed) return closed;
  if (copied > static_cast<uint64_t>(maxFileBytes))
    return fail("解压内容超过单文件上限 " + humanSize(maxFileBytes));
  return {};
}

Result<FileDigest> sha256File(const std::string& filePath, platform::FileSystem& fs) {
  auto file = fs.openFile(filePath, platform::File::Mode::Read);
  if (!file) return fail(file.error());
  platform::Sha256 hash;
  std::vector<char> buf(kCopyBufferBytes);
  uint64_t total = 0;
  for (;;) {
    auto got = file->read(buf.data(), buf.size());
    if (!got) return fail(got.error());
    if (*got == 0) break;
    hash.update(buf.data(), *got);
    total += *got;
  }
  return FileDigest{hash.hexDigest(), total};
}

Status applyRestore(const std::string& zipPath, const Manifest& manifest, const std::string& dataDir,
                    const std::string& appDir, platform::FileSystem& fs) {
  const std::string stamp = formatStamp(platform::localNow());
  const std::string stagingDir = path::join(appDir, ".kuvbr-stage-" + stamp);
  const std::string setAsideDir = path::join(appDir, "data.replaced-" + stamp);
  const std::string stagedDataDir = path::join(stagingDir, "data");

  // A staging directory of this name belongs to another run started in the same second (or to
  // one that died in it): extracting into it and removing it afterwards would destroy that
  // run's work, so it is never adopted.
  if (auto st = fs.statPath(stagingDir); st || !st.error().notFound())
    return failWrap("创建暂存目录失败: ", st ? Error(stagingDir + " already exists") : st.error());

  InterruptScope interrupts(fs, stagingDir);
  if (auto started = interrupts.start(); !started) return failWrap("无法接管中断信号: ", started.error());

  if (auto made = fs.createDirs(stagingDir); !made) return failWrap("创建暂存目录失败: ", made.error());
  auto opened = zip::Reader::open(zipPath);
  if (!opened) return failWrap("打开备份包失败: ", opened.error());
  zip::Reader& reader = **opened;

  std::set<std::string> stagedDirs;
  for (const std::string& name : manifest.Dirs) {
    if (auto safe = safeZipPath(name); !safe) return failWrap("manifest 目录条目不安全: ", safe.error());
    interrupts.stopIfInterrupted();
    const std::string dir = mappedPath(stagingDir, name);
    if (auto made = fs.createDirs(dir); !made) return failWrap("创建目录失败 " + name + ": ", made.error());
    noteDirAndParents(stagedDirs, stagingDir, dir);
  }

  for (const FileEntry& f : manifest.Files) {
    if (auto safe = safeZipPath(f.Path); !safe) return failWrap("manifest 文件条目不安全: ", safe.error());
    const zip::Entry* entry = reader.find(f.Path);
    if (!entry || entry->isDirectory()) return fail("备份包中找不到文件: " + f.Path);
    interrupts.stopIfInterrupted();
    const std::string dest = mappedPath(stagingDir, f.Path);
    const std::string parent = path::parent(dest);
    if (auto made = fs.createDirs(parent); !made) return failWrap("创建目录失败: ", made.error());
    noteDirAndParents(stagedDirs, stagingDir, parent);
    if (auto written = extractZipEntry(reader, *entry, dest, fs); !written)
      return failWrap("解压失败 " + f.Path + ": ", written.error());
    println("  √ " + f.Path + " (" + humanSize(f.Size) + ")");
  }

  for (const FileEntry& f : manifest.Files) {
    interrupts.stopIfInterrupted();
    auto digest = sha256File(mappedPath(stagingDir, f.Path), fs);
    if (!digest) return failWrap("复核读取失败 " + f.Path + ": ", digest.error());
    if (f.Size < 0 || digest->bytes != static_cast<uint64_t>(f.Size) || !sameDigest(digest->sha256, f.SHA256))
      return fail("复核不通过 " + f.Path + "（磁盘上的内容与备份不一致）");
  }
  // The files were flushed one by one; their directory entries must be durable too before the
  // old data can go.
  for (const std::string& dir : stagedDirs) {
    if (auto synced = fs.syncDir(dir); !synced) return failWrap("暂存数据写入磁盘失败: ", synced.error());
  }

  interrupts.enterCriticalPhase();
  // Only a set-aside directory this run made is ever removed: one of the same name found in the
  // application directory (a repeated local hour when the clocks go back, another run's failed
  // rollback) may hold the only copy of someone's data.
  bool movedAside = false;
  if (!fs.statPath(dataDir)) {
    if (auto made = fs.createDirs(path::parent(dataDir)); !made)
      return failWrap("创建上级目录失败: ", made.error());
    if (auto placed = fs.renameNoReplace(stagedDataDir, dataDir); !placed)
      return failWrap("还原数据就位失败: ", placed.error());
  } else {
    if (auto moved = fs.renameNoReplace(dataDir, setAsideDir); !moved)
      return failWrap("移开现有数据目录失败: ", moved.error());
    movedAside = true;
    if (auto placed = fs.renameNoReplace(stagedDataDir, dataDir); !placed) {
      if (fs.renameNoReplace(setAsideDir, dataDir))
        return failWrap("还原数据就位失败（已回滚，现有数据未受影响）: ", placed.error());
      return fail("还原数据就位失败: " + placed.error().message() + "（回滚也失败，原数据保留在 " +
                  setAsideDir + "，请手动恢复）");
    }
  }
  // The renames are durable only once the application directory's entries are. Nothing can be
  // undone at this point, and the data is in place either way, so a failure changes nothing.
  (void)fs.syncDir(path::parent(dataDir));

  if (movedAside && !fs.removeTree(setAsideDir))
    println("！提示：旧数据目录 " + setAsideDir + " 删除失败，可稍后手动删除（自动备份中已有其内容）");
  return {};
}
