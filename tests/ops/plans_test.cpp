// The safety rules as decisions: real folders, files and links in a fresh current directory,
// and the plan or the kind of refusal each situation gets.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "disk_names.h"
#include "hostenv/locations.h"
#include "ops/plans.h"
#include "platform/fs.h"

#ifndef _WIN32
namespace {

namespace fs = std::filesystem;
using Kind = Refusal::Kind;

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
    touch(dataDir.parent_path() / (std::string(kSetAsidePrefix) + "20260101") / "kuv.db");
  }

private:
  fs::path saved_;
};

struct Situation {
  const char* name;
  std::function<void(const PlansTest&)> build;
  std::optional<Kind> refused; // nothing: a plan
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
       Kind::DataDirNotADirectory},
      {"a link to nowhere, and the import folder missing too",
       [](const PlansTest& t) {
         fs::create_directories(t.data().parent_path());
         fs::create_symlink(t.dir_ / "gone" / "data", t.data());
       },
       Kind::DataDirUnreadable},
      {"the data directory is the current folder",
       [](const PlansTest& t) {
         touch(t.dir_ / kDatabaseName);
         touch(t.import() / "b.zip");
       },
       Kind::NotProvenOutside},
      {"the import folder is a link into the data directory",
       [](const PlansTest& t) {
         t.makeData();
         fs::create_directories(t.data() / "imp");
         touch(t.data() / "imp" / "b.zip");
         fs::create_directories(t.import().parent_path());
         fs::create_directory_symlink(t.data() / "imp", t.import());
       },
       Kind::NotProvenOutside},
      {"no import folder", [](const PlansTest& t) { t.makeData(); }, Kind::ImportFolderUnreadable},
      {"an import folder without archives, a folder named like one aside",
       [](const PlansTest& t) {
         t.makeData();
         fs::create_directories(t.import() / "old.zip");
         touch(t.import() / "notes.txt");
       },
       Kind::NoImportArchive},
      {"two archives",
       [](const PlansTest& t) {
         t.makeData();
         touch(t.import() / "a.zip");
         touch(t.import() / "b.ZIP");
       },
       Kind::SeveralImportArchives},
      {"the archive is a link to a file in the data directory",
       [](const PlansTest& t) {
         t.makeData();
         touch(t.data() / "b.zip");
         fs::create_directories(t.import());
         fs::create_symlink(t.data() / "b.zip", t.import() / "b.zip");
       },
       Kind::ArchiveInsideDataDir},
      {"one archive, no data directory yet", [](const PlansTest& t) { touch(t.import() / "b.zip"); },
       std::nullopt},
      {"one archive beside a link to a folder named like one",
       [](const PlansTest& t) {
         t.makeData();
         touch(t.import() / "b.zip");
         fs::create_directory_symlink(t.dir_, t.import() / "dir.zip");
       },
       std::nullopt},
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
      ASSERT_TRUE(plan) << static_cast<int>(plan.error().kind);
      EXPECT_EQ(plan->zipPath, (import() / "b.zip").string());
      EXPECT_EQ(plan->dataDirExists(), fs::exists(data()));
      continue;
    }
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().kind, *c.refused);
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
  EXPECT_EQ(dangling.error().kind, Kind::DataDirUnreadable);
  EXPECT_EQ(dangling.error().path, data().string());
  EXPECT_TRUE(dangling.error().leftovers.setAsideFound());
  EXPECT_TRUE(dangling.error().leftovers.dataDirAbsent);

  // A work-root folder inside the data directory is told apart from the work root itself.
  fs::remove(data());
  makeData();
  fs::create_directories(data() / "imp");
  fs::create_directories(kWorkRoot);
  fs::create_directory_symlink(data() / "imp", import());
  auto folder = planRestoreOf(data().string(), realFs);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().containment.kind, Containment::Kind::FolderInside);
  EXPECT_EQ(folder.error().containment.place, (dir_ / kWorkRoot / kImportFolder).string());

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
    std::optional<Kind> refused;
  } cases[] = {
      {"set-aside data, no data directory", false, true, false, Kind::SetAsideWithoutData},
      {"set-aside data beside a data directory", true, true, false, std::nullopt},
      {"nothing there yet", false, false, false, std::nullopt},
      {"another run holds the lock", true, false, true, Kind::DataDirBusy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "app");
    fs::create_directories(data().parent_path());
    if (c.dataExists) makeData();
    if (c.setAside) setAsideBeside(data());
    std::optional<platform::FileLock> other;
    if (c.lockHeld) other = std::move(lockDataDir(data().parent_path().string()).value());
    const DataDirState state = inspectDataDir(data().string(), realFs);
    auto started = startRestore(state, realFs);
    if (!c.refused) {
      ASSERT_TRUE(started) << static_cast<int>(started.error().kind);
      EXPECT_EQ(started->leftovers.setAsideFound(), c.setAside);
      continue;
    }
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, *c.refused);
    if (c.setAside) EXPECT_TRUE(started.error().leftovers.setAsideFound());
  }

  // The application directory is made when missing, and its failure is a refusal.
  fs::remove_all(dir_ / "app");
  touch(dir_ / "app");
  auto blocked = startRestore(inspectDataDir(data().string(), realFs), realFs);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, Kind::AppDirNotCreated);
}

TEST_F(PlansTest, BackupStopsWhereTheRuleAppliesAndKeepsWhatItFoundBefore) {
  const Situation cases[] = {
      {"no data directory, its old data set aside", [](const PlansTest& t) { t.setAsideBeside(t.data()); },
       Kind::DataDirUnfit},
      {"a data directory without its database", [](const PlansTest& t) { touch(t.data() / "other"); },
       Kind::DataDirUnfit},
      {"the work root's backup folder is a link into the data directory",
       [](const PlansTest& t) {
         t.makeData();
         fs::create_directories(t.data() / "bk");
         fs::create_directories(kWorkRoot);
         fs::create_directory_symlink(t.data() / "bk", fs::path(kWorkRoot) / kBackupFolder);
       },
       Kind::NotProvenOutside},
      {"a data directory with its database, a partial archive left",
       [](const PlansTest& t) {
         t.makeData();
         touch(fs::path(kWorkRoot) / kBackupFolder / (std::string("b.zip") + kPartialSuffix));
       },
       std::nullopt},
  };
  for (const Situation& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "app");
    fs::remove_all(dir_ / kWorkRoot);
    c.build(*this);
    const BackupPlanning p = planBackupOf(data().string(), realFs);
    if (!c.refused) {
      ASSERT_FALSE(p.refusal) << static_cast<int>(p.refusal->kind);
      EXPECT_TRUE(p.plan.lock);
      ASSERT_TRUE(p.plan.leftovers);
      ASSERT_EQ(p.plan.leftovers->found.size(), 1u);
      EXPECT_EQ(p.plan.leftovers->found[0].kind, Leftover::Kind::PartialArchive);
      EXPECT_TRUE(p.plan.encryption);
      continue;
    }
    ASSERT_TRUE(p.refusal);
    EXPECT_EQ(p.refusal->kind, *c.refused);
    // What comes after the refusing rule was not looked at.
    EXPECT_FALSE(p.plan.leftovers);
    EXPECT_FALSE(p.plan.encryption);
    EXPECT_EQ(p.refusal->leftovers.setAsideFound(), fs::exists(data().parent_path()) && !fs::exists(data()));
  }

  // A second backup of the same data directory waits for none: it is refused.
  makeData();
  const BackupPlanning first = planBackupOf(data().string(), realFs);
  ASSERT_FALSE(first.refusal);
  const BackupPlanning second = planBackupOf(data().string(), realFs);
  ASSERT_TRUE(second.refusal);
  EXPECT_EQ(second.refusal->kind, Kind::DataDirBusy);
  EXPECT_EQ(second.refusal->dataDir, data().string());
}

} // namespace
#endif
