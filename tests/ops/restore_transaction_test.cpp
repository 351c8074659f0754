// The restore transaction against real archives (made by Python's zipfile) and real files;
// failures are injected only through platform::FileSystem.
#include <gtest/gtest.h>

#include <ctime>

#include "platform/clock.h"
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "archive/scan.h"
#include "concurrency/threads.h"
#include "disk_names.h"
#include "ops/restore_transaction.h"
#include "platform/fs.h"
#include "platform/sha256.h"

using namespace ops;

namespace {
// The real file system, for the calls that take one.
platform::RealFileSystem realFs;
} // namespace

namespace fs = std::filesystem;

namespace {

std::string sha256Hex(const std::string& bytes) {
  platform::Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.hexDigest();
}

void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file (with its content) and directory (with "/" appended) below root.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).generic_string();
    if (e.is_directory())
      out[rel + "/"] = "";
    else
      out[rel] = readFile(e.path());
  }
  return out;
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The system interpreter when there is one: a version manager's shim costs a second per call.
std::string python() {
  return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

struct ZipItem {
  std::string name;    // archive name; one ending in "/" becomes a directory entry
  std::string content; // ignored for a directory entry
};

// Writes the archive with Python's zipfile, so the reader under test meets an independent writer.
void makeZip(const fs::path& zipPath, const std::vector<ZipItem>& items, const fs::path& scratch) {
  std::string cmd = python() + " -c " +
                    shellQuote("import sys, zipfile\n"
                               "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                               "for name, src in zip(sys.argv[2::2], sys.argv[3::2]):\n"
                               "    data = b'' if name.endswith('/') else open(src, 'rb').read()\n"
                               "    z.writestr(name, data)\n"
                               "z.close()\n") +
                    " " + shellQuote(zipPath.string());
  int i = 0;
  for (const ZipItem& item : items) {
    const fs::path src = scratch / ("item" + std::to_string(i++));
    writeFile(src, item.content);
    cmd += " " + shellQuote(item.name) + " " + shellQuote(src.string());
  }
  ASSERT_EQ(std::system((cmd + " 2>/dev/null").c_str()), 0) << cmd;
}

// A file system that fails, or does something extra, at exactly the step a test names.
class FaultyFs : public platform::RealFileSystem {
public:
  int renames = 0;
  std::vector<platform::RenamePatience> patiences;
  std::atomic<int> writeOpens{0};  // the extraction opens files from several threads
  std::atomic<int> readOpens{0};   // the re-check opens files from several threads
  int failRename = 0;              // 1-based number of the rename to fail; 0 = none
  int failRenameToo = 0;           // a second one
  std::string failWriteOpenOf;     // the end of the path of a file whose opening for writing fails
  std::string failReadOpenOf;      // the end of the path of a file whose opening for reading fails
  std::string failStatAtOnce;      // a name whose next status query through its folder's handle fails
  std::string failRemovalOfPrefix; // base-name prefix of a tree whose removal fails
  std::function<void(const std::string& from, const std::string& to)> onRename;
  std::function<void(const std::string& path)> onRemoveTree;
  // Runs right after a file of the old data was opened to be checked and removed.
  std::function<void(const std::string& path)> onOpenForRemoval;
  std::string failRemoveDirOfPrefix; // base-name prefix of a folder whose removal fails
  std::string failRemoveOpenedOf;    // the end of the path of a checked file whose removal fails
  std::string failSyncOf;            // a directory whose flush fails
  std::string failSyncOfPrefix;      // ... or the base-name prefix of one
  std::string failFileSyncOf;        // the end of the path of a file whose flush fails
  bool noVolumeFlush = false;        // no flush of the whole file system, as on Windows
  bool failVolumeFlush = false;      // the flush of the whole file system fails
  std::atomic<int> fileSyncs{0};

  Result<platform::FileInfo> statAt(const platform::Dir& d, const std::string& name) override {
    if (!failStatAtOnce.empty() && name == failStatAtOnce) {
      failStatAtOnce.clear();
      return fail("injected status failure");
    }
    return platform::RealFileSystem::statAt(d, name);
  }
  Result<platform::File> openVolumeFlush(const std::string& dir) override {
    if (noVolumeFlush) return fail("no volume flush here");
    return platform::RealFileSystem::openVolumeFlush(dir);
  }
  Status syncVolume(platform::File& handle) override {
    if (failVolumeFlush) return fail("injected volume flush failure");
    return platform::RealFileSystem::syncVolume(handle);
  }

  Status syncDir(const std::string& p) override {
    if (!failSyncOf.empty() && p == failSyncOf) return fail("injected flush failure");
    if (!failSyncOfPrefix.empty() && fs::path(p).filename().string().starts_with(failSyncOfPrefix))
      return fail("injected flush failure");
    return platform::RealFileSystem::syncDir(p);
  }
  Status syncDirAt(const platform::Dir& d) override {
    if (!failSyncOf.empty() && d.path() == failSyncOf) return fail("injected flush failure");
    if (!failSyncOfPrefix.empty() && fs::path(d.path()).filename().string().starts_with(failSyncOfPrefix))
      return fail("injected flush failure");
    return platform::RealFileSystem::syncDirAt(d);
  }
  // Called from the flush workers: which file it is comes from the descriptor.
  Status syncFile(platform::File& f) override {
    const std::string p = fs::read_symlink("/proc/self/fd/" + std::to_string(f.nativeHandle())).string();
    ++fileSyncs;
    if (!failFileSyncOf.empty() && p.ends_with(failFileSyncOf)) return fail("injected file flush failure");
    return platform::RealFileSystem::syncFile(f);
  }

  Status renameNoReplace(const std::string& from, const std::string& to,
                         platform::RenamePatience patience) override {
    ++renames;
    patiences.push_back(patience);
    if (onRename) onRename(from, to);
    if (renames == failRename || renames == failRenameToo) return fail("injected rename failure");
    return platform::RealFileSystem::renameNoReplace(from, to, patience);
  }
  Status removeTree(const std::string& p) override {
    if (onRemoveTree) onRemoveTree(p);
    if (!failRemovalOfPrefix.empty() && fs::path(p).filename().string().starts_with(failRemovalOfPrefix))
      return fail("injected removal failure");
    return platform::RealFileSystem::removeTree(p);
  }
  Result<platform::File> openForRemovalAt(const platform::Dir& d, const std::string& name) override {
    auto r = platform::RealFileSystem::openForRemovalAt(d, name);
    if (r && onOpenForRemoval) onOpenForRemoval(at(d, name));
    return r;
  }
  Status removeOpenedAt(const platform::Dir& d, const std::string& name, platform::File& f) override {
    if (!failRemoveOpenedOf.empty() && at(d, name).ends_with(failRemoveOpenedOf))
      return fail("injected removal failure");
    return platform::RealFileSystem::removeOpenedAt(d, name, f);
  }
  Status removeDir(const std::string& p) override {
    if (!failRemoveDirOfPrefix.empty() && fs::path(p).filename().string().starts_with(failRemoveDirOfPrefix))
      return fail("injected removal failure");
    return platform::RealFileSystem::removeDir(p);
  }
  Status removeDirAt(const platform::Dir& d, const std::string& name) override {
    if (!failRemoveDirOfPrefix.empty() && name.starts_with(failRemoveDirOfPrefix))
      return fail("injected removal failure");
    return platform::RealFileSystem::removeDirAt(d, name);
  }
  Result<platform::File> openReadAt(const platform::Dir& d, const std::string& name) override {
    ++readOpens;
    if (!failReadOpenOf.empty() && at(d, name).ends_with(failReadOpenOf))
      return fail("injected open failure");
    return platform::RealFileSystem::openReadAt(d, name);
  }
  Result<platform::File> createFileAt(const platform::Dir& d, const std::string& name) override {
    ++writeOpens;
    if (!failWriteOpenOf.empty() && at(d, name).ends_with(failWriteOpenOf))
      return fail("injected open failure");
    return platform::RealFileSystem::createFileAt(d, name);
  }

  // Runs after each read of a file opened for its check and removal, with the file's path.
  std::function<void(const std::string& path)> onReadForRemoval;
  Result<size_t> read(platform::File& f, void* buf, size_t n) override {
    auto r = platform::RealFileSystem::read(f, buf, n);
    if (onReadForRemoval)
      onReadForRemoval(fs::read_symlink("/proc/self/fd/" + std::to_string(f.nativeHandle())).string());
    return r;
  }

  // Swaps a path element for a link between two calls: `onOpenDirAt` runs before a folder is
  // opened through its parent's handle, `onListDirAt` after a folder was listed.
  std::function<void(const std::string& path)> onOpenDirAt;
  std::function<void(const std::string& path)> onListDirAt;
  Result<platform::Dir> openDirAt(const platform::Dir& d, const std::string& name) override {
    if (onOpenDirAt) onOpenDirAt(at(d, name));
    return platform::RealFileSystem::openDirAt(d, name);
  }
  Result<std::vector<platform::DirEntry>> listDirAt(const platform::Dir& d) override {
    auto r = platform::RealFileSystem::listDirAt(d);
    if (onListDirAt) onListDirAt(d.path());
    return r;
  }
  // Replaces the folder at `p` with a link to `target`, keeping its contents aside.
  static void swapForLink(const fs::path& p, const fs::path& target) {
    fs::rename(p, p.string() + ".moved");
    fs::create_directory_symlink(target, p);
  }

private:
  static std::string at(const platform::Dir& d, const std::string& name) { return d.path() + "/" + name; }
};

// The events of a restore, one line each; the watcher thread reports too.
class RecordingReporter : public RestoreReporter {
public:
  void fileExtracted(const std::string& name, int64_t size) override {
    add("extracted " + name + " " + std::to_string(size));
  }
  void interruptBeforeSwap() override { add("interrupt before the swap"); }
  void interruptDuringSwap() override { add("interrupt during the swap"); }
  void interruptDuringRemoval(const std::string& dir) override {
    add("interrupt during the removal " + fs::path(dir).filename().string());
  }
  void logFolderKept() override { add("log folder kept"); }
  std::string events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Waits until `event` has been reported `times` times; false after a minute without.
  bool waitFor(const std::string& event, size_t times) {
    std::unique_lock<std::mutex> lock(mu_);
    return added_.wait_for(lock, std::chrono::minutes(1), [&] { return count(event) >= times; });
  }

private:
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_ += e + "\n";
    added_.notify_all();
  }
  size_t count(const std::string& event) const {
    size_t n = 0;
    for (size_t at = events_.find(event + "\n"); at != std::string::npos;
         at = events_.find(event + "\n", at + 1))
      ++n;
    return n;
  }
  std::mutex mu_;
  std::condition_variable added_;
  std::string events_;
};

class RestoreTransaction : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kuv-restore-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    appDir_ = root_ / "app";
    dataDir_ = appDir_ / "data";
    zip_ = root_ / "backup.zip";
    scratch_ = root_ / "scratch";
    fs::create_directories(scratch_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The old data: a file the archive lacks, one it changes, and the log folder backups leave out.
  void makeOldData() {
    writeFile(dataDir_ / "kuv.db", "old database");
    writeFile(dataDir_ / "only-old.txt", "gone after a restore");
    writeFile(dataDir_ / kLogFolder / "app.log", "old log");
    writeFile(dataDir_ / "sub" / "b.bin", "old b");
  }

  // The archive of the standard case and its manifest (digests computed here).
  void makeBackup(std::vector<ZipItem> extra = {}) {
    files_ = {{"data/kuv.db", "new database"},
              {"data/sub/b.bin", std::string(100000, 'b')},
              {"data/中文/记录.txt", "你好"}};
    std::vector<ZipItem> items = files_;
    items.insert(items.end(), extra.begin(), extra.end());
    makeZip(zip_, items, scratch_);
    manifest_ = archive::Manifest{};
    manifest_.Version = 1;
    manifest_.Tool = "kuv-backup";
    for (const ZipItem& f : files_)
      manifest_.Files.push_back({f.name, static_cast<int64_t>(f.content.size()), sha256Hex(f.content)});
    manifest_.Dirs = {"data/sub", "data/中文", "data/empty/nested"};
  }

  std::map<std::string, std::string> archiveTree() const {
    return {{"kuv.db", "new database"},
            {"sub/", ""},
            {"sub/b.bin", std::string(100000, 'b')},
            {"中文/", ""},
            {"中文/记录.txt", "你好"},
            {"empty/", ""},
            {"empty/nested/", ""}};
  }

  // What the restore leaves when there was old data: the archive, and the old log folder.
  std::map<std::string, std::string> archiveTreeWithOldLog() const {
    auto t = archiveTree();
    t["log/"] = "";
    t["log/app.log"] = "old log";
    return t;
  }

  // What a safety backup of the data directory holds: every file the scan takes, hashed.
  static HeldData heldNow(const fs::path& dataDir) {
    HeldData held;
    auto scan = archive::scanDataDir(dataDir.string(), realFs);
    EXPECT_TRUE(scan) << scan.error().message();
    if (!scan) return held;
    for (const std::string& rel : scan->files) {
      const std::string bytes = readFile(dataDir / rel);
      held[rel] = HeldFile{static_cast<int64_t>(bytes.size()), sha256Hex(bytes)};
    }
    return held;
  }

  // The transaction's result as a Status (the common question), the whole result kept in last_.
  // What the safety backup holds is taken first (heldNow, unless noSafetyBackup_); `beforeSwap`
  // (optional) runs where the command checks for the host application, then lastCheck_ answers.
  Status restore(platform::FileSystem& fsys, RestoreReporter& reporter,
                 const std::function<void()>& beforeSwap = {}) {
    auto opened = zip::Reader::open(zip_.string(), realFs);
    if (!opened) return fail(opened.error());
    RestoreRequest req;
    req.archive = opened->get();
    req.manifest = &manifest_;
    req.dataDir = dataDir_.string();
    req.appDir = appDir_.string();
    req.dataDirExists = fs::exists(dataDir_);
    HeldData held;
    if (req.dataDirExists && !noSafetyBackup_) held = heldNow(dataDir_);
    req.held = &held;
    req.lastCheck = [&]() -> std::optional<Refusal> {
      if (beforeSwap) beforeSwap();
      return lastCheck_;
    };
    last_ = applyRestore(req, fsys, reporter);
    if (last_.replaced()) return {};
    return fail(last_.error);
  }
  std::optional<Refusal> lastCheck_;
  bool noSafetyBackup_ = false;

  // What the last restore made of the old data, when it was this outcome.
  template <class Outcome> const Outcome* oldDataAs() const {
    return last_.oldData ? std::get_if<Outcome>(&*last_.oldData) : nullptr;
  }
  // The folder that holds what is left of the old data, "" when nothing is.
  std::string oldDataFolder() const {
    if (auto* k = oldDataAs<olddata::Kept>()) return k->folder;
    if (auto* h = oldDataAs<olddata::HalfRemoved>()) return h->folder;
    if (auto* w = oldDataAs<olddata::KeptWhole>()) return w->folder;
    return "";
  }
  // The files of the old data the last restore named as left.
  std::vector<KeptFile> keptFiles() const {
    if (auto* k = oldDataAs<olddata::Kept>()) return k->files;
    if (auto* h = oldDataAs<olddata::HalfRemoved>()) return h->matched;
    return {};
  }

  // The kept files of the last restore as "why path" lines, path with "/".
  std::vector<std::string> keptLines() const {
    std::vector<std::string> out;
    for (const KeptFile& k : keptFiles()) {
      const char* why = k.why == KeptFile::Why::NotHeld     ? "not held"
                        : k.why == KeptFile::Why::Differs   ? "differs"
                        : k.why == KeptFile::Why::Unchecked ? "unchecked"
                        : k.why == KeptFile::Why::Matched   ? "matched"
                        : k.why == KeptFile::Why::Appeared  ? "appeared"
                                                            : "log folder";
      out.push_back(std::string(why) + " " + fs::path(k.relPath).generic_string());
    }
    return out;
  }
  std::string nameStartingWith(const std::string& prefix) const {
    for (const std::string& n : namesIn(appDir_))
      if (n.starts_with(prefix)) return n;
    return {};
  }

  // The same, with what it reported as one line per event.
  Status restoreCapturing(platform::FileSystem& fsys, std::string& out) {
    RecordingReporter reporter;
    Status r = restore(fsys, reporter);
    out = reporter.events();
    return r;
  }

  std::string setAsideName() const {
    for (const std::string& n : namesIn(appDir_))
      if (n.starts_with("data.replaced-")) return n;
    return {};
  }

  fs::path root_, appDir_, dataDir_, zip_, scratch_;
  RestoreResult last_;
  std::vector<ZipItem> files_;
  archive::Manifest manifest_;
};

TEST_F(RestoreTransaction, ReplacesTheDataDirectoryWithExactlyTheArchiveContent) {
  makeOldData();
  makeBackup({{"data/not-in-manifest.txt", "never extracted"}});
  FaultyFs fsys;
  std::string out;
  ASSERT_TRUE(restoreCapturing(fsys, out)) << out;

  EXPECT_EQ(snapshot(dataDir_), archiveTreeWithOldLog());
  // Neither the staging nor the set-aside directory remains.
  EXPECT_EQ(namesIn(appDir_), std::vector<std::string>{"data"});
  EXPECT_EQ(out, "extracted data/kuv.db 12\nextracted data/sub/b.bin 100000\nextracted data/中文/记录.txt 6\n"
                 "log folder kept\n");
}

// One flush of the whole file system where there is one; every file by itself where there is
// none, or where that flush failed.
TEST_F(RestoreTransaction, EveryExtractedFileIsMadeDurableOneWayOrTheOther) {
  struct Case {
    const char* name;
    bool noVolumeFlush, failVolumeFlush;
    int fileSyncs;
  };
  for (const Case c : {Case{"the file system flushed at once", false, false, 0},
                       Case{"no flush of the whole file system", true, false, 3},
                       Case{"the file system's flush failed", false, true, 3}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(appDir_);
    makeOldData();
    makeBackup();
    FaultyFs fsys;
    fsys.noVolumeFlush = c.noVolumeFlush;
    fsys.failVolumeFlush = c.failVolumeFlush;
    std::string out;
    ASSERT_TRUE(restoreCapturing(fsys, out)) << out;
    EXPECT_EQ(snapshot(dataDir_), archiveTreeWithOldLog());
    EXPECT_EQ(fsys.fileSyncs.load(), c.fileSyncs);
  }
}

TEST_F(RestoreTransaction, CreatesAMissingDataDirectoryAndItsParents) {
  appDir_ = root_ / "new" / "app";
  dataDir_ = appDir_ / "data";
  makeBackup();
  FaultyFs fsys;
  std::string out;
  ASSERT_TRUE(restoreCapturing(fsys, out)) << out;
  EXPECT_EQ(snapshot(dataDir_), archiveTree());
  EXPECT_EQ(namesIn(appDir_), std::vector<std::string>{"data"});
  EXPECT_EQ(fsys.renames, 1); // no set-aside step
}

// Each injected failure leaves the data directory as it was, file by file, or (when even the
// rollback fails) the old data whole in the set-aside directory the message names.
TEST_F(RestoreTransaction, FailuresLeaveTheOldDataWhole) {
  struct Case {
    const char* name;
    std::function<void(FaultyFs&)> inject;
    std::string wantError; // "{setAside}" stands for the set-aside directory's path
    RestoreOutcome outcome;
  };
  const Case cases[] = {
      {"moving the data aside fails", [](FaultyFs& f) { f.failRename = 1; },
       "移开现有数据目录失败: injected rename failure", RestoreOutcome::Untouched},
      {"placing fails, rollback succeeds", [](FaultyFs& f) { f.failRename = 2; },
       "还原数据就位失败（已回滚，现有数据未受影响）: injected rename failure", RestoreOutcome::RolledBack},
      {"placing and rollback fail",
       [](FaultyFs& f) {
         f.failRename = 2;
         f.failRenameToo = 3;
       },
       "还原数据就位失败: injected rename failure（回滚也失败，原数据保留在 {setAside}，请手动恢复）",
       RestoreOutcome::RollbackFailed},
      {"extraction fails half-way", [](FaultyFs& f) { f.failWriteOpenOf = "/sub/b.bin"; },
       "解压失败 data/sub/b.bin: injected open failure", RestoreOutcome::Untouched},
      // Without the flush of each extracted file, the re-check would read the page cache and
      // the old data would go before the new data is on disk.
      {"an extracted file cannot be flushed (no flush of the whole file system)",
       [](FaultyFs& f) {
         f.noVolumeFlush = true;
         f.failFileSyncOf = "/sub/b.bin";
       },
       "解压失败 data/sub/b.bin: injected file flush failure", RestoreOutcome::Untouched},
      // The flush of the whole file system failed: each file's own flush finds which one.
      {"the file system's flush fails, and so does one file's",
       [](FaultyFs& f) {
         f.failVolumeFlush = true;
         f.failFileSyncOf = "/sub/b.bin";
       },
       "暂存数据写入磁盘失败: injected file flush failure", RestoreOutcome::Untouched},
      {"the re-check cannot read a file", [](FaultyFs& f) { f.failReadOpenOf = "/记录.txt"; },
       "复核读取失败 data/中文/记录.txt: injected open failure", RestoreOutcome::Untouched},
      {"a staged directory cannot be flushed (no flush of the whole file system)",
       [](FaultyFs& f) {
         f.noVolumeFlush = true;
         f.failSyncOfPrefix = ".kuvbr-stage-";
       },
       "暂存数据写入磁盘失败: injected flush failure", RestoreOutcome::Untouched},
      {"the file system's flush fails, and so does a staged directory's",
       [](FaultyFs& f) {
         f.failVolumeFlush = true;
         f.failSyncOfPrefix = ".kuvbr-stage-";
       },
       "暂存数据写入磁盘失败: injected flush failure", RestoreOutcome::Untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(appDir_);
    makeOldData();
    makeBackup();
    const auto before = snapshot(dataDir_);
    FaultyFs fsys;
    c.inject(fsys);
    std::string out;
    Status r = restoreCapturing(fsys, out);
    ASSERT_FALSE(r);

    std::string want = c.wantError;
    const std::string setAside = setAsideName();
    if (auto at = want.find("{setAside}"); at != std::string::npos)
      want.replace(at, 10, (appDir_ / setAside).string());
    EXPECT_EQ(r.error().message(), want);
    EXPECT_EQ(last_.outcome, c.outcome);
    // Moving the old data back is the last line of defence: it waits longest for a handle.
    if (c.outcome != RestoreOutcome::Untouched)
      EXPECT_EQ(fsys.patiences.back(), platform::RenamePatience::Long);
    if (c.outcome == RestoreOutcome::RollbackFailed) {
      EXPECT_EQ(last_.oldDataSetAside, (appDir_ / setAside).string());
      EXPECT_FALSE(fs::exists(dataDir_));
      ASSERT_FALSE(setAside.empty());
      EXPECT_EQ(snapshot(appDir_ / setAside), before);
      EXPECT_EQ(namesIn(appDir_), std::vector<std::string>{setAside}); // staging removed
    } else {
      EXPECT_EQ(snapshot(dataDir_), before);
      EXPECT_EQ(namesIn(appDir_), std::vector<std::string>{"data"});
    }
  }
}

TEST_F(RestoreTransaction, PlacingFailureWithoutDataDirectoryLeavesItAbsent) {
  makeBackup();
  FaultyFs fsys;
  fsys.failRename = 1;
  std::string out;
  Status r = restoreCapturing(fsys, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "还原数据就位失败: injected rename failure");
  EXPECT_FALSE(fs::exists(dataDir_));
  EXPECT_TRUE(namesIn(appDir_).empty());
}

// A staging directory that already exists belongs to someone else: it is neither used nor removed.
TEST_F(RestoreTransaction, ExistingStagingDirectoryIsLeftAlone) {
  makeOldData();
  makeBackup();
  const auto before = snapshot(dataDir_);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::vector<fs::path> others;
  for (int64_t t = now; t <= now + 3; ++t) {
    others.push_back(appDir_ / (".kuvbr-stage-" + formatStamp(platform::toLocalTime(t))));
    writeFile(others.back() / "data" / "theirs.txt", "another run");
  }
  FaultyFs fsys;
  std::string out;
  Status r = restoreCapturing(fsys, out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("创建暂存目录失败: ")) << r.error().message();
  EXPECT_EQ(snapshot(dataDir_), before);
  for (const fs::path& other : others) EXPECT_TRUE(fs::exists(other / "data" / "theirs.txt")) << other;
}

// With no data directory nothing is set aside, so a directory that bears this run's set-aside
// name (another run's failed rollback, a repeated hour) is someone's old data and stays.
TEST_F(RestoreTransaction, ForeignSetAsideDirectoryIsLeftAlone) {
  makeBackup();
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::vector<fs::path> others;
  for (int64_t t = now; t <= now + 3; ++t) {
    others.push_back(appDir_ / ("data.replaced-" + formatStamp(platform::toLocalTime(t))));
    writeFile(others.back() / "kuv.db", "the only copy");
  }
  FaultyFs fsys;
  std::string out;
  ASSERT_TRUE(restoreCapturing(fsys, out)) << out;
  EXPECT_EQ(snapshot(dataDir_), archiveTree());
  for (const fs::path& other : others) EXPECT_EQ(readFile(other / "kuv.db"), "the only copy") << other;
}

// Every file of the old data was checked and deleted, but a folder could not be removed: what is
// left bears the name of a removal, never that of the whole old data.
TEST_F(RestoreTransaction, FailedRemovalOfTheOldDataIsANoticeNotAFailure) {
  makeOldData();
  makeBackup();
  FaultyFs fsys;
  fsys.failRemoveDirOfPrefix = "data.removing-";
  std::string out;
  ASSERT_TRUE(restoreCapturing(fsys, out)) << out;
  EXPECT_EQ(snapshot(dataDir_), archiveTreeWithOldLog());
  EXPECT_EQ(setAsideName(), "");
  const std::string removing = nameStartingWith("data.removing-");
  ASSERT_NE(removing, "");
  const auto* half = oldDataAs<olddata::HalfRemoved>();
  ASSERT_TRUE(half);
  EXPECT_EQ(half->folder, (appDir_ / removing).string());
  EXPECT_TRUE(snapshot(appDir_ / removing).empty());
  EXPECT_TRUE(half->folderError);
  EXPECT_TRUE(half->matched.empty());
}

// Bytes decide: a file of the old data goes only when its bytes, read right before its deletion,
// are those the safety backup holds. What was changed after the backup read it (here while the
// archive was being extracted), whatever its size, times or identity say, stays; everything
// else goes, and what stays is under a name of its own.
TEST_F(RestoreTransaction, OldDataIsDeletedOnlyWhereItsBytesAreHeld) {
  const std::string big(200 * 1024, 'x'); // read in more than one chunk
  // Rewrites a file in place with the same size, then sets its time back, as copy tools do.
  auto sameSizeRewrite = [](const fs::path& f, size_t at) {
    const auto when = fs::last_write_time(f);
    std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(static_cast<std::streamoff>(at));
    io.put('Z');
    io.close();
    fs::last_write_time(f, when);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& data)> change;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"nothing changed", [](const fs::path&) {}, {}},
      {"a line appended",
       [](const fs::path& d) { std::ofstream(d / "kuv.db", std::ios::app) << "+1"; },
       {"differs kuv.db"}},
      {"a small file rewritten with its size and time kept",
       [&](const fs::path& d) { sameSizeRewrite(d / "sub" / "b.bin", 1); },
       {"differs sub/b.bin"}},
      {"a large file rewritten with its size and time kept",
       [&](const fs::path& d) { sameSizeRewrite(d / "big.bin", big.size() - 1); },
       {"differs big.bin"}},
      {"a file deleted and made anew with its size and time",
       [](const fs::path& d) {
         const auto when = fs::last_write_time(d / "sub" / "b.bin");
         fs::remove(d / "sub" / "b.bin");
         writeFile(d / "sub" / "b.bin", "new b");
         fs::last_write_time(d / "sub" / "b.bin", when);
       },
       {"differs sub/b.bin"}},
      {"a file added and an empty folder made",
       [](const fs::path& d) {
         writeFile(d / "sub" / "new.txt", "new");
         fs::create_directories(d / "fresh");
       },
       {"not held sub/new.txt"}},
      {"a file removed", [](const fs::path& d) { fs::remove(d / "only-old.txt"); }, {}},
      // A user's file that happens to bear the database's scratch name is in no backup.
      {"a scratch name deep in the tree", [](const fs::path&) {}, {"not held attachments/kuv.db.2024.tmp"}},
      {"a link and a dangling link",
       [](const fs::path& d) {
         fs::create_symlink(d / "kuv.db", d / "sub" / "link");
         fs::create_symlink(d / "gone", d / "dangling");
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(appDir_);
    makeOldData();
    writeFile(dataDir_ / "big.bin", big);
    if (c.kept.size() == 1 && c.kept[0].ends_with(".tmp"))
      writeFile(dataDir_ / "attachments" / "kuv.db.2024.tmp", "a user's file");
    makeBackup();
    FaultyFs fsys;
    RecordingReporter reporter;
    std::map<std::string, std::string> changed;
    ASSERT_TRUE(restore(fsys, reporter, [&] {
      c.change(dataDir_);
      changed = snapshot(dataDir_);
    }));
    EXPECT_EQ(snapshot(dataDir_), archiveTreeWithOldLog());
    EXPECT_EQ(keptLines(), c.kept);
    EXPECT_EQ(setAsideName(), "");
    EXPECT_EQ(nameStartingWith("data.removing-"), "");
    const std::string kept = nameStartingWith("data.kept-");
    if (c.kept.empty()) {
      EXPECT_EQ(kept, "");
      EXPECT_TRUE(oldDataAs<olddata::Removed>());
      continue;
    }
    ASSERT_NE(kept, "");
    EXPECT_TRUE(oldDataAs<olddata::Kept>());
    EXPECT_EQ(oldDataFolder(), (appDir_ / kept).string());
    // The kept folder holds exactly the kept files, with the bytes they had.
    std::map<std::string, std::string> want;
    for (const std::string& line : c.kept) {
      const std::string rel = line.substr(line.rfind(' ') + 1);
      want[rel] = changed[rel];
      for (fs::path up = fs::path(rel).parent_path(); !up.empty(); up = up.parent_path())
        want[up.generic_string() + "/"] = "";
    }
    EXPECT_EQ(snapshot(appDir_ / kept), want);
  }
}

// Another program acts on a file of the old data right after the removal opened it to check it:
// it appends to it (holding it open), or puts another file under its name. Either stays.
TEST_F(RestoreTransaction, AChangeDuringTheRemovalKeepsTheFile) {
  const fs::path target = fs::path("sub") / "b.bin";
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> act;
    std::string kept, bytes;
  };
  const Case cases[] = {
      {"appended to", [](const std::string& p) { std::ofstream(p, std::ios::app) << " appended"; },
       "differs sub/b.bin", "old b appended"},
      {"replaced under its name",
       [](const std::string& p) {
         writeFile(p + ".new", "other");
         fs::rename(p + ".new", p);
       },
       "unchecked sub/b.bin", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(appDir_);
    makeOldData();
    makeBackup();
    FaultyFs fsys;
    fsys.onOpenForRemoval = [&](const std::string& p) {
      if (p.ends_with(target.string())) c.act(p);
    };
    std::string out;
    ASSERT_TRUE(restoreCapturing(fsys, out)) << out;
    EXPECT_EQ(keptLines(), std::vector<std::string>{c.kept});
    const std::string kept = nameStartingWith("data.kept-");
    ASSERT_NE(kept, "");
    EXPECT_EQ(readFile(appDir_ / kept / target), c.bytes);
  }
}

// Where no safety backup was made (the data directory held nothing to back up), nothing is held:
// a file found there stays, while folders and links go.
TEST_F(RestoreTransaction, WithoutASafetyBackupEveryFileFoundStays) {
  fs::create_directories(dataDir_ / "empty");
  makeBackup();
  noSafetyBackup_ = true;
  FaultyFs fsys;
  RecordingReporter reporter;
  ASSERT_TRUE(restore(fsys, reporter, [&] { writeFile(dataDir_ / "kuv.db", "written meanwhile"); }));
  EXPECT_EQ(keptLines(), std::vector<std::string>{"not held kuv.db"});
  const std::string kept = nameStartingWith("data.kept-");
  ASSERT_NE(kept, "");
  EXPECT_EQ(snapshot(appDir_ / kept), (std::map<std::string, std::string>{{"kuv.db", "written meanwhile"}}));
}

// A file whose bytes matched but that cannot be removed through the handle that read it stays,
// named as what it is: held by the backup. The folder keeps the name of a removal, since it
// holds nothing the backup lacks.
TEST_F(RestoreTransaction, AFileThatCannotBeRemovedIsKeptAndNamed) {
  makeOldData();
  makeBackup();
  FaultyFs fsys;
  fsys.failRemoveOpenedOf = "only-old.txt";
  std::string out;
  ASSERT_TRUE(restoreCapturing(fsys, out)) << out;
  EXPECT_EQ(keptLines(), std::vector<std::string>{"matched only-old.txt"});
  const auto* half = oldDataAs<olddata::HalfRemoved>();
  ASSERT_TRUE(half);
  ASSERT_EQ(half->matched.size(), 1u);
  EXPECT_EQ(half->matched[0].error.message(), "injected removal failure");
  EXPECT_EQ(nameStartingWith("data.kept-"), "");
  EXPECT_EQ(readFile(appDir_ / nameStartingWith("data.removing-") / "only-old.txt"), "gone after a restore");
}

// Another program of the same user changes the tool's own folders between two of its calls: a
// link planted where a staged file goes, a staged or old-data folder swapped for a link to a
// folder of the user's. Nothing outside the tool's folders is written or deleted.
class RacingRestore : public RestoreTransaction {
protected:
  void SetUp() override {
    RestoreTransaction::SetUp();
    outside_ = root_ / "users-own";
    // The user's own copy, with the very names and bytes of the data: a check by bytes alone
    // would take them for the old data.
    writeFile(outside_ / "kuv.db", "old database");
    writeFile(outside_ / "b.bin", "old b");
    writeFile(outside_ / "only-copy.txt", "in no backup");
    before_ = snapshot(outside_);
  }
  std::string stagingName() const {
    for (const std::string& n : namesIn(appDir_))
      if (n.starts_with(std::string(kStagingPrefix))) return n;
    return {};
  }
  void expectOutsideUntouched() { EXPECT_EQ(snapshot(outside_), before_); }
  fs::path outside_;
  std::map<std::string, std::string> before_;
};

TEST_F(RacingRestore, ALinkPlantedInStagingIsRefusedNotWrittenThrough) {
  makeOldData();
  makeBackup();
  const auto old = snapshot(dataDir_);
  FaultyFs fsys;
  // The staged data folder is made and about to be used: a link waits where a file goes.
  fsys.onOpenDirAt = [&](const std::string& p) {
    if (!p.ends_with("/" + std::string(kArchiveDataFolder)) || fs::exists(fs::symlink_status(p + "/kuv.db")))
      return;
    fs::create_symlink(outside_ / "only-copy.txt", p + "/kuv.db");
  };
  std::string out;
  Status r = restoreCapturing(fsys, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(last_.outcome, RestoreOutcome::Untouched);
  EXPECT_NE(r.error().message().find("解压失败 data/kuv.db：暂存目录中这个名字已被占用"), std::string::npos)
      << r.error().message();
  expectOutsideUntouched();
  EXPECT_EQ(snapshot(dataDir_), old);
  EXPECT_EQ(stagingName(), ""); // the clean-up removed the link's name and nothing behind it
}

// A staged folder swapped for a link to the user's folder before the clean-up of a failed
// restore, or while the clean-up walks: the link goes, what it points to stays.
TEST_F(RacingRestore, TheCleanUpOfStagingNeverFollowsASwappedFolder) {
  struct Case {
    const char* name;
    std::function<void(FaultyFs&, const std::function<void(const std::string&)>&)> hook;
  };
  const Case cases[] = {
      {"before the clean-up",
       [](FaultyFs& f, const std::function<void(const std::string&)>& swap) {
         f.onRemoveTree = [swap](const std::string& p) { swap(p + "/" + std::string(kArchiveDataFolder)); };
       }},
      {"during the clean-up's walk",
       [](FaultyFs& f, const std::function<void(const std::string&)>& swap) {
         f.onListDirAt = [swap](const std::string& p) {
           if (p.ends_with("/" + std::string(kArchiveDataFolder))) swap(p);
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(appDir_);
    makeOldData();
    makeBackup();
    const auto old = snapshot(dataDir_);
    FaultyFs fsys;
    fsys.failReadOpenOf = "/记录.txt"; // the re-check fails: the staged data is removed
    bool swapped = false;
    c.hook(fsys, [&](const std::string& stagedData) {
      if (swapped || !fs::is_directory(fs::symlink_status(stagedData + "/sub"))) return;
      swapped = true;
      FaultyFs::swapForLink(stagedData + "/sub", outside_);
    });
    RecordingReporter reporter;
    ASSERT_FALSE(restore(fsys, reporter));
    EXPECT_TRUE(swapped);
    expectOutsideUntouched();
    EXPECT_EQ(snapshot(dataDir_), old);
    EXPECT_EQ(stagingName(), "");
  }
}

// A staged folder swapped for a link after the re-check read it through the handle kept from the
// extraction: the swap renames by path and would take the link (or the user's folder it names)
// in as the restored data.
TEST_F(RacingRestore, AStagedFolderSwappedAfterTheRecheckIsRefusedBeforeTheSwap) {
  const char* folders[] = {"data/sub", "data", ""}; // "": the staging folder itself
  for (const char* folder : folders) {
    SCOPED_TRACE(folder);
    fs::remove_all(appDir_);
    makeOldData();
    makeBackup();
    const auto old = snapshot(dataDir_);
    FaultyFs fsys;
    RecordingReporter reporter;
    fs::path swapped;
    Status r = restore(fsys, reporter, [&] {
      swapped = *folder ? appDir_ / stagingName() / folder : appDir_ / stagingName();
      FaultyFs::swapForLink(swapped, outside_);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(last_.outcome, RestoreOutcome::Untouched);
    EXPECT_EQ(r.error().message(),
              "复核不通过：暂存的文件夹 " + swapped.string() + " 已被替换（不再是解压时的那个文件夹）");
    expectOutsideUntouched();
    EXPECT_EQ(snapshot(dataDir_), old);
    for (const std::string& n : namesIn(appDir_)) EXPECT_FALSE(fs::is_symlink(appDir_ / n)) << n;
  }
}

// The check that every staged folder is still in place cannot read one: nothing is swapped in.
TEST_F(RacingRestore, AStagedFolderWhoseStatusCannotBeReadBeforeTheSwapIsRefused) {
  makeOldData();
  makeBackup();
  const auto old = snapshot(dataDir_);
  FaultyFs fsys;
  RecordingReporter reporter;
  Status r = restore(fsys, reporter, [&] { fsys.failStatAtOnce = "sub"; });
  ASSERT_FALSE(r);
  EXPECT_EQ(last_.outcome, RestoreOutcome::Untouched);
  EXPECT_EQ(r.error().message(), "复核读取失败: injected status failure");
  EXPECT_EQ(snapshot(dataDir_), old);
  EXPECT_EQ(namesIn(appDir_), std::vector<std::string>{"data"});
}

// The old data's sub-folder swapped for a link to the user's own copy, whose files have the bytes
// the backup holds: before the removal opens the folder, or after it was listed.
TEST_F(RacingRestore, TheRemovalOfTheOldDataNeverFollowsASwappedFolder) {
  const char* whens[] = {"before it is listed", "after it was listed"};
  for (const char* when : whens) {
    SCOPED_TRACE(when);
    fs::remove_all(appDir_);
    makeOldData();
    makeBackup();
    FaultyFs fsys;
    bool swapped = false;
    const bool early = std::string(when) == whens[0];
    fsys.onListDirAt = [&](const std::string& p) {
      const fs::path listed(p);
      if (swapped || !listed.parent_path().filename().string().starts_with(std::string(kRemovingPrefix)) &&
                         !listed.filename().string().starts_with(std::string(kRemovingPrefix)))
        return;
      const bool isTop = listed.filename().string().starts_with(std::string(kRemovingPrefix));
      if (early != isTop) return; // early: right after the top was listed; late: after sub was
      const fs::path sub = early ? listed / "sub" : listed;
      if (!fs::is_directory(fs::symlink_status(sub))) return;
      swapped = true;
      FaultyFs::swapForLink(sub, outside_);
    };
    std::string out;
    ASSERT_TRUE(restoreCapturing(fsys, out)) << out;
    EXPECT_TRUE(swapped);
    expectOutsideUntouched();
    EXPECT_EQ(snapshot(dataDir_), archiveTreeWithOldLog());
  }
}

// A file put into the old data after it was listed was never checked: the folder that holds it
// is kept, and the file is named as one no backup holds.
TEST_F(RacingRestore, AFileAddedDuringTheRemovalIsNamedAndKept) {
  makeOldData();
  makeBackup();
  FaultyFs fsys;
  bool added = false;
  fsys.onListDirAt = [&](const std::string& p) {
    if (added || !fs::path(p).filename().string().starts_with(std::string(kRemovingPrefix))) return;
    added = true;
    writeFile(fs::path(p) / "late.txt", "written during the removal");
  };
  std::string out;
  ASSERT_TRUE(restoreCapturing(fsys, out)) << out;
  EXPECT_EQ(keptLines(), std::vector<std::string>{"appeared late.txt"});
  const std::string kept = nameStartingWith("data.kept-");
  ASSERT_NE(kept, "");
  EXPECT_EQ(oldDataFolder(), (appDir_ / kept).string());
  EXPECT_EQ(snapshot(appDir_ / kept),
            (std::map<std::string, std::string>{{"late.txt", "written during the removal"}}));
}

// A file written to while it is hashed keeps bytes the digest never saw: here the hash read its
// old bytes, which match the backup, and then the file changed in place, size kept. Only the
// comparison of the file before and after the read tells, and the file stays.
TEST_F(RestoreTransaction, AFileWrittenWhileItIsHashedStays) {
  makeOldData();
  makeBackup();
  FaultyFs fsys;
  bool written = false;
  fsys.onReadForRemoval = [&](const std::string& p) {
    if (written || !p.ends_with("only-old.txt")) return;
    written = true;
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f << 'G';
  };
  std::string out;
  ASSERT_TRUE(restoreCapturing(fsys, out)) << out;
  EXPECT_TRUE(written);
  EXPECT_EQ(keptLines(), std::vector<std::string>{"differs only-old.txt"});
  EXPECT_EQ(readFile(appDir_ / nameStartingWith("data.kept-") / "only-old.txt"), "Gone after a restore");
}

TEST_F(RestoreTransaction, TheLastCheckBeforeTheSwapStopsItUntouched) {
  makeOldData();
  makeBackup();
  const auto before = snapshot(dataDir_);
  lastCheck_ = refusal::AppRunning{};
  FaultyFs fsys;
  std::string out;
  ASSERT_FALSE(restoreCapturing(fsys, out));
  ASSERT_TRUE(last_.refused);
  EXPECT_TRUE(std::holds_alternative<refusal::AppRunning>(*last_.refused));
  EXPECT_EQ(last_.outcome, RestoreOutcome::Untouched);
  EXPECT_EQ(snapshot(dataDir_), before);
  EXPECT_EQ(namesIn(appDir_), std::vector<std::string>{"data"});
  EXPECT_EQ(fsys.renames, 0);
}

// An archive that brings a log of its own (a folder, an empty folder, a file): the archive's is
// restored, and the old log folder, in no backup, stays in the kept old data, named.
TEST_F(RestoreTransaction, AnArchivedLogWinsAndTheOldOneIsKept) {
  struct Case {
    const char* name;
    std::vector<ZipItem> extra;
    std::vector<std::string> dirs;
  };
  const Case cases[] = {
      {"a log folder", {{"data/log/theirs.log", "archived log"}}, {}},
      {"an empty log folder", {}, {"data/log"}},
      {"a file named log", {{"data/log", "a file"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(appDir_);
    makeOldData();
    makeBackup(c.extra);
    for (const ZipItem& f : c.extra)
      manifest_.Files.push_back({f.name, static_cast<int64_t>(f.content.size()), sha256Hex(f.content)});
    manifest_.Dirs.insert(manifest_.Dirs.end(), c.dirs.begin(), c.dirs.end());
    FaultyFs fsys;
    std::string out;
    ASSERT_TRUE(restoreCapturing(fsys, out)) << out;
    EXPECT_FALSE(fs::exists(dataDir_ / kLogFolder / "app.log"));
    EXPECT_EQ(keptLines(), std::vector<std::string>{"log folder log"});
    const std::string kept = nameStartingWith("data.kept-");
    ASSERT_NE(kept, "");
    EXPECT_EQ(snapshot(appDir_ / kept),
              (std::map<std::string, std::string>{{"log/", ""}, {"log/app.log", "old log"}}));
    EXPECT_EQ(out.find("log folder kept"), std::string::npos);
  }
}

// The log folder moved, but the move could not be made durable: a power cut could still bring it
// back into the old data, which is therefore kept whole under the set-aside name.
TEST_F(RestoreTransaction, AnUnconfirmedLogMoveKeepsTheOldDataWhole) {
  makeOldData();
  makeBackup();
  auto before = snapshot(dataDir_);
  before.erase("log/");
  before.erase("log/app.log");
  FaultyFs fsys;
  fsys.failSyncOf = dataDir_.string();
  std::string out;
  ASSERT_TRUE(restoreCapturing(fsys, out)) << out;
  EXPECT_EQ(snapshot(dataDir_), archiveTreeWithOldLog());
  const auto* whole = oldDataAs<olddata::KeptWhole>();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->why, olddata::KeptWhole::Why::LogMoveNotDurable);
  const std::string setAside = setAsideName();
  ASSERT_NE(setAside, "");
  EXPECT_EQ(whole->folder, (appDir_ / setAside).string());
  EXPECT_EQ(snapshot(appDir_ / setAside), before);
}

// Until the application directory's entries are on stable storage, a power cut may undo the
// swap, and the old data must still exist to come back: it is kept, and the result says why.
TEST_F(RestoreTransaction, UnconfirmedSwapKeepsTheOldData) {
  makeOldData();
  makeBackup();
  const auto before = snapshot(dataDir_);
  FaultyFs fsys;
  fsys.failSyncOf = appDir_.string();
  std::string out;
  ASSERT_TRUE(restoreCapturing(fsys, out)) << out;
  EXPECT_EQ(snapshot(dataDir_), archiveTree()); // the old log stays with the kept old data
  const auto* whole = oldDataAs<olddata::KeptWhole>();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->why, olddata::KeptWhole::Why::SwapNotDurable);
  EXPECT_EQ(whole->error.message(), "injected flush failure");
  const std::string setAside = setAsideName();
  ASSERT_FALSE(setAside.empty());
  EXPECT_EQ(whole->folder, (appDir_ / setAside).string());
  EXPECT_EQ(snapshot(appDir_ / setAside), before);
}

TEST_F(RestoreTransaction, UnsafeManifestNamesStopBeforeTheirTurn) {
  makeOldData();
  makeBackup();
  const auto before = snapshot(dataDir_);
  {
    SCOPED_TRACE("unsafe directory: nothing extracted");
    manifest_.Dirs.push_back("data/../escape");
    FaultyFs fsys;
    std::string out;
    Status r = restoreCapturing(fsys, out);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("manifest 目录条目不安全: ")) << r.error().message();
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(fsys.writeOpens.load(), 0);
    EXPECT_EQ(out, "");
    EXPECT_FALSE(fs::exists(root_ / "escape"));
  }
  {
    SCOPED_TRACE("unsafe third file: the two before it were extracted");
    manifest_.Dirs.pop_back();
    manifest_.Files[2].Path = "data/../escape.txt";
    FaultyFs fsys;
    std::string out;
    Status r = restoreCapturing(fsys, out);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("manifest 文件条目不安全: ")) << r.error().message();
    EXPECT_EQ(fsys.writeOpens.load(), 2);
    EXPECT_EQ(out, "extracted data/kuv.db 12\nextracted data/sub/b.bin 100000\n");
  }
  EXPECT_EQ(snapshot(dataDir_), before);
  EXPECT_EQ(namesIn(appDir_), std::vector<std::string>{"data"});
}

// What the archive holds, against what the manifest claims.
TEST_F(RestoreTransaction, ArchiveAndManifestMismatches) {
  struct Case {
    const char* name;
    std::function<void(archive::Manifest&)> edit;
    std::vector<ZipItem> extra;
    std::string wantError; // empty = success
  };
  const Case cases[] = {
      {"no entry for a listed file",
       [](archive::Manifest& m) { m.Files.push_back({"data/missing.txt", 0, sha256Hex("")}); },
       {},
       "备份包中找不到文件: data/missing.txt"},
      {"the listed name is a directory entry",
       [](archive::Manifest& m) { m.Files.push_back({"data/dir", 0, sha256Hex("")}); },
       {{"data/dir/", ""}},
       "备份包中找不到文件: data/dir"},
      {"a digest that differs",
       [](archive::Manifest& m) { m.Files[0].SHA256 = sha256Hex("something else"); },
       {},
       "复核不通过 data/kuv.db（磁盘上的内容与备份不一致）"},
      // Refused before the entry is opened: the archive records another size than the manifest.
      {"a size larger than the entry's",
       [](archive::Manifest& m) { m.Files[1].Size += 1; },
       {},
       "备份包中的文件大小与 manifest 不符: data/sub/b.bin"},
      {"a size smaller than the entry's",
       [](archive::Manifest& m) { m.Files[2].Size -= 1; },
       {},
       "备份包中的文件大小与 manifest 不符: data/中文/记录.txt"},
      {"an upper-case digest that matches",
       [](archive::Manifest& m) {
         for (char& c : m.Files[0].SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(appDir_);
    makeOldData();
    makeBackup(c.extra);
    c.edit(manifest_);
    const auto before = snapshot(dataDir_);
    FaultyFs fsys;
    std::string out;
    Status r = restoreCapturing(fsys, out);
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(snapshot(dataDir_), archiveTreeWithOldLog());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantError);
      EXPECT_EQ(snapshot(dataDir_), before);
    }
    EXPECT_EQ(namesIn(appDir_), std::vector<std::string>{"data"});
  }
}

// Two entries of one name: other readers extract the first, or both, so the extraction reads
// neither, even when the manifest's digest matches one of them (the verifier refuses the same
// archive); the data directory stays as it was.
TEST_F(RestoreTransaction, DuplicateNamesAreNeverExtracted) {
  makeBackup({{"data/kuv.db", "the later copy"}});
  manifest_.Files[0] = {"data/kuv.db", 14, sha256Hex("the later copy")};
  makeOldData();
  const auto before = snapshot(dataDir_);
  FaultyFs fsys;
  std::string out;
  Status r = restoreCapturing(fsys, out);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("another entry has the same name"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(snapshot(dataDir_), before);
  EXPECT_EQ(namesIn(appDir_), std::vector<std::string>{"data"});
}

// A byte changed inside a stored entry: the reader's CRC-32 check fails the extraction, and the
// partial file goes with the staging directory.
TEST_F(RestoreTransaction, CorruptedEntryFailsExtraction) {
  const std::string content(5000, 'q');
  {
    std::string cmd = python() + " -c " +
                      shellQuote("import sys, zipfile\n"
                                 "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED)\n"
                                 "z.writestr('data/q.txt', b'q' * 5000)\n"
                                 "z.close()\n"
                                 "b = bytearray(open(sys.argv[1], 'rb').read())\n"
                                 "i = b.index(b'q' * 100) + 2500\n"
                                 "b[i] = ord('Q')\n"
                                 "open(sys.argv[1], 'wb').write(bytes(b))\n") +
                      " " + shellQuote(zip_.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  manifest_.Files = {{"data/q.txt", 5000, sha256Hex(content)}};
  makeOldData();
  const auto before = snapshot(dataDir_);
  FaultyFs fsys;
  std::string out;
  Status r = restoreCapturing(fsys, out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("解压失败 data/q.txt: ")) << r.error().message();
  EXPECT_EQ(snapshot(dataDir_), before);
  EXPECT_EQ(namesIn(appDir_), std::vector<std::string>{"data"});
}

// Real SIGINTs sent to this process while the swap runs: the watcher only prints its notice
// (once per interrupt) and the restore finishes. An interrupt raised at the very end of the
// swap, still queued when the transaction winds down, must not be handled as one that arrived
// before the swap (which would claim the data unaffected and end the process with 130).
TEST_F(RestoreTransaction, InterruptDuringTheSwapOnlyPrintsTheNotice) {
  // The interrupt and the termination requests of a closed terminal or a `kill` alike.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    fs::remove_all(appDir_);
    // Started with the signal ignored (under nohup, some CI runners), the subscription would
    // still take it over, but the check of what is restored afterwards needs the default.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(::sigaction(sig, &dfl, nullptr), 0);
    makeOldData();
    makeBackup();
    FaultyFs fsys;
    RecordingReporter reporter;
    const std::string notice = "interrupt during the swap";
    // Each interrupt is sent once the watcher has told of the one before: signals of one kind
    // sent while one is pending would merge into one.
    fsys.onRename = [&](const std::string&, const std::string&) {
      if (fsys.renames != 1) return;
      for (size_t i = 1; i <= 2; ++i) {
        ::kill(::getpid(), sig);
        ASSERT_TRUE(reporter.waitFor(notice, i)) << reporter.events();
      }
    };
    fsys.onRemoveTree = [sig](const std::string& p) {
      if (fs::path(p).filename().string().starts_with("data.removing-")) ::kill(::getpid(), sig);
    };
    ASSERT_TRUE(restore(fsys, reporter)) << reporter.events();
    const std::string out = reporter.events();
    EXPECT_EQ(snapshot(dataDir_), archiveTreeWithOldLog());

    EXPECT_TRUE(reporter.waitFor(notice, 2)) << out;
    EXPECT_EQ(out.find("interrupt before the swap"), std::string::npos) << out;

    // The default handling is back once the transaction has returned.
    struct sigaction now{};
    ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
}

// A real SIGINT once the old data is being removed after the swap: the removal stops at the
// next file, the restore stays complete, what was not removed stays untouched in the removing
// directory (which the next run reports), and the process ends with 130 (in a child: it ends).
TEST_F(RestoreTransaction, InterruptDuringTheRemovalStopsItAtTheNextFileAndEndsTheProcess) {
#if defined(__SANITIZE_THREAD__)
  // The death test forks a process that has threads, which ThreadSanitizer cannot follow (it
  // reports the inherited locks); the AddressSanitizer run covers it.
  GTEST_SKIP();
#endif
  GTEST_FLAG_SET(death_test_style, "fast");
  makeOldData();
  for (int i = 0; i < 100; ++i)
    writeFile(dataDir_ / "many" / (std::to_string(i) + ".txt"), "old " + std::to_string(i));
  const auto before = snapshot(dataDir_);
  makeBackup();
  EXPECT_EXIT(
      {
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        (void)::sigaction(SIGINT, &dfl, nullptr);
        FaultyFs fsys;
        RecordingReporter reporter;
        std::atomic<bool> sent{false};
        // Every file waits until the watcher has answered: from then on no file begins.
        fsys.onOpenForRemoval = [&](const std::string&) {
          if (!sent.exchange(true)) ::kill(::getpid(), SIGINT);
          if (!reporter.waitFor("interrupt during the removal " + nameStartingWith("data.removing-"), 1))
            std::abort();
          std::fputs(reporter.events().c_str(), stderr);
        };
        (void)restore(fsys, reporter);
        std::abort(); // the watcher ends the process before the transaction returns
      },
      ::testing::ExitedWithCode(130), "interrupt during the removal data\\.removing-");
  EXPECT_EQ(snapshot(dataDir_), archiveTreeWithOldLog());
  const std::string removing = nameStartingWith("data.removing-");
  ASSERT_FALSE(removing.empty());
  EXPECT_EQ(namesIn(appDir_), (std::vector<std::string>{"data", removing}));
  const auto rest = snapshot(appDir_ / removing);
  size_t files = 0;
  for (const auto& [rel, content] : rest) {
    if (rel.ends_with("/")) continue;
    ++files;
    ASSERT_TRUE(before.contains(rel)) << rel;
    EXPECT_EQ(content, before.at(rel)) << rel;
  }
  // At most one file per worker was under way when the stop came.
  EXPECT_GE(files, 100u - concurrency::kIoWorkers);
}

// The per-entry cap on the restore's own extraction path. The verifier refuses such an archive
// first; this is the line behind it. `zipPath` holds data/exact (1 GiB of zeros) and data/over
// (one zero byte more): a restore of the first places it whole, a restore of the second stops at
// the cap and leaves nothing behind. The application directory is `appDir` (best in memory).
void expectRestoreCapsEntriesAtOneGiB(const fs::path& zipPath, const fs::path& appDir) {
  const fs::path dataDir = appDir / "data";
  fs::create_directories(appDir);
  // SHA-256 of 1 GiB of zero bytes.
  const std::string zeros = "49bc20df15e412a64472421e13fe86ff1c5165e18b2afccf160d4dc19fe68a14";
  RestoreReporter quiet; // reports nothing
  archive::Manifest m;
  m.Version = 1;
  m.Tool = "kuv-backup";
  m.Files = {{"data/exact", int64_t{1} << 30, zeros}};
  auto opened = zip::Reader::open(zipPath.string(), realFs);
  ASSERT_TRUE(opened) << opened.error().message();
  RestoreRequest req;
  req.archive = opened->get();
  req.manifest = &m;
  req.dataDir = dataDir.string();
  req.appDir = appDir.string();
  RestoreResult r = applyRestore(req, realFs, quiet);
  ASSERT_TRUE(r.replaced()) << r.error.message();
  EXPECT_EQ(fs::file_size(dataDir / "exact"), 1073741824u);
  fs::remove_all(dataDir);

  m.Files = {{"data/over", (int64_t{1} << 30) + 1, zeros}};
  r = applyRestore(req, realFs, quiet);
  EXPECT_EQ(r.outcome, RestoreOutcome::Untouched);
  EXPECT_EQ(r.error.message(), "解压失败 data/over: 解压内容超过单文件上限 1.00 GB");
  EXPECT_EQ(namesIn(appDir), std::vector<std::string>{});
}

// Fast: stored entries whose bytes are a hole in a sparse archive, extracted into memory-backed
// storage where there is some.
TEST(RestoreEntryCap, StoredEntriesAtTheBoundary) {
  const fs::path scratchBase =
      fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string tmpl = (scratchBase / "kuv-cap-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const fs::path zipPath = fs::temp_directory_path() / (dir.filename().string() + ".zip");
  const std::string script =
      "import struct, sys, zlib\n"
      "zero = bytes(1 << 20)\n"
      "crc = 0\n"
      "for _ in range(1024): crc = zlib.crc32(zero, crc)\n"
      "entries = [('data/exact', 1 << 30, crc), ('data/over', (1 << 30) + 1, zlib.crc32(b'\\0', crc))]\n"
      "with open(sys.argv[1], 'wb') as f:\n"
      "    cd = b''\n"
      "    for name, size, c in entries:\n"
      "        off = f.tell(); n = name.encode()\n"
      "        f.write(struct.pack('<IHHHHHIIIHH', 0x04034b50, 10, 0, 0, 0, 0, c, size, size, len(n), 0) + "
      "n)\n"
      "        f.seek(size, 1)\n"
      "        cd += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 10, 0, 0, 0, 0, c, size, size, "
      "len(n),\n"
      "                          0, 0, 0, 0, 0, off) + n\n"
      "    at = f.tell(); f.write(cd)\n"
      "    f.write(struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 2, 2, len(cd), at, 0))\n";
  ASSERT_EQ(
      std::system((python() + " -c " + shellQuote(script) + " " + shellQuote(zipPath.string())).c_str()), 0);
  expectRestoreCapsEntriesAtOneGiB(zipPath, dir / "app");
  fs::remove_all(dir);
  fs::remove(zipPath);
}

// The same through the inflating reader, with an archive written by Python's zipfile.
TEST(RestoreEntryCap, SlowDeflatedEntriesAtTheBoundary) {
  std::string tmpl = (fs::temp_directory_path() / "kuv-cap-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const fs::path zipPath = dir / "big.zip";
  const std::string cmd =
      python() + " -c " +
      shellQuote("import sys, zipfile\n"
                 "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=1)\n"
                 "chunk = bytes(1 << 20)\n"
                 "for name, extra in (('data/exact', b''), ('data/over', b'\\0')):\n"
                 "    with z.open(name, 'w') as f:\n"
                 "        for _ in range(1024): f.write(chunk)\n"
                 "        f.write(extra)\n"
                 "z.close()\n") +
      " " + shellQuote(zipPath.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  expectRestoreCapsEntriesAtOneGiB(zipPath, dir / "app");
  fs::remove_all(dir);
}

TEST(Sha256File, DigestsAndCountsTheContent) {
  std::string tmpl = (fs::temp_directory_path() / "kuv-sha-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  writeFile(dir / "abc", "abc");
  auto d = sha256File((dir / "abc").string(), realFs);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(d->bytes, 3u);
  EXPECT_FALSE(sha256File((dir / "missing").string(), realFs));
  fs::remove_all(dir);
}

} // namespace
