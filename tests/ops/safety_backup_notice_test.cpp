#include <gtest/gtest.h>

#include <filesystem>

#include "archive/archive_test_support.h"
#include "ops/safety_backup_notice.h"

using namespace ops;

using archivetest::TempDir;
using archivetest::writeFile;

// The notice comes only past a few backups or past the size, and then says both figures.
TEST(SafetyBackupNotice, ComesPastAFewBackupsOrPastTheSize) {
  constexpr int64_t MiB = 1 << 20;
  const struct {
    int64_t count, bytes;
    bool notice;
  } cases[] = {
      {0, 0, false},
      {3, 3 * 172 * MiB, false},          // a few, below the size
      {4, 4 * 10 * MiB, true},            // more than a few, small ones
      {1, kSafetyBackupsBytes, false},    // the size itself is no excess
      {1, kSafetyBackupsBytes + 1, true}, // one large one
  };
  for (const auto& c : cases) {
    auto line = safetyBackupNotice({c.count, c.bytes}, "w/还原时自动备份");
    EXPECT_EQ(line.has_value(), c.notice) << c.count << " backups, " << c.bytes << " bytes";
  }
  EXPECT_EQ(*safetyBackupNotice({5, 5 * 172 * MiB}, "w/还原时自动备份"),
            "· 自动备份文件夹 w/还原时自动备份 中已有 5 个备份，共 860.00 "
            "MB；\n  本工具不会删除它们，确认数据无误后，较旧的可以手动删除。");
}

// Archives only: not a partial one, not another file, not a folder named like an archive.
TEST(SafetyBackupNotice, TalliesTheArchivesOfTheFolder) {
  TempDir dir;
  writeFile(dir.file("还原前自动备份20260101-010101.zip"), std::string(100, 'a'));
  writeFile(dir.file("还原前自动备份20260102-010101.ZIP"), std::string(50, 'b'));
  writeFile(dir.file("还原前自动备份20260103-010101.zip.partial"), std::string(70, 'c'));
  writeFile(dir.file("notes.txt"), "x");
  std::filesystem::create_directory(dir.file("old.zip"));
  platform::RealFileSystem fs;
  SafetyBackupTally t = tallySafetyBackups(dir.path(), fs);
  EXPECT_EQ(t.count, 2);
  EXPECT_EQ(t.bytes, 150);

  SafetyBackupTally none = tallySafetyBackups(dir.file("missing"), fs);
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.bytes, 0);
}
