// The console's words for what the commands decide and what their steps did: the lines the
// backup, verify and restore commands print about a plan, a refusal or an outcome are built
// here; the plans themselves (ops/plans.h) print nothing. Elsewhere, each for its own reason:
// the events reported in the middle of the work (ops/console_reporters.h), the interrupt line
// InterruptExit's watcher prints as the process ends, the safety backups' count
// (ops/safety_backup_notice.h) and the questions the command bodies ask. A presenter decides
// nothing: it returns nothing, and the command goes by the value it was given. Every path and
// outside name in these lines goes through shown() (ops/command_texts.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "archive/manifest.h"
#include "archive/verifier.h"
#include "ops/plans.h"
#include "ops/refusal.h"
#include "ops/restore_transaction.h"
#include "ops/safety_backup.h"

namespace ops {

// An empty line, then the command's banner.
void presentHeading(const std::string& title);
void presentCancelled();
// "✗ ", then what failed: a step of the command's own, not a decision.
void presentFailure(const Error& e);
void presentFailure(const std::string& before, const Error& e);

// Its leftovers, then "✗ " and what it says.
void presentRefusal(const Refusal& r);
// One notice per leftover, in the order found.
void presentLeftovers(const Leftovers& l);
// Why a containment finding stops the command.
std::string containmentText(const hostenv::Containment& c);

// What the backup found before the listing; then its refusal, if any.
void presentBackupPlanning(const BackupPlanning& p);
void presentBackupListing(const std::string& dataDir, const std::vector<PlannedFile>& files);
void presentBackupTarget(const std::string& zipPath);
// Right before the question, when the listing was long: each warning said before it, once more
// in one line.
void presentBackupReminders(const BackupPlan& plan, size_t listedFiles);
// The outcome once the archive is written: the warnings, or success, where the archive is (its
// size when it could be read) and the encryption reminder.
void presentBackupWritten(const BackupVerdict& verdict, const std::optional<EncryptionFinding>& encryption,
                          const std::string& zipPath, const std::optional<int64_t>& zipBytes);

void presentArchiveCheckStart(const std::string& zipPath);
// The restore's archive check: why it failed, or that it passed (archivePassed).
void presentArchiveCheck(const Result<archive::VerifyResult>& verified);
// What the restore is about to do, up to the question: what earlier runs left first.
void presentRestorePlan(const RestorePlan& plan, const archive::Manifest& manifest);
void presentSafetyBackupStart(bool dataDirExists);
// Where the safety backup goes, said between the interrupt notice's registration and the writing.
void presentSafetyBackupTarget(const std::string& zipPath);
// Before the restore transaction's own lines.
void presentRestoreStart();
// Read back and passed, skipped for an empty data directory, or the failure that stops the restore.
void presentSafetyBackupOutcome(const SafetyBackupOutcome& outcome);
// Replaced, or why not and where the data is: a refusal of the last check before the swap ends
// its first line after "✗ 还原失败: " at its first clause.
void presentRestoreOutcome(const RestoreResult& r, const std::string& dataDir, bool safetyBackupMade,
                           const std::optional<bool>& encrypted);

void presentVerifyChoices(const std::vector<VerifyCandidate>& candidates);
void presentInvalidChoice();
void presentVerifying(const std::string& zipPath);
void presentVerifyOutcome(const Result<archive::VerifyResult>& verified);

} // namespace ops
