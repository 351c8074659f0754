#include "ops/backup_command.h"

#include <optional>

#include "archive/backup_writer.h"
#include "archive/scan.h"
#include "console/prompt.h"
#include "disk_names.h"
#include "hostenv/locations.h"
#include "hostenv/process_check.h"
#include "ops/console_presenter.h"
#include "ops/console_reporters.h"
#include "ops/interrupt_exit.h"
#include "ops/plans.h"
#include "platform/fs.h"

namespace ops {

void runBackup(platform::FileSystem& fs) {
  // Until the question is answered nothing is written: an interrupt says so and ends the process.
  std::optional<InterruptExit> onInterrupt(std::in_place, fs);
  onInterrupt->during("！收到中断信号：备份没有开始，数据没有被改动。");
  presentHeading("备 份");
  const BackupPlanning planning = planBackup(fs);
  presentBackupPlanning(planning);
  if (planning.refusal) return;
  const std::string& dataDir = planning.plan.dirs.dataDir;

  ConsoleBackupReporter reporter;
  {
    // Only for the listing: the writer walks the folder again when it starts, so this list of
    // every name is not held through the backup.
    auto scan = archive::scanDataDirReporting(dataDir, fs, reporter);
    if (!scan) return presentFailure(scan.error());
    presentBackupListing(dataDir, sizeFiles(dataDir, scan->files, fs));
    presentBackupReminders(planning.plan, scan->files.size());
  }

  if (!console::confirm("\n确认开始备份？")) return presentCancelled();
  auto folder = hostenv::workDir(kBackupFolder, fs);
  if (!folder) return presentFailure(folder.error());
  auto zipPath = hostenv::timestampName(*folder, kBackupArchiveBase, kArchiveExtension, fs);
  if (!zipPath) return presentFailure("生成备份文件名失败: ", zipPath.error());

  archive::Manifest written;
  onInterrupt->during("！收到中断信号：备份没有完成，未完成的备份文件已删除，数据没有被改动。",
                      {partialPathOf(*zipPath), *zipPath}, InterruptExit::Writer::Busy);
  presentBackupTarget(*zipPath);
  auto r = archive::createBackupZip({.dataDir = dataDir,
                                     .zipPath = *zipPath,
                                     .encrypted = planning.plan.encryption->recorded(),
                                     .written = &written,
                                     .keepGoing = onInterrupt->keepGoingFn()},
                                    fs, reporter);
  onInterrupt->stopIfInterrupted();
  // Written and closed: an interrupt from here on must not remove it.
  onInterrupt.reset();
  if (!r) return presentFailure("备份失败: ", r.error());
  // Every reason a verification of this archive would fail is known before success is claimed.
  auto zipInfo = fs.statPath(*zipPath);
  presentBackupWritten(judgeWrittenBackup(written, dataDir, hostenv::isAppRunning()),
                       planning.plan.encryption, *zipPath,
                       zipInfo ? std::optional<int64_t>(static_cast<int64_t>(zipInfo->size)) : std::nullopt);
}

} // namespace ops
