// The safety rules as decisions: real folders, files and links in a fresh current directory,
// and the plan or the kind of refusal each situation gets.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "archive/path_rules.h"
#include "disk_names.h"
#include "hostenv/locations.h"
#include "ops/plans.h"
#include "platform/denied_fs.h"
#include "platform/fs.h"
#include "platform/path.h"

using namespace ops;

#ifndef _WIN32
namespace {

namespace fs = std::filesystem;

// A refusal's kind as a table can hold it.
using IsKind = bool (*)(const Refusal&);
template <class K> bool is(const Refusal& r) {
  return std::holds_alternative<K>(r);
}

platform::RealFileSystem realFs;

// A fresh folder as the current directory: the work root goes there, the data directory is
// <tmp>/app/data unless a case says otherwise.
class PlansTest : public ::testing::Test {
public:
  void SetUp() override {
    saved_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "kuv-plans-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = fs::canonical(tmpl);
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(saved_);
    fs::remove_all(dir_);
  }

  // Public: the situations below are built by lambdas that get the fixture.
  fs::path dir_;
  fs::path data() const { return dir_ / "app" / "data"; }
  fs::path import() const { return fs::path(kWorkRoot) / kImportFolder; }
  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  void makeData() const { touch(data() / kDatabaseName); }
  void setAsideBeside(const fs::path& dataDir) const {
    touch(dataDir.parent_path() / (std::string(kSetAsidePrefix) + "20260101-120000") / "kuv.db");
  }

private:
  fs::path saved_;
};

struct Situation {
  const char* name;
  std::function<void(const PlansTest&)> build;
  IsKind refused; // null: a plan
};

TEST_F(PlansTest, RestoreRefusesWhatItCannotRestoreIntoBeforeVerifying) {
  // The data directory's state, then the work root, then the import folder, then the places
  // that a restore would delete with the old data: the first rule that applies wins.
  const Situation cases[] = {
      {"a file in place of the data directory",
       [](const PlansTest& t) {
         touch(t.data());
         touch(t.import() / "b.zip");
       },
       is<refusal::DataDirNotADirectory>},
      {"a link to nowhere, and the import folder missing too",
       [](const PlansTest& t) {
         fs::create_directories(t.data().parent_path());
         fs::create_symlink(t.dir_ / "gone" / "data", t.data());
       },
       is<refusal::DataDirUnreadable>},
      {"the data directory is the current folder",
       [](const PlansTest& t) {
         touch(t.dir_ / kDatabaseName);
         touch(t.import() / "b.zip");
       },
       is<refusal::NotProvenOutside>},
      {"the import folder is a link into the data directory",
       [](const PlansTest& t) {
         t.makeData();
         fs::create_directories(t.data() / "imp");
         touch(t.data() / "imp" / "b.zip");
         fs::create_directories(t.import().parent_path());
         fs::create_directory_symlink(t.data() / "imp", t.import());
       },
       is<refusal::NotProvenOutside>},
      {"no import folder", [](const PlansTest& t) { t.makeData(); }, is<refusal::ImportFolderUnreadable>},
      {"an import folder without archives, a folder named like one aside",
       [](const PlansTest& t) {
         t.makeData();
         fs::create_directories(t.import() / "old.zip");
         touch(t.import() / "notes.txt");
       },
       is<refusal::NoImportArchive>},
      {"two archives",
       [](const PlansTest& t) {
         t.makeData();
         touch(t.import() / "a.zip");
         touch(t.import() / "b.ZIP");
       },
       is<refusal::SeveralImportArchives>},
      {"the archive is a link to a file in the data directory",
       [](const PlansTest& t) {
         t.makeData();
         touch(t.data() / "b.zip");
         fs::create_directories(t.import());
         fs::create_symlink(t.data() / "b.zip", t.import() / "b.zip");
       },
       is<refusal::ArchiveInsideDataDir>},
      {"one archive, no data directory yet", [](const PlansTest& t) { touch(t.import() / "b.zip"); },
       nullptr},
      {"one archive beside a link to a folder named like one",
       [](const PlansTest& t) {
         t.makeData();
         touch(t.import() / "b.zip");
         fs::create_directory_symlink(t.dir_, t.import() / "dir.zip");
       },
       nullptr},
  };
  for (const Situation& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "app");
    fs::remove_all(dir_ / kWorkRoot);
    fs::remove(dir_ / kDatabaseName);
    c.build(*this);
    const std::string configured = fs::exists(dir_ / kDatabaseName) ? dir_.string() : data().string();
    auto plan = planRestoreOf(configured, realFs);
    if (!c.refused) {
      ASSERT_TRUE(plan) << plan.error().index();
      EXPECT_EQ(plan->zipPath, (import() / "b.zip").string());
      EXPECT_EQ(plan->dataDirExists(), fs::exists(data()));
      continue;
    }
    ASSERT_FALSE(plan);
    EXPECT_TRUE(c.refused(plan.error())) << plan.error().index();
  }
}

TEST_F(PlansTest, RestoreRefusalsCarryWhatTheirMessagesName) {
  // A dangling link with the data set aside beside its target: where the data is comes with it.
  fs::create_directories(data().parent_path());
  fs::create_directories(dir_ / "moved");
  fs::create_symlink(dir_ / "moved" / "data", data());
  setAsideBeside(dir_ / "moved" / "data");
  auto dangling = planRestoreOf(data().string(), realFs);
  ASSERT_FALSE(dangling);
  const auto* unreadable = std::get_if<refusal::DataDirUnreadable>(&dangling.error());
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->path, data().string());
  EXPECT_TRUE(unreadable->leftovers.setAsideFound());
  EXPECT_TRUE(unreadable->leftovers.dataDirAbsent);

  // A work-root folder inside the data directory is told apart from the work root itself.
  fs::remove(data());
  makeData();
  fs::create_directories(data() / "imp");
  fs::create_directories(kWorkRoot);
  fs::create_directory_symlink(data() / "imp", import());
  auto folder = planRestoreOf(data().string(), realFs);
  ASSERT_FALSE(folder);
  const auto* notOutside = std::get_if<refusal::NotProvenOutside>(&folder.error());
  ASSERT_TRUE(notOutside);
  EXPECT_EQ(notOutside->containment.kind, hostenv::Containment::Kind::FolderInside);
  EXPECT_EQ(notOutside->containment.place, (dir_ / kWorkRoot / kImportFolder).string());

  // A data directory that cannot be located is no refusal yet: the archive is verified first.
  fs::remove(import());
  touch(import() / "b.zip");
  auto unlocated = planRestoreOf(Result<std::string>(fail("no home")), realFs);
  ASSERT_TRUE(unlocated);
  EXPECT_FALSE(unlocated->configured);
  EXPECT_FALSE(unlocated->dataDirExists());
}

TEST_F(PlansTest, RestoreStartRefusesSetAsideDataWithoutADataDirectory) {
  const struct {
    const char* name;
    bool dataExists;
    bool setAside;
    bool lockHeld;
    IsKind refused;
  } cases[] = {
      {"set-aside data, no data directory", false, true, false, is<refusal::SetAsideWithoutData>},
      {"set-aside data beside a data directory", true, true, false, nullptr},
      {"nothing there yet", false, false, false, nullptr},
      {"another run holds the lock", true, false, true, is<refusal::DataDirBusy>},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "app");
    fs::create_directories(data().parent_path());
    if (c.dataExists) makeData();
    if (c.setAside) setAsideBeside(data());
    std::optional<platform::FileLock> other;
    if (c.lockHeld) other = std::move(lockDataDir(data().parent_path().string()).value());
    const hostenv::DataDirState state = hostenv::inspectDataDir(data().string(), realFs);
    auto started = startRestore(state, realFs);
    if (!c.refused) {
      ASSERT_TRUE(started) << started.error().index();
      EXPECT_EQ(started->leftovers.setAsideFound(), c.setAside);
      continue;
    }
    ASSERT_FALSE(started);
    EXPECT_TRUE(c.refused(started.error())) << started.error().index();
    if (c.setAside) EXPECT_TRUE(leftoversOf(started.error())->setAsideFound());
  }

  // The application directory is made when missing, and its failure is a refusal.
  fs::remove_all(dir_ / "app");
  touch(dir_ / "app");
  auto blocked = startRestore(hostenv::inspectDataDir(data().string(), realFs), realFs);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(is<refusal::AppDirNotCreated>(blocked.error()));
}

TEST_F(PlansTest, BackupStopsWhereTheRuleAppliesAndKeepsWhatItFoundBefore) {
  const Situation cases[] = {
      {"no data directory, its old data set aside", [](const PlansTest& t) { t.setAsideBeside(t.data()); },
       is<refusal::DataDirUnfit>},
      {"a data directory without its database", [](const PlansTest& t) { touch(t.data() / "other"); },
       is<refusal::DataDirUnfit>},
      {"the work root's backup folder is a link into the data directory",
       [](const PlansTest& t) {
         t.makeData();
         fs::create_directories(t.data() / "bk");
         fs::create_directories(kWorkRoot);
         fs::create_directory_symlink(t.data() / "bk", fs::path(kWorkRoot) / kBackupFolder);
       },
       is<refusal::NotProvenOutside>},
      {"a data directory with its database, a partial archive left",
       [](const PlansTest& t) {
         t.makeData();
         touch(fs::path(kWorkRoot) / kBackupFolder / partialPathOf("b.zip"));
       },
       nullptr},
  };
  for (const Situation& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "app");
    fs::remove_all(dir_ / kWorkRoot);
    c.build(*this);
    const BackupPlanning p = planBackupOf(data().string(), realFs);
    if (!c.refused) {
      ASSERT_FALSE(p.refusal) << p.refusal->index();
      EXPECT_TRUE(p.plan.lock);
      ASSERT_TRUE(p.plan.leftovers);
      ASSERT_EQ(p.plan.leftovers->found.size(), 1u);
      EXPECT_EQ(p.plan.leftovers->found[0].kind, Leftover::Kind::PartialArchive);
      EXPECT_TRUE(p.plan.encryption);
      continue;
    }
    ASSERT_TRUE(p.refusal);
    EXPECT_TRUE(c.refused(*p.refusal)) << p.refusal->index();
    // What comes after the refusing rule was not looked at.
    EXPECT_FALSE(p.plan.leftovers);
    EXPECT_FALSE(p.plan.encryption);
    const Leftovers* found = leftoversOf(*p.refusal);
    EXPECT_EQ(found && found->setAsideFound(), fs::exists(data().parent_path()) && !fs::exists(data()));
  }

  // A second backup of the same data directory waits for none: it is refused.
  makeData();
  const BackupPlanning first = planBackupOf(data().string(), realFs);
  ASSERT_FALSE(first.refusal);
  const BackupPlanning second = planBackupOf(data().string(), realFs);
  ASSERT_TRUE(second.refusal);
  const auto* busy = std::get_if<refusal::DataDirBusy>(&*second.refusal);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->dataDir, data().string());
}

TEST_F(PlansTest, BackupChecksTheDirectoryThenItsDatabaseAndNamesThePlace) {
  using Why = refusal::DataDirUnfit::Why;
  DeniedFs denied;
  const struct {
    const char* name;
    std::function<void(const PlansTest&)> build;
    platform::FileSystem& fsys;
    std::optional<Why> why; // nothing: fit for a backup
    fs::path named;         // the path the refusal names, or the plan's data directory
  } cases[] = {
      {"nothing there", [](const PlansTest&) {}, realFs, Why::NotFound, data()},
      {"a status query refused reads as missing", [](const PlansTest& t) { t.makeData(); }, denied,
       Why::NotFound, data()},
      {"a file", [](const PlansTest& t) { touch(t.data()); }, realFs, Why::NotADirectory, data()},
      {"a directory without kuv.db", [](const PlansTest& t) { touch(t.data() / "other"); }, realFs,
       Why::NoDatabase, data()},
      {"a link to a directory without kuv.db, named by its target",
       [](const PlansTest& t) {
         touch(t.dir_ / "real" / "other");
         fs::create_directories(t.data().parent_path());
         fs::create_directory_symlink(t.dir_ / "real", t.data());
       },
       realFs, Why::NoDatabase, dir_ / "real"},
      // Any entry named kuv.db passes; it is not opened here.
      {"kuv.db a folder", [](const PlansTest& t) { fs::create_directories(t.data() / "kuv.db"); }, realFs,
       std::nullopt, data()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "app");
    fs::remove_all(dir_ / "real");
    c.build(*this);
    // The override is cleaned: a trailing separator names the same place.
    const BackupPlanning p = planBackupOf(data().string() + "/", c.fsys);
    if (!c.why) {
      ASSERT_FALSE(p.refusal) << p.refusal->index();
      EXPECT_EQ(p.plan.dirs.dataDir, c.named.string());
      EXPECT_EQ(p.plan.dirs.appDir, data().parent_path().string());
      continue;
    }
    ASSERT_TRUE(p.refusal);
    const auto* unfit = std::get_if<refusal::DataDirUnfit>(&*p.refusal);
    ASSERT_TRUE(unfit) << p.refusal->index();
    EXPECT_EQ(unfit->why, *c.why);
    EXPECT_EQ(unfit->path, c.named.string());
  }
}

// Each plan walks the data tree's identities once for all the places it holds against it: a
// restore's plan (the work root, the archive, the application folder) and a backup's list every
// folder of the data directory once.
TEST_F(PlansTest, APlanListsEachDataFolderOnce) {
  struct CountingFs : platform::RealFileSystem {
    std::map<std::string, int> listed;
    Result<std::vector<platform::DirEntry>> listDir(const std::string& p) override {
      ++listed[p];
      return platform::RealFileSystem::listDir(p);
    }
  };
  const struct {
    const char* name;
    std::function<bool(CountingFs&, const std::string&)> plan; // whether it planned
  } cases[] = {
      {"restore", [](CountingFs& f, const std::string& d) { return planRestoreOf(d, f).has_value(); }},
      {"backup", [](CountingFs& f, const std::string& d) { return !planBackupOf(d, f).refusal; }},
  };
  makeData();
  touch(data() / "a" / "deep" / "x.txt");
  touch(data() / "b" / "y.txt");
  touch(import() / "b.zip");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingFs counting;
    ASSERT_TRUE(c.plan(counting, data().string()));
    for (const fs::path& folder : {data(), data() / "a", data() / "a" / "deep", data() / "b"})
      EXPECT_EQ(counting.listed[folder.string()], 1) << folder;
  }
}

// A leftover is a folder named exactly as a restore names it, its prefix and a time stamp; a
// folder that only starts alike is the user's and is neither reported nor described.
TEST_F(PlansTest, LeftoversAreTheRestoresOwnNamesOnly) {
  const fs::path app = dir_ / "app";
  const struct {
    std::string name;
    std::optional<Leftover::Kind> kind;
  } cases[] = {
      {std::string(kStagingPrefix) + "20260101-120000", Leftover::Kind::Staging},
      {std::string(kRemovingPrefix) + "20260101-120000", Leftover::Kind::Removing},
      {std::string(kSetAsidePrefix) + "20260101-120000", Leftover::Kind::SetAside},
      {std::string(kKeptPrefix) + "20260101-120000", Leftover::Kind::Kept},
      {std::string(kKeptPrefix) + "mine", std::nullopt},
      {std::string(kKeptPrefix), std::nullopt},
      {std::string(kSetAsidePrefix) + "20260101", std::nullopt},
      {std::string(kSetAsidePrefix) + "20260101-120000-copy", std::nullopt},
      {std::string(kRemovingPrefix) + "2026010a-120000", std::nullopt},
      {std::string(kStagingPrefix) + "20260101_120000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app);
    touch(app / c.name / "f");
    const Leftovers found = findLeftovers(app.string(), data().string(), false, realFs);
    if (!c.kind) {
      EXPECT_TRUE(found.found.empty());
      continue;
    }
    ASSERT_EQ(found.found.size(), 1u);
    EXPECT_EQ(found.found[0].kind, *c.kind);
    EXPECT_EQ(found.found[0].files, 1);
  }
}

// Counted at any depth: the old walk stopped at 64 levels and called such a folder empty. The
// count is bounded by the entries it looks at instead, and says when it stopped.
TEST_F(PlansTest, LeftoversAreCountedAtAnyDepthWithinABudget) {
  const fs::path kept = dir_ / "app" / (std::string(kKeptPrefix) + "20260101-120000");
  fs::path deep = kept;
  for (int i = 0; i < 100; ++i) deep /= "d";
  fs::create_directories(deep);
  std::ofstream(deep / "only.txt") << "12345";
  touch(kept / "top.txt");
  const std::string app = (dir_ / "app").string();

  Leftovers found = findLeftovers(app, data().string(), false, realFs);
  ASSERT_EQ(found.found.size(), 1u);
  EXPECT_EQ(found.found[0].files, 2);
  EXPECT_EQ(found.found[0].bytes, 6);
  EXPECT_FALSE(found.found[0].countCut);
  std::vector<std::string> named = found.found[0].firstFiles;
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named.size(), 2u);
  EXPECT_TRUE(named[0].ends_with(std::string("d") + path::kSep + "only.txt")) << named[0];
  EXPECT_EQ(named[1], "top.txt");

  // 102 entries in all (100 folders, 2 files): a budget of one fewer ends the walk.
  found = findLeftovers(app, data().string(), false, realFs, 101);
  ASSERT_EQ(found.found.size(), 1u);
  EXPECT_TRUE(found.found[0].countCut);
  EXPECT_LE(found.found[0].files, 1);
  found = findLeftovers(app, data().string(), false, realFs, 102);
  EXPECT_FALSE(found.found[0].countCut);
  EXPECT_EQ(found.found[0].files, 2);
}

TEST_F(PlansTest, VerificationRestoreAndBackupMeasureNamesAtOnePlace) {
  // What verification passes, the restore must not refuse: each measures an archive's names
  // where the restore would write them.
  const fs::path deep = dir_ / "elsewhere" / std::string(200, 'd') / "kuv-data";
  const struct {
    const char* name;
    std::function<void(const PlansTest&)> build;
    bool located;
    fs::path place; // the data directory a restore replaces
  } cases[] = {
      {"a directory", [](const PlansTest& t) { t.makeData(); }, true, data()},
      {"a link to a deeper directory: its target",
       [&deep](const PlansTest& t) {
         touch(deep / kDatabaseName);
         fs::create_directories(t.data().parent_path());
         fs::create_directory_symlink(deep, t.data());
       },
       true, deep},
      {"nothing there yet", [](const PlansTest&) {}, true, data()},
      {"no data directory can be located", [](const PlansTest&) {}, false, fs::path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "app");
    fs::remove_all(dir_ / "elsewhere");
    c.build(*this);
    touch(import() / "b.zip");
    const Result<std::string> configured =
        c.located ? Result<std::string>(data().string()) : Result<std::string>(fail("no home"));
    const size_t expected = archive::restorePlaceOf(c.place.string()).prefixUnits;

    EXPECT_EQ(restorePlaceFor(configured, realFs).prefixUnits, expected) << "verification";
    auto restore = planRestoreOf(configured, realFs);
    ASSERT_TRUE(restore) << restore.error().index();
    EXPECT_EQ(restorePlaceFor(restore->state).prefixUnits, expected) << "restore";
    if (c.place.empty() || !fs::exists(c.place / kDatabaseName)) continue;
    const BackupPlanning backup = planBackupOf(data().string(), realFs);
    ASSERT_FALSE(backup.refusal) << backup.refusal->index();
    // The backup's closing check measures at the directory it backed up.
    EXPECT_EQ(backup.plan.dirs.dataDir, c.place.string()) << "backup";
  }
}

} // namespace
#endif
