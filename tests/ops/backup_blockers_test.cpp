/*
 * Feeds hand-built manifests to the check for what would keep a restore from accepting a backup,
 * and compares the problem lines it returns. An empty list means nothing stands in the way. No
 * archive or file is made, since sizes and names in the manifest decide.
 */
#include <gtest/gtest.h>

#include "ops/backup_command.h"

namespace {

Manifest withFiles(std::vector<FileEntry> files, std::vector<std::string> dirs = {}) {
  Manifest m;
  m.Files = std::move(files);
  m.Dirs = std::move(dirs);
  return m;
}

} // namespace

// Four files of 1073741824 bytes total exactly 4294967296 and pass; a fifth of one byte makes
// 4294967297 and is reported. The 5 bytes of data/con would also exceed the total, so its single
// expected line shows they are left out.
TEST(RestoreBlockers, LimitsAreStrictAndNamesFollowThePathRules) {
  const std::string big = std::to_string(maxFileBytes);
  const struct {
    const char* what;
    Manifest m;
    std::vector<std::string> want;
  } cases[] = {
      {"files at the limits pass",
       withFiles({{"data/a.bin", maxFileBytes, ""}, {"data/b.bin", maxFileBytes, ""}, {"data/c.bin", maxFileBytes, ""},
                  {"data/d.bin", maxFileBytes, ""}},
                 {"data/sub"}),
       {}},
      {"one byte above the file limit",
       withFiles({{"data/kuv.db", 10, ""}, {"data/big.bin", maxFileBytes + 1, ""}}),
       {"文件超过单文件上限 1073741824 字节: data/big.bin（1073741825 字节）"}},
      {"one byte above the total",
       withFiles({{"data/a.bin", maxFileBytes, ""}, {"data/b.bin", maxFileBytes, ""}, {"data/c.bin", maxFileBytes, ""},
                  {"data/d.bin", maxFileBytes, ""}, {"data/e.bin", 1, ""}}),
       {"数据总大小 4294967297 字节超过上限 4294967296 字节"}},
      {"names the path rules reject, files and directories",
       withFiles({{"data/a..b.txt", 1, ""}, {"data/sub/con.txt", 1, ""}, {"data/ok.txt", 1, ""}}, {"data/nul", "data/x"}),
       {"文件名不符合备份包路径规则: 包含 ..: data/a..b.txt",
        "文件名不符合备份包路径规则: Windows 保留设备名: data/sub/con.txt",
        "目录名不符合备份包路径规则: Windows 保留设备名: data/nul"}},
      // A verification leaves files with rejected names out of the total, and so does the check.
      {"a rejected name is not counted in the total",
       withFiles({{"data/a.bin", maxFileBytes, ""}, {"data/b.bin", maxFileBytes, ""}, {"data/c.bin", maxFileBytes, ""},
                  {"data/d.bin", maxFileBytes, ""}, {"data/con", 5, ""}}),
       {"文件名不符合备份包路径规则: Windows 保留设备名: data/con"}},
      {"nothing stored", withFiles({}), {"备份包中没有任何数据文件"}},
  };
  // Whole lists are compared, so an extra line or a changed order fails too: files in manifest
  // order, then directories.
  for (const auto& c : cases) EXPECT_EQ(restoreBlockers(c.m), c.want) << c.what;
}
