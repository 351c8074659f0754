/*
 * Pins the exact text the console presenter prints when a restore ends, fails or is refused. Each
 * test is a table whose rows pair an input with the whole output expected for it. The loop under
 * the table runs the presenter inside printed(), which captures standard output, and compares the
 * two strings for equality, so a changed line break, indent or notice order fails a row. Shared
 * path constants feed both the inputs and the expected texts, and the small builders above the
 * tests fill in result structures so that a row names only what matters to it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ops/console_presenter.h"
#include "platform/console.h"

using namespace ops;

namespace {

// What a presenter prints, as the bytes that reach standard output.
std::string printed(const std::function<void()>& present) {
  // googletest allows one stdout capture at a time, so the callable passed in must not call
  // printed itself. Standard error is not captured: a message sent there would be absent from the
  // returned text.
  testing::internal::CaptureStdout();
  present();
  // Flushed while the capture is still open, so that output still waiting in a buffer ends up in
  // the string returned below and not after it.
  platform::flushStdout();
  return testing::internal::GetCapturedStdout();
}

// The tests create nothing at these three paths. They only go into the results and come back in
// the expected text, each on the line that tells the user where the old data lies.
const std::string kKept = "/app/data.kept-20260101-010101";
const std::string kRemoving = "/app/data.removing-20260101-010101";
const std::string kSetAside = "/app/data.replaced-20260101-010101";
// The lines every successful restore ends with, for an archive that says it is not encrypted.
const std::string kDone = "√ 还原完成。\n· 数据未加密，直接打开澄川看板即可。\n";

// The error is left out for the kinds whose line shows no cause. In the tables below, Unchecked
// and Matched entries pass one, and it is expected in parentheses after the path, as in
// "b.db（busy）".
KeptFile kept(std::string rel, KeptFile::Why why, std::string error = "") {
  return KeptFile{std::move(rel), why, Error(std::move(error))};
}

// An empty optional means there was no old data to deal with, which differs from olddata::Removed,
// although both are expected to print the success lines alone.
RestoreResult replacedWith(std::optional<OldData> oldData) {
  RestoreResult r;
  r.outcome = RestoreOutcome::Replaced;
  r.oldData = std::move(oldData);
  return r;
}

} // namespace

// Each fate of the old data has its own notice, said before the restore's success; a restore over
// no old data, or one that removed all of it, says nothing about it.
TEST(ConsolePresenter, SaysWhatBecameOfTheOldData) {
  using Why = KeptFile::Why;
  using Whole = olddata::KeptWhole;
  // Seven entries, a.txt to g.txt, go past what the notice lists: the heading counts all 7, five
  // are named, and the last line reports the other 2.
  std::vector<KeptFile> sevenUnbacked;
  for (char c = 'a'; c < 'h'; ++c) sevenUnbacked.push_back(kept(std::string(1, c) + ".txt", Why::NotHeld));
  // Six entries with six different reasons. The Matched one, b.db, is counted apart because the
  // backup has its content, so the notice says 5 would be lost and 1 merely could not be deleted.
  // The others keep their order here with b.db taken out, and the empty relative path of the first
  // is expected as ".".
  std::vector<KeptFile> manyKinds = {
      kept("", Why::Unchecked, "cannot list"), kept("a.db", Why::Differs),
      kept("b.db", Why::Matched, "busy"),      kept("log", Why::LogFolder),
      kept("late.txt", Why::Appeared),         kept("sub/new.txt", Why::NotHeld),
  };
  // safetyBackupMade changes the wording of the kept notice: true compares against the automatic
  // backup just made, false says the content is in no backup at all and drops the sentence about
  // the rest having been checked and deleted. The first half-removed row carries the error "not
  // empty", which the expected text does not show.
  const struct {
    const char* name;
    std::optional<OldData> oldData;
    bool safetyBackupMade;
    std::string want;
  } rows[] = {
      {"no old data", std::nullopt, true, kDone},
      {"removed", olddata::Removed{}, true, kDone},
      {"kept whole: the swap not durable",
       Whole{Whole::Why::SwapNotDurable, Error("flush failed"), kSetAside}, true,
       "！提示：无法确认新数据目录已写入磁盘（flush failed），\n"
       "  旧数据目录已完整保留，其中可能有不在任何备份中的内容（如 log 日志）：\n"
       "  " +
           kSetAside +
           "\n"
           "  确认澄川看板中的数据正常、也不再需要其中的内容后，可手动删除该目录。\n" +
           kDone},
      {"kept whole: the log move not durable",
       Whole{Whole::Why::LogMoveNotDurable, Error("flush failed"), kSetAside}, true,
       "！提示：应用日志 log 已移入还原后的数据目录，但无法确认这一步已写入磁盘\n"
       "  （flush failed），旧数据目录已完整保留：\n"
       "  " +
           kSetAside +
           "\n"
           "  确认澄川看板中的数据和日志正常、也不再需要其中的内容后，可手动删除该目录。\n" +
           kDone},
      {"kept whole: the removal not started",
       Whole{Whole::Why::RemovalNotStarted, Error("rename failed"), kRemoving}, true,
       "！提示：无法开始删除旧数据目录（rename failed），它已完整保留：\n"
       "  " +
           kRemoving +
           "\n"
           "  其中的文件没有逐个核对过。\n"
           "  确认澄川看板中的数据正常、也不再需要其中的内容后，可手动删除该目录。\n" +
           kDone},
      {"kept: every kind of line", olddata::Kept{kKept, manyKinds}, true,
       "！提示：旧数据目录已保留：\n"
       "  " +
           kKept +
           "\n"
           "  其中有 5 处不在刚才的自动备份中，删除它会丢失这些内容：\n"
           "  - 无法核对：.（cannot list）\n"
           "  - 已改动：a.db\n"
           "  - log/（应用日志，未能移入还原后的数据目录）\n"
           "  - 删除期间新出现，未核对：late.txt\n"
           "  - 不在备份中：sub/new.txt\n"
           "  另有 1 个文件与自动备份一致，但删不掉：\n"
           "  - 与备份一致，但删不掉：b.db（busy）\n"
           "  其余旧数据已逐个核对，都在自动备份中，已删除。\n"
           "  需要其中的内容时可从该目录取回，确认不再需要后可手动删除该目录。\n" +
           kDone},
      {"kept: more than are listed, with no safety backup", olddata::Kept{kKept, sevenUnbacked}, false,
       "！提示：旧数据目录已保留：\n"
       "  " +
           kKept +
           "\n"
           "  其中有 7 处不在任何备份中，删除它会丢失这些内容：\n"
           "  - 不在备份中：a.txt\n"
           "  - 不在备份中：b.txt\n"
           "  - 不在备份中：c.txt\n"
           "  - 不在备份中：d.txt\n"
           "  - 不在备份中：e.txt\n"
           "  - ……另有 2 处\n"
           "  需要其中的内容时可从该目录取回，确认不再需要后可手动删除该目录。\n" +
           kDone},
      {"half removed: a folder", olddata::HalfRemoved{kRemoving, {}, Error("not empty")}, true,
       "！提示：旧数据目录删除失败，可稍后手动删除该目录（自动备份中已有其内容）：\n"
       "  " +
           kRemoving + "\n" + kDone},
      {"half removed: files that matched",
       olddata::HalfRemoved{kRemoving, {kept("b.db", Why::Matched, "busy")}, {}}, true,
       "！提示：旧数据目录删除失败，可稍后手动删除该目录（自动备份中已有其内容）：\n"
       "  " +
           kRemoving +
           "\n"
           "  其中 1 个文件与自动备份一致，但删不掉：\n"
           "  - 与备份一致，但删不掉：b.db（busy）\n" +
           kDone},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the trace puts the
  // row's name in the failure message.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const RestoreResult r = replacedWith(row.oldData);
    EXPECT_EQ(printed([&] { presentRestoreOutcome(r, "/app/data", row.safetyBackupMade, false); }), row.want);
  }
}

// A restore that did not replace the data says why and where the data is; a refusal of the last
// check before the swap ends its first line at its first clause.
TEST(ConsolePresenter, SaysWhereTheDataIsWhenTheRestoreFailed) {
  // Untouched and RolledBack must read the same, since the data is in place either way. When the
  // rollback failed, the text must instead give the folder holding the old data and the path to
  // rename it to.
  const struct {
    const char* name;
    RestoreOutcome outcome;
    std::optional<Refusal> refused;
    std::string want;
  } rows[] = {
      {"untouched", RestoreOutcome::Untouched, std::nullopt, "✗ 还原失败: it failed\n现有数据未受影响。\n"},
      {"rolled back", RestoreOutcome::RolledBack, std::nullopt,
       "✗ 还原失败: it failed\n现有数据未受影响。\n"},
      {"refused by the last check", RestoreOutcome::Untouched, refusal::AppRunning{},
       "✗ 还原失败: "
       "检测到澄川看板正在运行，\n请先完全退出程序（关闭窗口即退出，无托盘）后重试\n现有数据未受影响。\n"},
      {"the rollback failed", RestoreOutcome::RollbackFailed, std::nullopt,
       "✗ 还原失败: it failed\n"
       "！原数据没有丢失，它现在位于 " +
           kSetAside +
           "\n"
#ifdef _WIN32
           "  已等待约 30 秒仍无法把它移回原处，可能有杀毒软件或搜索索引正在读取其中的文件。\n"
#endif
           "  请先不要打开澄川看板：把该目录改名为 /app/data\n"
           "  （若该位置已有目录，先把它移走），原数据即恢复原样。\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreResult r;
    r.outcome = row.outcome;
    // Set in every row, the refused one included. That row expects the refusal's text and no "it
    // failed", which shows that a refusal takes the place of the error.
    r.error = Error("it failed");
    r.refused = row.refused;
    // Only a failed rollback leaves the old data away from its place, so the other rows keep this
    // field at its default.
    if (row.outcome == RestoreOutcome::RollbackFailed) r.oldDataSetAside = kSetAside;
    EXPECT_EQ(printed([&] { presentRestoreOutcome(r, "/app/data", true, false); }), row.want);
  }
}

// Each kind of refusal, after "✗ ", with what an earlier run left said first.
TEST(ConsolePresenter, SaysEachRefusal) {
  using namespace refusal;
  // One leftover shared by two rows. Its 2048 bytes are expected as "2.00 KB", and dataDirAbsent
  // goes with the advice to rename the folder back to /app/data.
  Leftovers setAside{
      .found = {Leftover{.kind = Leftover::Kind::SetAside, .path = kSetAside, .files = 3, .bytes = 2048}},
      .dataDir = "/app/data",
      .dataDirAbsent = true};
  const std::string setAsideNotice =
      "！发现上次还原时移开的旧数据目录（3 个文件，2.00 KB）：\n"
      "  " +
      kSetAside +
      "\n"
      "  数据目录不存在，旧数据完整保存在这里。请把该目录改名为以下路径后再运行本工具：\n"
      "  /app/data\n";
  using Step = SafetyBackupFailed::Step;
  // The safety backup rows differ by step: Prepare prints the error directly, Write and ReadBack
  // put their own stage before it, and Problems prints how many there were (2) without the texts
  // "one" and "two". AppRunning stays on one line here, unlike in the failed restore above, where
  // it breaks after the first clause.
  const struct {
    const char* name;
    Refusal refusal;
    std::string want;
  } rows[] = {
      {"app running", AppRunning{},
       "✗ 检测到澄川看板正在运行，请先完全退出程序（关闭窗口即退出，无托盘）后重试\n"},
      {"app state unknown", AppStateUnknown{Error("no process list")},
       "✗ 无法确认澄川看板是否已关闭：no process list\n为安全起见，操作已中止\n"},
      {"data directory a file", DataDirNotADirectory{"/app/data"},
       "✗ 数据目录 /app/data 不是目录，无法还原到这里（请检查 KUV_BR_DATA_DIR 是否指向了文件）\n"},
      {"data directory unreadable, its set-aside data found",
       DataDirUnreadable{"/app/data", Error("denied"), setAside},
       setAsideNotice + "✗ 无法读取数据目录 /app/data 的状态，为保护现有数据，已中止还原：denied\n"},
      {"data directory not found", DataDirUnfit{DataDirUnfit::Why::NotFound, "/app/data", {}},
       "✗ 未找到数据目录 /app/data\n程序可能从未运行过或未安装，请先启动一次澄川看板\n"},
      {"data directory not a directory", DataDirUnfit{DataDirUnfit::Why::NotADirectory, "/app/data", {}},
       "✗ /app/data 不是目录\n"},
      {"no database", DataDirUnfit{DataDirUnfit::Why::NoDatabase, "/app/data", {}},
       "✗ 数据目录 /app/data 中没有 kuv.db（核心数据库缺失），无法备份\n"},
      {"data directory unlocated", DataDirUnlocated{Error("无法确定数据目录")}, "✗ 无法确定数据目录\n"},
      {"work root inside",
       NotProvenOutside{{.kind = hostenv::Containment::Kind::WorkRootInside,
                         .place = "/app/data/w",
                         .dataDir = "/app/data"}},
       "✗ 工作目录 /app/data/w 位于数据目录 /app/data "
       "之内：备份会把以前的备份一并打包，还原会连同安全备份一起删除\n"
       "请把本工具放到数据目录之外的文件夹中再运行\n"},
      {"archive inside", ArchiveInsideDataDir{"/in/a.zip", "/app/data"},
       "✗ 备份包 /in/a.zip 经由链接或挂载，实际位于数据目录 /app/data 之内：还原会把它连同旧数据一起删除\n"
       "请把它复制到导入目录中（不要用链接）后再运行\n"},
      {"application directory inside", AppDirInsideDataDir{"/app", "/app/data"},
       "✗ 数据目录的上级目录 /app 经由链接或挂载，实际位于数据目录 /app/data 之内，无法在这里安全地还原\n"},
      {"import folder unreadable", ImportFolderUnreadable{"/in", Error("denied")},
       "✗ 无法读取导入目录 /in: denied\n"},
      {"no import archive", NoImportArchive{"/in"},
       "✗ 导入目录 /in 中没有 zip 文件，请把要还原的备份放进去\n"},
      {"several import archives", SeveralImportArchives{{"/in/a.zip", "/in/b.zip"}},
       "✗ 导入目录中有多个 zip，无法确定要还原哪一个，请只保留一个后重试：\n  - /in/a.zip\n  - "
       "/in/b.zip\n\n"},
      {"application directory not created", AppDirNotCreated{"/app", Error("read-only")},
       "✗ 无法创建目录 /app: read-only\n"},
      {"data directory busy", DataDirBusy{"/app/data"},
       "✗ 另一个备份或还原正在处理数据目录 /app/data，请等它结束后再试\n"},
      {"lock failed", LockFailed{"/app/data", Error("no locks")},
       "✗ 无法锁定数据目录 /app/data（防止两次运行同时操作）: no locks\n"},
      {"set-aside data without a data directory", SetAsideWithoutData{"/app/data", setAside},
       setAsideNotice +
           "✗ 数据目录 /app/data "
           "不存在，但上次还原移开的旧数据还在（见上）：\n为免把它当作“没有数据”，已中止还原。\n"},
      {"safety backup: prepare", SafetyBackupFailed{Step::Prepare, Error("scan failed"), {}},
       "✗ 还原前自动备份失败，为保护现有数据，已中止还原： scan failed\n"},
      {"safety backup: write", SafetyBackupFailed{Step::Write, Error("disk full"), {}},
       "✗ 还原前自动备份失败，为保护现有数据，已中止还原： 自动备份打包失败: disk full\n"},
      {"safety backup: read back", SafetyBackupFailed{Step::ReadBack, Error("short read"), {}},
       "✗ 还原前自动备份失败，为保护现有数据，已中止还原： 自动备份回读失败: short read\n"},
      {"safety backup: problems", SafetyBackupFailed{Step::Problems, Error(), {"one", "two"}},
       "✗ 还原前自动备份失败，为保护现有数据，已中止还原： 自动备份回读校验未通过（2 "
       "个问题），已删除该备份包\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Comparing the whole output also fixes the order: in the two rows with leftovers, their
    // notice must come before the "✗" line.
    EXPECT_EQ(printed([&] { presentRefusal(row.refusal); }), row.want);
  }
}
