// The record of what a backup read, held against a directory later: what counts as a
// difference (and so keeps the old data) and what the backup leaves out by design.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <utility>
#include <vector>

#include "archive/data_record.h"
#include "archive/writer_test_support.h"
#include "disk_names.h"
#include "platform/fs.h"

namespace {

platform::RealFileSystem realFs;
using namespace writer_test;
using Kind = TreeDifference::Kind;

TEST(DataRecord, OnlyWhatABackupWouldHoldCounts) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::vector<std::pair<Kind, std::string>> want;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, {}},
      {"read without a change", [](const fs::path& d) { (void)readFile(d / "kuv.db"); }, {}},
      // Left out of every backup: the log folder (moved, not deleted), the database's temporary
      // files, links and FIFOs.
      {"left out by design",
       [](const fs::path& d) {
         writeFile(d / kLogFolder / "new.log", "l");
         writeFile(d / "sub" / "kuv.db.77.tmp", "t");
         fs::create_symlink(d / "kuv.db", d / "link");
         ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0644), 0);
       },
       {}},
      {"a temporary-looking name the database does not use",
       [](const fs::path& d) { writeFile(d / "kuv.db.tmp", "t"); },
       {{Kind::Added, "kuv.db.tmp"}}},
      {"a folder emptied and removed",
       [](const fs::path& d) { fs::remove_all(d / "sub"); },
       {{Kind::Removed, "sub"}, {Kind::Removed, "sub/a.txt"}}},
      {"the same size, another time",
       [](const fs::path& d) {
         fs::last_write_time(d / "sub" / "a.txt",
                             fs::last_write_time(d / "sub" / "a.txt") + std::chrono::seconds(1));
       },
       {{Kind::Changed, "sub/a.txt"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path d = t.path() / "data";
    writeFile(d / "kuv.db", "db");
    writeFile(d / "sub" / "a.txt", "a");
    writeFile(d / kLogFolder / "app.log", "log");
    auto record = recordDataDir(d.string(), realFs);
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(record->files.size(), 2u);
    c.change(d);
    auto diff = differencesFromRecord(d.string(), *record, realFs);
    ASSERT_TRUE(diff) << diff.error().message();
    std::vector<std::pair<Kind, std::string>> got;
    for (const TreeDifference& x : *diff) got.emplace_back(x.kind, fs::path(x.relPath).generic_string());
    EXPECT_EQ(got, c.want);
  }
}

// A file the backup marked as changed while it was read is never taken as held by it.
TEST(DataRecord, AFileChangedWhileReadAlwaysDiffers) {
  TempDir t;
  const fs::path d = t.path() / "data";
  writeFile(d / "kuv.db", "db");
  auto record = recordDataDir(d.string(), realFs);
  ASSERT_TRUE(record);
  record->files.begin()->second.changedWhileRead = true;
  auto diff = differencesFromRecord(d.string(), *record, realFs);
  ASSERT_TRUE(diff);
  ASSERT_EQ(diff->size(), 1u);
  EXPECT_EQ((*diff)[0].kind, Kind::Changed);
}

} // namespace
