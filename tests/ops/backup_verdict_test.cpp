#include <gtest/gtest.h>

#include "archive/name_set.h"
#include "ops/plans.h"

using namespace ops;

namespace {

// Digests are not recomputed by the check: it takes the written manifest as the truth about
// the entries, so any 64 hexadecimal digits stand for the bytes copied.
const std::string kDigest(64, 'a');
const std::string kOther(64, 'b');
const std::string kDataDir = "/home/u/.config/kuv-desktop/data";

archive::Manifest withFiles(std::vector<archive::FileEntry> files, std::vector<std::string> dirs = {}) {
  archive::Manifest m;
  m.Version = archive::kManifestVersion;
  m.Tool = archive::kManifestTool;
  m.Files = std::move(files);
  m.Dirs = std::move(dirs);
  return m;
}

archive::FileEntry file(std::string path, int64_t size, const std::string& digest = kDigest) {
  return archive::FileEntry{std::move(path), size, digest};
}

// As many folders as a restore creates at most, in chains of 1 024 levels, then `more`.
std::vector<std::string> mostFoldersAnd(std::vector<std::string> more) {
  std::vector<std::string> dirs;
  for (size_t chain = 0; chain < archive::NameSet::kMaxFolders / 1024; ++chain) {
    std::string d = "data/c" + std::to_string(chain);
    for (int level = 1; level < 1024; ++level) d += "/a";
    dirs.push_back(std::move(d));
  }
  dirs.insert(dirs.end(), more.begin(), more.end());
  return dirs;
}

} // namespace

// The lines are the verifier's own problem lines for the archive just written.
TEST(RestoreBlockers, TheVerifierRulesAppliedToTheWrittenArchive) {
  const struct {
    const char* what;
    archive::Manifest m;
    std::vector<std::string> want;
  } cases[] = {
      {"files at the limits pass",
       withFiles({file("data/a.bin", archive::maxFileBytes), file("data/b.bin", archive::maxFileBytes),
                  file("data/c.bin", archive::maxFileBytes), file("data/d.bin", archive::maxFileBytes)},
                 {"data/sub"}),
       {}},
      {"one byte above the file limit",
       withFiles({file("data/kuv.db", 10), file("data/big.bin", archive::maxFileBytes + 1)}),
       {"文件超过单文件上限: data/big.bin (1.00 GB)", "zip 条目超过单文件上限: data/big.bin (1.00 GB)"}},
      {"one byte above the total",
       withFiles({file("data/a.bin", archive::maxFileBytes), file("data/b.bin", archive::maxFileBytes),
                  file("data/c.bin", archive::maxFileBytes), file("data/d.bin", archive::maxFileBytes),
                  file("data/e.bin", 1)}),
       {"总大小 4.00 GB 超过上限 4.00 GB", "zip 实际总大小 4.00 GB 超过上限 4.00 GB"}},
      {"names the path rules reject, files and directories",
       withFiles({file("data/a..b.txt", 1), file("data/sub/con.txt", 1), file("data/ok.txt", 1)},
                 {"data/nul", "data/x"}),
       {"不安全路径: 包含 ..: data/a..b.txt", "不安全路径: Windows 保留设备名: data/sub/con.txt",
        "不安全目录: Windows 保留设备名: data/nul"}},
      {"a backslash in a POSIX file name is no folder",
       withFiles({file("data/x\\y.txt", 1), file("data/x/y.txt", 1)}),
       {"不安全路径: 包含反斜杠: data/x\\y.txt"}},
      // Two files stored under one name: the reader reads neither, and the name index finds the
      // later one's size.
      {"two files under one name",
       withFiles({file("data/a", 1, kDigest), file("data/a", 2, kOther)}),
       {"包内有同名条目: data/a", "大小不符: data/a（manifest 1，实际 2）"}},
      // The manifest text cannot hold bytes that are not UTF-8; the name read back differs.
      {"a name that is not UTF-8",
       withFiles({file("data/caf\xE9.txt", 1), file("data/ok", 1)}),
       {"缺失文件: data/caf\xEF\xBF\xBD.txt", "manifest 未记录的多余条目: data/caf\\xe9.txt"}},
      {"control characters in a name are shown escaped",
       withFiles({file("data/a\n√ ok", 1)}, {"data/..\x1b[2J\n√ 备份完成。"}),
       {"不安全目录: 包含 ..: data/..\\x1b[2J\\x0a√ 备份完成。"}},
      {"nothing stored", withFiles({}), {"manifest 未记录任何文件"}},
      // Names a restore of the archive could not write, however the data directory came to hold
      // them (another system's copy, a case-sensitive folder).
      {"a file under a file, a directory that is a file",
       withFiles({file("data/a", 1), file("data/a/b", 1)}, {"data/a"}),
       {"无法还原的路径: 上级路径是文件: data/a，data/a/b", "无法还原的目录: 既是文件又是目录: data/a"}},
      {"an element of 300 bytes",
       withFiles({file("data/" + std::string(300, 'n'), 1)}),
       {"无法还原的路径: 名称超过 255 字节: data/" + std::string(300, 'n')}},
      {"as many folders as a restore creates", withFiles({file("data/c0/a/f", 1)}, mostFoldersAnd({})), {}},
      {"one folder more",
       withFiles({file("data/c0/a/f", 1)}, mostFoldersAnd({"data/c0/b"})),
       {"无法还原的目录: 还原要建立的目录超过 262144 个（各级上级目录都计在内）: data/c0/b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(restoreBlockers(c.m, kDataDir), c.want) << c.what;
}

// A data directory of enough files writes a manifest longer than any reader takes in; the
// archive is then whole but unreadable, which must not be called a success. The long field
// stands in for the hundred thousand files it takes on a real disk.
TEST(RestoreBlockers, AManifestPastTheReadersLimit) {
  archive::Manifest m = withFiles({file("data/a.bin", 1)});
  const size_t base = archive::encodeManifest(m).size();
  m.SourceDataDir.assign(static_cast<size_t>(archive::maxManifestBytes) - base,
                         'x'); // each x one byte of text
  EXPECT_EQ(restoreBlockers(m, kDataDir), std::vector<std::string>{}) << "exactly at the limit is read";
  m.SourceDataDir.push_back('x');
  EXPECT_EQ(restoreBlockers(m, kDataDir),
            std::vector<std::string>{"读取 manifest 失败: 条目过大 (16.00 MB)"});
}

// What the backup command concludes once the archive is written: success only with nothing in a
// restore's way, and the host application's start noticed whatever else is found. A check that
// cannot tell is no warning: the backup's own check before it passed.
TEST(BackupVerdict, FromTheWrittenManifestAndTheProcessCheck) {
  const archive::Manifest fine = withFiles({file("data/kuv.db", 10)});
  const archive::Manifest blocked =
      withFiles({file("data/kuv.db", 10), file("data/big.bin", archive::maxFileBytes + 1)});
  const struct {
    const char* what;
    const archive::Manifest& written;
    Result<bool> running;
    bool appStarted;
    size_t blockers;
  } cases[] = {
      {"a restorable archive, the application still closed", fine, false, false, 0},
      {"a restorable archive, the application started", fine, true, true, 0},
      {"a restorable archive, the process list unreadable", fine, Result<bool>(fail("no tasklist")), false,
       0},
      {"an archive a restore refuses, the application started", blocked, true, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const BackupVerdict v = judgeWrittenBackup(c.written, kDataDir, c.running);
    EXPECT_EQ(v.appStartedMeanwhile, c.appStarted);
    EXPECT_EQ(v.restoreBlockers.size(), c.blockers);
    EXPECT_EQ(v.succeeded(), c.blockers == 0);
  }
}
