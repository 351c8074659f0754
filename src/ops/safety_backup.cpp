#include "ops/safety_backup.h"

#include <optional>

#include "archive/backup_writer.h"
#include "archive/path_rules.h"
#include "archive/scan.h"
#include "archive/verifier.h"
#include "disk_names.h"
#include "hostenv/encryption_probe.h"
#include "hostenv/locations.h"
#include "ops/console_presenter.h"
#include "ops/console_reporters.h"

namespace ops {

SafetyBackupOutcome autoBackupBeforeRestore(const std::string& dataDir, platform::FileSystem& fs,
                                            InterruptExit& onInterrupt) {
  using Failed = refusal::SafetyBackupFailed;
  auto failed = [](Failed::Step step, Error e) { return std::unexpected(Failed{step, std::move(e), {}}); };
  // One walk, handed to the writer: nothing waits between the two, and the data directory is
  // listed once for the safety backup.
  ConsoleBackupReporter reporter;
  auto scan = archive::scanDataDirReporting(dataDir, fs, reporter);
  if (!scan) return failed(Failed::Step::Prepare, scan.error());
  // Nothing to back up, and so nothing held: any file found in the old data keeps it.
  if (scan->files.empty()) return SafetyBackup{};
  std::optional<bool> encrypted;
  if (auto probed = hostenv::detectEncrypted(dataDir, fs)) encrypted = *probed;
  auto folder = hostenv::workDir(kAutoBackupFolder, fs);
  if (!folder) return failed(Failed::Step::Prepare, folder.error());
  auto zipPath = hostenv::timestampName(*folder, kSafetyBackupArchiveBase, kArchiveExtension, fs);
  if (!zipPath) return failed(Failed::Step::Prepare, zipPath.error());

  // Until it is read back, the safety backup is no backup: an interrupt removes it. Said before
  // the path is shown, so an interrupt that answers the line already gets this notice.
  constexpr const char* kUnfinished =
      "！收到中断信号：自动备份没有完成（已删除），还原没有开始，数据没有被改动。";
  onInterrupt.during(kUnfinished, {partialPathOf(*zipPath), *zipPath}, InterruptExit::Writer::Busy);
  presentSafetyBackupTarget(*zipPath);
  auto written = archive::createBackupZip({.dataDir = dataDir,
                                           .zipPath = *zipPath,
                                           .encrypted = encrypted,
                                           .keepGoing = onInterrupt.keepGoingFn(),
                                           .scanned = &*scan},
                                          fs, reporter);
  onInterrupt.stopIfInterrupted();
  if (!written) return failed(Failed::Step::Write, written.error());
  onInterrupt.during(kUnfinished, {*zipPath});
  ConsoleReadBackReporter readBackProgress;
  auto readBack = archive::verifyZipFile(*zipPath, fs, archive::restorePlaceOf(dataDir), readBackProgress);
  if (readBack && readBack->problems.empty()) {
    onInterrupt.during(kRestoreNotStarted);
    return SafetyBackup{.made = true, .held = heldBy(readBack->manifest)};
  }
  (void)fs.removeFile(
      *zipPath); // an unverified safety backup is no backup; failing to remove it changes nothing
  if (!readBack) return failed(Failed::Step::ReadBack, readBack.error());
  return std::unexpected(Failed{Failed::Step::Problems, Error(), std::move(readBack->problems)});
}

} // namespace ops
