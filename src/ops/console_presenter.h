// The console's words for what the commands decide and what their steps did. Every line the
// backup, verify and restore commands print about a plan, a refusal or an outcome is built
// here; the plans themselves (ops/plans.h) print nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "archive/manifest.h"
#include "archive/verifier.h"
#include "ops/plans.h"
#include "ops/restore_transaction.h"

// An empty line, then the command's banner.
void presentHeading(const std::string& title);
void presentCancelled();
// "✗ ", then what failed: a step of the command's own, not a decision.
void presentFailure(const Error& e);
void presentFailure(const std::string& before, const Error& e);

// What a refusal says after "✗ ".
std::string refusalText(const Refusal& r);
// Its leftovers, then "✗ " and its text.
void presentRefusal(const Refusal& r);
// One notice per leftover, in the order found.
void presentLeftovers(const Leftovers& l);
// Why a containment finding stops the command.
std::string containmentText(const Containment& c);

// What the backup found before the listing; then its refusal, if any. True when it may go on.
bool presentBackupPlanning(const BackupPlanning& p);
void presentBackupListing(const std::string& dataDir, const std::vector<PlannedFile>& files);
void presentBackupTarget(const std::string& zipPath);
// Right before the question, when the listing was long: each warning said before it, once more
// in one line.
void presentBackupReminders(const BackupPlan& plan, size_t listedFiles);
// The outcome once the archive is written: the warnings, or success and the encryption reminder.
void presentBackupWritten(bool appStartedMeanwhile, const std::vector<std::string>& restoreBlockers,
                          const std::optional<EncryptionFinding>& encryption);

void presentArchiveCheckStart(const std::string& zipPath);
// The restore's archive check: true when it passed.
bool presentArchiveCheck(const Result<VerifyResult>& verified);
// What the restore is about to do, up to the question.
void presentRestorePlan(const RestorePlan& plan, const Manifest& manifest);
void presentSafetyBackupStart(bool dataDirExists);
void presentRestoreOutcome(const RestoreResult& r, const std::string& dataDir, bool safetyBackupMade,
                           const std::optional<bool>& encrypted);

void presentVerifyChoices(const std::vector<VerifyCandidate>& candidates);
void presentInvalidChoice();
void presentVerifying(const std::string& zipPath);
void presentVerifyOutcome(const Result<VerifyResult>& verified);
