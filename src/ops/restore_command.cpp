#include "ops/restore_command.h"

#include <optional>

#include "archive/backup_writer.h"
#include "archive/scan.h"
#include "archive/verifier.h"
#include "console/prompt.h"
#include "disk_names.h"
#include "hostenv/encryption_probe.h"
#include "hostenv/locations.h"
#include "ops/console_presenter.h"
#include "ops/console_reporters.h"
#include "ops/plans.h"
#include "ops/restore_transaction.h"
#include "ops/safety_backup_notice.h"
#include "platform/fs.h"
#include "text/text.h"

namespace {

constexpr const char* kRestoreNotStarted = "！收到中断信号：还原没有开始，数据没有被改动。";

} // namespace

Result<SafetyBackup> autoBackupBeforeRestore(const std::string& dataDir, platform::FileSystem& fs,
                                             InterruptExit& onInterrupt) {
  ConsoleBackupReporter reporter;
  auto scan = scanDataDir(dataDir, fs, &reporter);
  if (!scan) return fail(scan.error());
  if (scan->linksSkipped) reporter.linksSkipped();
  if (scan->specialFilesSkipped) reporter.specialFilesSkipped();
  SafetyBackup safety;
  if (scan->files.empty()) {
    // Nothing to back up, and so nothing held: any file found in the old data keeps it.
    println("· 现有数据目录为空，跳过自动备份。");
    return safety;
  }
  std::optional<bool> encrypted;
  if (auto probed = detectEncrypted(dataDir, fs)) encrypted = *probed;
  auto folder = workDir(kAutoBackupFolder, fs);
  if (!folder) return fail(folder.error());
  auto zipPath = timestampName(*folder, kSafetyBackupArchiveBase, kArchiveExtension, fs);
  if (!zipPath) return fail(zipPath.error());

  // Until it is read back, the safety backup is no backup: an interrupt removes it. Said before
  // the path is shown, so an interrupt that answers the line already gets this notice.
  constexpr const char* kUnfinished =
      "！收到中断信号：自动备份没有完成（已删除），还原没有开始，数据没有被改动。";
  onInterrupt.during(kUnfinished, {*zipPath + kPartialSuffix, *zipPath}, InterruptExit::Writer::Busy);
  println("  自动备份到：" + *zipPath);
  auto written = createBackupZip({.dataDir = dataDir,
                                  .zipPath = *zipPath,
                                  .encrypted = encrypted,
                                  .keepGoing = onInterrupt.keepGoingFn()},
                                 fs, reporter);
  onInterrupt.stopIfInterrupted();
  if (!written) return failWrap("自动备份打包失败: ", written.error());
  onInterrupt.during(kUnfinished, {*zipPath});
  ConsoleReadBackReporter readBackProgress;
  auto readBack = verifyZipFile(*zipPath, fs, restorePlaceOf(dataDir), readBackProgress);
  if (readBack && readBack->problems.empty()) {
    onInterrupt.during(kRestoreNotStarted);
    println("  √ 自动备份完成并校验通过。");
    safety.made = true;
    safety.held = heldBy(readBack->manifest);
    return safety;
  }
  (void)fs.removeFile(
      *zipPath); // an unverified safety backup is no backup; failing to remove it changes nothing
  if (!readBack) return failWrap("自动备份回读失败: ", readBack.error());
  return fail("自动备份回读校验未通过（" + std::to_string(readBack->problems.size()) +
              " 个问题），已删除该备份包");
}

void runRestore(platform::FileSystem& fs) {
  presentHeading("还 原");
  auto plan = planRestore(fs);
  if (!plan) return presentRefusal(plan.error());

  // From the check to the last question before the swap the data directory is not touched; the
  // restore transaction takes over interrupts itself.
  std::optional<InterruptExit> onInterrupt(std::in_place, fs);
  onInterrupt->during(kRestoreNotStarted);
  presentArchiveCheckStart(plan->zipPath);
  ConsoleProgressReporter progress;
  const std::string target = plan->state ? plan->state->dataDir : plan->configured.value_or(std::string());
  const auto verified = verifyZipFile(plan->zipPath, fs, restorePlaceOf(target), progress);
  if (!presentArchiveCheck(verified)) return;
  const Manifest& manifest = verified->manifest;
  if (!plan->configured)
    return presentRefusal(Refusal(Refusal::Kind::DataDirUnlocated, plan->configured.error()));
  const DataDirState& state = *plan->state;
  const bool exists = plan->dataDirExists();

  presentRestorePlan(*plan, manifest);
  if (!confirm("确认执行还原？")) return presentCancelled();

  auto started = startRestore(state, fs);
  if (!started) return presentRefusal(started.error());
  presentLeftovers(started->leftovers);

  SafetyBackup safety;
  presentSafetyBackupStart(exists);
  if (exists) {
    auto backedUp = autoBackupBeforeRestore(state.dataDir, fs, *onInterrupt);
    if (!backedUp) return presentRefusal(Refusal(Refusal::Kind::SafetyBackupFailed, backedUp.error()));
    safety = std::move(*backedUp);
  }
  if (auto running = refuseIfAppRunning()) return presentRefusal(*running);
  onInterrupt.reset();

  ConsoleRestoreReporter reporter;
  // The extraction and the re-check each go through every file of the backup.
  reporter.setFilesOfBytePhases(static_cast<int64_t>(manifest.Files.size()));
  RestoreRequest request;
  request.zipPath = plan->zipPath;
  request.manifest = &manifest;
  request.dataDir = state.dataDir;
  request.appDir = state.appDir;
  request.dataDirExists = exists;
  request.held = &safety.held;
  // Once more right before the swap: the extraction can take long enough for the user to start
  // the host application meanwhile.
  request.lastCheck = []() -> Status {
    if (auto running = refuseIfAppRunning()) {
      // Printed after "✗ 还原失败: ", where the refusal's first clause ends the line.
      std::string why = refusalText(*running);
      if (const size_t comma = why.find("，"); comma != std::string::npos && comma < why.find('\n'))
        why.insert(comma + std::string_view("，").size(), "\n");
      return fail(why);
    }
    return {};
  };
  const RestoreResult restored = applyRestore(request, fs, reporter);
  presentRestoreOutcome(restored, state.dataDir, safety.made, manifest.Encrypted);
  if (restored.replaced()) noticeSafetyBackups(fs);
}
