// A power cut after every file-system step of a real backup and a real restore.
//
// A recording file system passes each operation to a real scratch directory and notes it
// (create, flush, rename, remove, create directory, flush directory; the bytes written are
// read back from the disk at the next step). For every prefix of that record, the states a
// power cut right after its last step could leave are built in a fresh folder under a
// conservative model:
//   - a file's content written since its last flush may be lost, whole or from any point on;
//   - a directory's changes (entries created, renamed in or out, removed) since its last flush
//     may be undone, independently per directory.
// Of the states the model allows, "everything unflushed lost", "everything unflushed kept" and
// a fixed-seed sample are checked against what the tool promises.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "archive/backup_writer.h"
#include "archive/scan.h"
#include "archive/verifier.h"
#include "disk_names.h"
#include "ops/console_presenter.h"
#include "ops/leftovers.h"
#include "ops/restore_transaction.h"
#include "platform/fs.h"

using namespace ops;

namespace {
// The real file system, for the calls that take one.
platform::RealFileSystem realFs;
archive::ProgressReporter quietProgress; // reports nothing
archive::BackupReporter quiet;           // reports nothing
} // namespace

namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A leftover notice names its folder: the heading with what the folder holds, then the folder's
// path on a line of its own.
bool namesFolder(const std::string& said, const std::string& heading, const fs::path& folder) {
  const size_t at = said.find(heading + "（");
  return at != std::string::npos && said.find("）：\n  " + folder.string() + "\n", at) != std::string::npos;
}

void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Every file (with its bytes) and directory (with "/" appended) below root.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).generic_string();
    if (e.is_directory())
      out[rel + "/"] = "";
    else
      out[rel] = readAll(e.path());
  }
  return out;
}

// ---- the model ---------------------------------------------------------------------------

struct Model {
  struct Node {
    bool dir = false;
    std::map<std::string, int> entries;                       // current
    std::optional<std::map<std::string, int>> durableEntries; // as of its last flush
    std::string content;                                      // current
    std::optional<std::string> durableContent;                // as of its last flush
  };
  std::vector<Node> nodes;
  int root = 0;

  int add(bool dir) {
    nodes.push_back(Node{});
    nodes.back().dir = dir;
    return static_cast<int>(nodes.size()) - 1;
  }

  // The inode a relative path names now, or -1.
  int resolve(const std::string& rel) const {
    int at = root;
    for (const auto& part : fs::path(rel)) {
      if (part.empty() || part == ".") continue;
      auto it = nodes[at].entries.find(part.string());
      if (it == nodes[at].entries.end()) return -1;
      at = it->second;
    }
    return at;
  }
  int parentOf(const std::string& rel) const { return resolve(fs::path(rel).parent_path().string()); }
  static std::string nameOf(const std::string& rel) { return fs::path(rel).filename().string(); }

  // What is on disk when the recording starts counts as durable.
  void load(const fs::path& dir, int inode) {
    for (const auto& e : fs::directory_iterator(dir)) {
      const int child = add(e.is_directory());
      nodes[inode].entries[e.path().filename().string()] = child;
      if (e.is_directory()) {
        load(e.path(), child);
      } else {
        nodes[child].content = readAll(e.path());
        nodes[child].durableContent = nodes[child].content;
      }
    }
    nodes[inode].durableEntries = nodes[inode].entries;
  }
};

struct Op {
  enum Kind { Mkdir, Create, FileSync, Rename, Remove, DirSync, VolumeSync, End } kind;
  std::string path, to;                                   // relative to the scratch root
  std::vector<std::pair<std::string, std::string>> bytes; // files' current contents, read before the step
};

void apply(Model& m, const Op& op) {
  for (const auto& [rel, content] : op.bytes) {
    const int f = m.resolve(rel);
    if (f >= 0 && !m.nodes[f].dir) m.nodes[f].content = content;
  }
  switch (op.kind) {
  case Op::Mkdir: {
    const int d = m.add(true);
    m.nodes[m.parentOf(op.path)].entries[Model::nameOf(op.path)] = d;
    break;
  }
  case Op::Create: {
    const int existing = m.resolve(op.path);
    if (existing >= 0) {
      m.nodes[existing].content.clear();
    } else {
      const int f = m.add(false);
      m.nodes[m.parentOf(op.path)].entries[Model::nameOf(op.path)] = f;
    }
    break;
  }
  case Op::FileSync: {
    const int f = m.resolve(op.path);
    m.nodes[f].durableContent = m.nodes[f].content;
    break;
  }
  case Op::Rename: {
    const int inode = m.resolve(op.path);
    m.nodes[m.parentOf(op.path)].entries.erase(Model::nameOf(op.path));
    m.nodes[m.parentOf(op.to)].entries[Model::nameOf(op.to)] = inode;
    break;
  }
  case Op::Remove: m.nodes[m.parentOf(op.path)].entries.erase(Model::nameOf(op.path)); break;
  case Op::DirSync: {
    const int d = m.resolve(op.path);
    m.nodes[d].durableEntries = m.nodes[d].entries;
    break;
  }
  case Op::VolumeSync: // the whole file system: every file's content, every directory's entries
    for (Model::Node& n : m.nodes) {
      if (n.dir)
        n.durableEntries = n.entries;
      else
        n.durableContent = n.content;
    }
    break;
  case Op::End: break;
  }
}

// One state a power cut may leave: per directory, its unflushed changes undone or kept; per
// file, its unflushed content lost, kept, or kept up to some point.
struct Choice {
  enum Mode { AllLost, AllKept, Sampled } mode;
  uint32_t seed = 0;
};

void materialize(const Model& m, int inode, const fs::path& at, std::mt19937& rng, Choice::Mode mode,
                 std::set<int>& onPath) {
  const Model::Node& n = m.nodes[inode];
  if (!n.dir) {
    std::string content = n.content;
    if (!n.durableContent || content != *n.durableContent) {
      const std::string lost = n.durableContent.value_or("");
      int pick = mode == Choice::AllLost ? 0 : mode == Choice::AllKept ? 1 : static_cast<int>(rng() % 3);
      if (pick == 0) content = lost;
      if (pick == 2) content = content.substr(0, rng() % (content.size() + 1));
    }
    writeFile(at, content);
    return;
  }
  fs::create_directories(at);
  if (!onPath.insert(inode).second) return; // a directory reachable from itself: stop
  bool keep = mode == Choice::AllKept || (mode == Choice::Sampled && rng() % 2 == 0);
  const std::map<std::string, int> none;
  const auto& entries = keep ? n.entries : (n.durableEntries ? *n.durableEntries : none);
  for (const auto& [name, child] : entries) materialize(m, child, at / name, rng, mode, onPath);
  onPath.erase(inode);
}

// ---- the recording file system -------------------------------------------------------------

class RecordingFs : public platform::RealFileSystem {
public:
  explicit RecordingFs(fs::path root) : root_(std::move(root)) {}
  std::vector<Op> ops;

  Status createDirs(const std::string& p) override {
    std::vector<std::string> missing;
    for (fs::path at = p; !fs::exists(at); at = at.parent_path()) missing.push_back(at.string());
    auto r = platform::RealFileSystem::createDirs(p);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
      if (fs::is_directory(*it)) note(Op::Mkdir, *it);
    return r;
  }
  Status createDir(const std::string& p) override {
    auto r = platform::RealFileSystem::createDir(p);
    if (r) note(Op::Mkdir, p);
    return r;
  }
  Result<platform::File> openWrite(const std::string& p, platform::File::Mode mode) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto r = platform::RealFileSystem::openWrite(p, mode);
    if (r) {
      written_.insert(rel(p));
      note(Op::Create, p);
    }
    return r;
  }
  // Called from the restore's flush workers, in any order: each flush is recorded as the step
  // that makes that file's content durable, after the content it covers.
  Status syncFile(platform::File& f) override {
    const std::string p = fs::read_symlink("/proc/self/fd/" + std::to_string(f.nativeHandle())).string();
    std::lock_guard<std::mutex> lock(mu_);
    auto r = platform::RealFileSystem::syncFile(f);
    if (r) note(Op::FileSync, p);
    return r;
  }
  Status renameNoReplace(const std::string& from, const std::string& to,
                         platform::RenamePatience p) override {
    const Op before = pending(Op::Rename, from, to);
    auto r = platform::RealFileSystem::renameNoReplace(from, to, p);
    if (r) {
      ops.push_back(before);
      for (std::string w : std::set<std::string>(written_)) {
        if (w == rel(from)) written_.erase(w), written_.insert(rel(to));
      }
    }
    return r;
  }
  Status removeFile(const std::string& p) override {
    const Op before = pending(Op::Remove, p);
    auto r = platform::RealFileSystem::removeFile(p);
    if (r) ops.push_back(before);
    return r;
  }
  // The old data's files go one by one, from several threads.
  Status removeOpened(platform::File& f, const std::string& p) override {
    std::lock_guard<std::mutex> lock(mu_);
    const Op before = pending(Op::Remove, p);
    auto r = platform::RealFileSystem::removeOpened(f, p);
    if (r) ops.push_back(before);
    return r;
  }
  Status removeDir(const std::string& p) override {
    const Op before = pending(Op::Remove, p);
    auto r = platform::RealFileSystem::removeDir(p);
    if (r) ops.push_back(before);
    return r;
  }
  // Below the tool's own folders every step goes through a folder handle: recorded at the path
  // that handle was opened at.
  // What a removal takes away is read before it goes, and recorded only once it went.
  template <class Remove> Status removalAt(const platform::Dir& d, const std::string& name, Remove remove) {
    std::lock_guard<std::mutex> lock(mu_);
    const Op before = pending(Op::Remove, at(d, name));
    auto r = remove();
    if (r) ops.push_back(before);
    return r;
  }
  Status makeDirAt(const platform::Dir& d, const std::string& name) override {
    auto r = platform::RealFileSystem::makeDirAt(d, name);
    if (r) note(Op::Mkdir, at(d, name));
    return r;
  }
  Result<platform::File> createFileAt(const platform::Dir& d, const std::string& name) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto r = platform::RealFileSystem::createFileAt(d, name);
    if (r) {
      written_.insert(rel(at(d, name)));
      note(Op::Create, at(d, name));
    }
    return r;
  }
  Status removeOpenedAt(const platform::Dir& d, const std::string& name, platform::File& f) override {
    return removalAt(d, name, [&] { return platform::RealFileSystem::removeOpenedAt(d, name, f); });
  }
  Status unlinkAt(const platform::Dir& d, const std::string& name) override {
    return removalAt(d, name, [&] { return platform::RealFileSystem::unlinkAt(d, name); });
  }
  Status removeDirAt(const platform::Dir& d, const std::string& name) override {
    return removalAt(d, name, [&] { return platform::RealFileSystem::removeDirAt(d, name); });
  }
  Status syncDirAt(const platform::Dir& d) override {
    auto r = platform::RealFileSystem::syncDirAt(d);
    if (r) note(Op::DirSync, d.path());
    return r;
  }
  Status syncDir(const std::string& p) override {
    auto r = platform::RealFileSystem::syncDir(p);
    if (r) note(Op::DirSync, p);
    return r;
  }
  // Without it (as on Windows), files and directories are flushed one by one.
  bool volumeFlush = true;
  Result<platform::File> openVolumeFlush(const std::string& dir) override {
    if (!volumeFlush) return fail("no volume flush");
    return platform::RealFileSystem::openVolumeFlush(dir);
  }
  Status syncVolume(platform::File& handle) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto r = platform::RealFileSystem::syncVolume(handle);
    if (r) note(Op::VolumeSync, root_.string());
    return r;
  }

  void finish() { ops.push_back(pending(Op::End, root_.string())); }

  std::string rel(const std::string& p) const { return fs::path(p).lexically_relative(root_).string(); }

private:
  Op pending(Op::Kind kind, const std::string& p, const std::string& to = {}) {
    Op op{kind, rel(p), to.empty() ? std::string() : rel(to), {}};
    for (const std::string& w : written_) {
      const fs::path full = root_ / w;
      if (fs::is_regular_file(full)) op.bytes.emplace_back(w, readAll(full));
    }
    return op;
  }
  void note(Op::Kind kind, const std::string& p) { ops.push_back(pending(kind, p)); }

  static std::string at(const platform::Dir& d, const std::string& name) { return d.path() + "/" + name; }

  fs::path root_;
  std::set<std::string> written_;
  std::mutex mu_;
};

// ---- the runs ----------------------------------------------------------------------------

class CrashConsistency : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kuv-crash-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    root_ = base_ / "root";
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(base_); }

  // The small data set: nested folders, an empty one, and a file in the top folder.
  static void makeData(const fs::path& dir, const std::string& tag) {
    writeFile(dir / "kuv.db", tag + " database");
    writeFile(dir / "a" / "b" / "deep.txt", tag + std::string(3000, 'd'));
    writeFile(dir / "a" / "note.json", "{\"from\":\"" + tag + "\"}");
    fs::create_directories(dir / "empty" / "nested");
  }

  // Every state the sample takes for every prefix of the record, built from `start` (a copy of
  // the scratch root before the operation) and handed to check.
  template <class Check> int forEveryCrash(const fs::path& start, const std::vector<Op>& ops, Check check) {
    int states = 0;
    for (size_t k = 0; k <= ops.size(); ++k) {
      std::vector<Choice> choices = {{Choice::AllLost}, {Choice::AllKept}};
      for (uint32_t s = 0; s < 4; ++s)
        choices.push_back({Choice::Sampled, static_cast<uint32_t>(k * 131 + s)});
      for (const Choice& c : choices) {
        Model m;
        m.root = m.add(true);
        m.load(start, m.root);
        for (size_t i = 0; i < k; ++i) apply(m, ops[i]);
        const fs::path crashed = base_ / ("crash-" + std::to_string(states));
        std::mt19937 rng(c.seed);
        std::set<int> onPath;
        materialize(m, m.root, crashed, rng, c.mode, onPath);
        check(crashed, k, static_cast<int>(c.mode));
        fs::remove_all(crashed);
        ++states;
      }
    }
    return states;
  }

  fs::path base_, root_;
};

// Over a table of archives: ours, and one from elsewhere whose manifest lists files only under
// data/a/b/ and no folders, so the folders above each file are made only as its parents (every
// new one must be flushed, not only the file's own). The old data has a log folder, which moves
// to the new data directory, and its removal is recorded step by step.
TEST_F(CrashConsistency, RestoreLeavesTheOldDataOrTheArchiveAfterAnyPowerCut) {
  struct Archive {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool listsFolders;
  };
  const Archive archives[] = {
      {"ours", [](const fs::path& d) { makeData(d, "new"); }, true},
      {"nested files, no folders listed",
       [](const fs::path& d) {
         writeFile(d / "a" / "b" / "one.txt", "one");
         writeFile(d / "a" / "b" / "two.txt", std::string(5000, 't'));
       },
       false},
  };
  for (const Archive& archive : archives) {
    SCOPED_TRACE(archive.name);
    // The archive, made from data outside the scratch root so that only the restore is recorded.
    const fs::path src = base_ / "src" / archive.name / "data";
    archive.make(src);
    const fs::path zip = base_ / (std::string(archive.name) + ".zip");
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(archive::createBackupZip({.dataDir = src.string(), .zipPath = zip.string()}, realFs, quiet));
    auto verified = archive::verifyZipFile(zip.string(), realFs, archive::restorePlaceOf(""), quietProgress);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(verified && verified->problems.empty());
    if (!archive.listsFolders) verified->manifest.Dirs.clear();
    const auto archiveTree = snapshot(src);

    struct Run {
      bool withOldData, volumeFlush;
      bool changed; // a file of the old data differs from what the safety backup holds
    };
    for (const Run& run :
         {Run{true, true, false}, Run{false, true, false}, Run{true, false, false}, Run{true, true, true}}) {
      const bool withOldData = run.withOldData, volumeFlush = run.volumeFlush;
      SCOPED_TRACE(std::string(withOldData ? "existing data directory" : "no data directory") +
                   (volumeFlush ? ", one flush of the file system" : ", files flushed one by one") +
                   (run.changed ? ", a file changed since the backup" : ""));
      fs::remove_all(root_);
      fs::create_directories(root_);
      const fs::path app = root_ / "app";
      const fs::path data = app / "data";
      if (withOldData) {
        makeData(data, "old");
        writeFile(data / kLogFolder / "app.log", "old log");
      }
      std::optional<std::map<std::string, std::string>> oldTree;
      if (withOldData) oldTree = snapshot(data);
      // The old data once its log folder has moved into the new data directory.
      std::map<std::string, std::string> oldWithoutLog, archiveWithLog = archiveTree;
      if (oldTree) {
        for (const auto& [k, v] : *oldTree)
          if (!k.starts_with("log/")) oldWithoutLog[k] = v;
        archiveWithLog["log/"] = "";
        archiveWithLog["log/app.log"] = "old log";
      }
      const fs::path start = base_ / "start";
      fs::remove_all(start);
      fs::copy(root_, start, fs::copy_options::recursive);

      RecordingFs rec(root_);
      rec.volumeFlush = volumeFlush;
      RestoreReporter reporter; // reports nothing
      ::testing::internal::CaptureStdout();
      auto opened = zip::Reader::open(zip.string(), realFs);
      ASSERT_TRUE(opened) << opened.error().message();
      RestoreRequest req;
      req.archive = opened->get();
      req.manifest = &verified->manifest;
      req.dataDir = data.string();
      req.appDir = app.string();
      req.dataDirExists = withOldData;
      // What the safety backup holds: every file the scan takes, with its digest.
      HeldData held;
      if (withOldData) {
        auto scan = archive::scanDataDir(data.string(), realFs);
        ASSERT_TRUE(scan) << scan.error().message();
        for (const std::string& rel : scan->files) {
          auto digest = sha256File((data / rel).string(), realFs);
          ASSERT_TRUE(digest);
          held[rel] = HeldFile{static_cast<int64_t>(digest->bytes), digest->sha256};
        }
      }
      // The changed file: what the backup holds of it is not what is there.
      const std::string changedRel = "a/note.json";
      if (run.changed) held[changedRel].sha256 = std::string(64, '0');
      req.held = &held;
      const RestoreResult r = applyRestore(req, rec, reporter);
      ::testing::internal::GetCapturedStdout();
      ASSERT_TRUE(r.replaced()) << r.error.message();
      ASSERT_EQ(r.oldData.has_value(), withOldData);
      if (withOldData && run.changed) {
        const auto* kept = std::get_if<olddata::Kept>(&*r.oldData);
        ASSERT_TRUE(kept) << "the changed file was not kept";
        ASSERT_TRUE(fs::path(kept->folder).filename().string().starts_with("data.kept-")) << kept->folder;
      } else if (withOldData) {
        ASSERT_TRUE(std::holds_alternative<olddata::Removed>(*r.oldData)) << "the old data was not removed";
      }
      rec.finish();
      // From the first deletion of the old data on, its log must be durably in the new data.
      size_t firstDeletion = rec.ops.size() + 1;
      for (size_t i = 0; i < rec.ops.size() && firstDeletion > rec.ops.size(); ++i)
        if (rec.ops[i].kind == Op::Remove && rec.ops[i].path.starts_with("app/data.removing-") &&
            fs::path(rec.ops[i].path).parent_path() != "app")
          firstDeletion = i + 1; // the state after that step

      int checked = forEveryCrash(start, rec.ops, [&](const fs::path& crashed, size_t k, int mode) {
        SCOPED_TRACE("after step " + std::to_string(k) + ", state " + std::to_string(mode));
        const fs::path cApp = crashed / "app";
        const fs::path cData = cApp / "data";
        // The next start of a restore or a backup looks for leftovers first.
        ::testing::internal::CaptureStdout();
        if (fs::exists(cApp))
          presentLeftovers(findLeftovers(cApp.string(), cData.string(), !fs::exists(cData), realFs));
        const std::string said = ::testing::internal::GetCapturedStdout();
        if (k == rec.ops.size() && mode == static_cast<int>(Choice::AllKept))
          EXPECT_TRUE(fs::exists(cData)) << "the finished restore left no data directory";
        if (oldTree && k >= firstDeletion)
          EXPECT_EQ(readAll(cData / kLogFolder / "app.log"), "old log") << "the old log is lost";
        // Only what an earlier run left unfinished by itself is called deletable: never old data.
        size_t deletable = 0, scratch = 0;
        for (size_t at = said.find("可以删除"); at != std::string::npos; at = said.find("可以删除", at + 1))
          ++deletable;
        for (size_t at = said.find("留下的暂存目录（"); at != std::string::npos;
             at = said.find("留下的暂存目录（", at + 1))
          ++scratch;
        EXPECT_EQ(deletable, scratch) << said;
        // The changed file, in no backup, is somewhere beside the data directory in every state
        // from the swap on, with its bytes.
        if (run.changed && fs::exists(cApp) && !(fs::exists(cData) && snapshot(cData) == *oldTree)) {
          bool found = false;
          for (const auto& e : fs::directory_iterator(cApp))
            if (e.path().filename().string().starts_with("data.") && fs::exists(e.path() / changedRel))
              found = found || readAll(e.path() / changedRel) == oldTree->at(changedRel);
          EXPECT_TRUE(found) << "the changed file is lost";
        }
        for (const auto& e : fs::exists(cApp) ? fs::directory_iterator(cApp) : fs::directory_iterator())
          if (e.path().filename().string().starts_with("data.kept-"))
            EXPECT_TRUE(namesFolder(said, "！发现上次还原时保留的旧数据目录", e.path())) << said;
        // Whatever bears the set-aside name is the whole old data (its log folder at most moved
        // into the new data); a directory being removed is told apart as incomplete.
        bool wholeAside = false;
        if (fs::exists(cApp)) {
          for (const auto& e : fs::directory_iterator(cApp)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with("data.replaced-")) {
              const auto aside = snapshot(e.path());
              EXPECT_TRUE(oldTree && (aside == *oldTree || aside == oldWithoutLog))
                  << name << " holds less than the old data";
              EXPECT_TRUE(namesFolder(said, "！发现上次还原时移开的旧数据目录", e.path())) << said;
              if (oldTree && aside == *oldTree) wholeAside = true;
            } else if (name.starts_with("data.removing-")) {
              // What is left of it is the old data's, untouched.
              for (const auto& [rel, bytes] : snapshot(e.path()))
                EXPECT_TRUE(oldWithoutLog.contains(rel) && oldWithoutLog.at(rel) == bytes) << rel;
              EXPECT_TRUE(namesFolder(said, "！发现上次还原后没有删完的旧数据目录", e.path())) << said;
            }
          }
        }
        if (fs::exists(cData)) {
          const auto now = snapshot(cData);
          EXPECT_TRUE(now == archiveTree || now == archiveWithLog || (oldTree && now == *oldTree))
              << "the data directory holds neither the old files nor the archive's";
          return;
        }
        if (!oldTree) {
          // Absent before, absent still: nothing was set aside, and whatever the restore had
          // made is a staging directory that the next start reports.
          if (!fs::exists(cApp)) return;
          for (const auto& e : fs::directory_iterator(cApp)) {
            const std::string name = e.path().filename().string();
            EXPECT_TRUE(name.starts_with(".kuvbr-stage-")) << "left in the application directory: " << name;
            if (name.starts_with(".kuvbr-stage-"))
              EXPECT_TRUE(namesFolder(said, "！发现上次未完成的还原留下的暂存目录", e.path())) << said;
          }
          return;
        }
        EXPECT_TRUE(wholeAside) << "no data directory and no whole set-aside copy reported:\n" << said;
      });
      std::cout << "[ restore crash states ] " << archive.name << ": " << rec.ops.size() << " steps, "
                << checked << " states\n";
    }
  }
}

TEST_F(CrashConsistency, ABackupUnderItsFinalNameIsAlwaysWhole) {
  const fs::path data = root_ / "data";
  makeData(data, "mine");
  const fs::path out = root_ / "out";
  fs::create_directories(out);
  const fs::path start = base_ / "start";
  fs::copy(root_, start, fs::copy_options::recursive);

  RecordingFs rec(root_);
  const fs::path zip = out / "backup.zip";
  ::testing::internal::CaptureStdout();
  auto made = archive::createBackupZip({.dataDir = data.string(), .zipPath = zip.string()}, rec, quiet);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(made) << made.error().message();
  rec.finish();

  int finals = 0;
  int checked = forEveryCrash(start, rec.ops, [&](const fs::path& crashed, size_t k, int mode) {
    SCOPED_TRACE("after step " + std::to_string(k) + ", state " + std::to_string(mode));
    for (const auto& e : fs::directory_iterator(crashed / "out")) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".partial")) continue;
      EXPECT_EQ(name, "backup.zip");
      ++finals;
      ::testing::internal::CaptureStdout();
      auto v = archive::verifyZipFile(e.path().string(), realFs, archive::restorePlaceOf(""), quietProgress);
      ::testing::internal::GetCapturedStdout();
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_TRUE(v->problems.empty()) << v->problems.front();
    }
  });
  EXPECT_GT(finals, 0);
  std::cout << "[ backup crash states ] " << rec.ops.size() << " steps, " << checked << " states\n";
}

} // namespace
