#include "ops/restore_command.h"

#include <algorithm>
#include <optional>

#include "archive/path_rules.h"
#include "console/prompt.h"
#include "ops/console_presenter.h"
#include "ops/console_reporters.h"
#include "ops/interrupt_exit.h"
#include "ops/plans.h"
#include "ops/restore_transaction.h"
#include "ops/safety_backup.h"
#include "ops/safety_backup_notice.h"
#include "platform/fs.h"

namespace ops {

void runRestore(platform::FileSystem& fs) {
  // From the planning (the host check can take seconds) to the last question before the swap the
  // data directory is not touched; the restore transaction takes over interrupts itself.
  std::optional<InterruptExit> onInterrupt(std::in_place, fs);
  onInterrupt->during(kRestoreNotStarted);
  presentHeading("还 原");
  auto plan = planRestore(fs);
  if (!plan) return presentRefusal(plan.error());

  presentArchiveCheckStart(plan->zipPath);
  ConsoleProgressReporter progress;
  const CheckedArchive checked =
      checkImportArchive(plan->zipPath, restorePlaceFor(plan->state), fs, progress);
  const Result<archive::VerifyResult>& verified = checked.verified;
  presentArchiveCheck(verified);
  if (!archivePassed(verified)) return;
  const archive::Manifest& manifest = verified->manifest;
  if (!plan->configured) return presentRefusal(refusal::DataDirUnlocated{plan->configured.error()});
  const hostenv::DataDirState& state = *plan->state;
  const bool exists = plan->dataDirExists();

  presentRestorePlan(*plan, manifest);
  if (!console::confirm("确认执行还原？")) return presentCancelled();

  auto started = startRestore(state, fs);
  if (!started) return presentRefusal(started.error());
  // Under the lock, what appeared since the plan was made.
  std::erase_if(started->leftovers.found, [&](const Leftover& now) {
    return std::ranges::any_of(plan->leftovers.found, [&](const Leftover& seen) {
      return seen.kind == now.kind && seen.path == now.path;
    });
  });
  presentLeftovers(started->leftovers);

  presentSafetyBackupStart(exists);
  // Without a data directory there is nothing to back up, and nothing held.
  SafetyBackupOutcome safety =
      exists ? autoBackupBeforeRestore(state.dataDir, fs, *onInterrupt) : SafetyBackup{};
  if (exists) presentSafetyBackupOutcome(safety);
  if (!safety) return;
  if (auto running = refuseIfAppRunning()) return presentRefusal(*running);
  onInterrupt.reset();
  presentRestoreStart();

  ConsoleRestoreReporter reporter;
  // The extraction and the re-check each go through every file of the backup.
  reporter.setFilesOfBytePhases(static_cast<int64_t>(manifest.Files.size()));
  RestoreRequest request;
  request.archive = checked.reader.get();
  request.manifest = &manifest;
  request.dataDir = state.dataDir;
  request.appDir = state.appDir;
  request.dataDirExists = exists;
  request.held = &safety->held;
  // Once more right before the swap: the extraction can take long enough for the user to start
  // the host application meanwhile.
  request.lastCheck = refuseIfAppRunning;
  const RestoreResult restored = applyRestore(request, fs, reporter);
  presentRestoreOutcome(restored, state.dataDir, safety->made, manifest.Encrypted);
  if (restored.replaced()) noticeSafetyBackups(fs);
}

} // namespace ops
