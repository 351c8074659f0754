// What each command decides before it acts, and what a written backup comes to. A plan function
// looks at the world (the data directory, the work folders, the host application) and returns
// either what will be done or why nothing will be (ops/refusal.h); it prints nothing. The console presenter
// (ops/console_presenter.h) turns both into the lines the user reads, and the command carries the plan out.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/manifest.h"
#include "archive/verifier.h"
#include "archive/zip/zip_reader.h"
#include "error.h"
#include "hostenv/locations.h"
#include "hostenv/work_root_guard.h"
#include "ops/leftovers.h"
#include "ops/refusal.h"
#include "platform/fs.h"
#include "platform/lock.h"

namespace ops {

template <class T> using Planned = std::expected<T, Refusal>;

// The host application must not run while its data directory is read or replaced.
std::optional<Refusal> refuseIfAppRunning();

// What the user is told of the data's encryption before a backup.
struct EncryptionFinding {
  enum class Kind { Unknown, Encrypted, Plain };
  Kind kind = Kind::Unknown;
  Error problem; // Unknown: why the database could not be read
  std::optional<bool> recorded() const;
};

// A backup's plan. A refusal can come after some of it was found; what was found is said first,
// in this order, so each part is present only once the checks before it passed.
struct BackupPlan {
  hostenv::DataDirs dirs;
  std::optional<platform::FileLock> lock; // absent where no lock file can be made (read-only media)
  std::optional<Leftovers> leftovers;
  std::optional<EncryptionFinding> encryption;
};
struct BackupPlanning {
  BackupPlan plan;
  std::optional<Refusal> refusal;
};
// The host application first, then the data directory from the configuration.
BackupPlanning planBackup(platform::FileSystem& fs);
// The same for the data directory that overrideDir names (empty: the default place), with no
// look at the host application.
BackupPlanning planBackupOf(const std::string& overrideDir, platform::FileSystem& fs);

// What a backup that was written comes to, decided once the archive is closed.
struct BackupVerdict {
  // The host application was found running once the archive was written: the copy may mix
  // states of its files.
  bool appStartedMeanwhile = false;
  // Why this tool could not verify or restore the archive (the problem lines a verification
  // of it would give); empty when nothing stands in the way. The writer stores such files
  // anyway, since only readers enforce the rules, and the archive stays: other unzip tools can
  // still read it, but calling it a success would let the user delete their data trusting it.
  std::vector<std::string> restoreBlockers;
  bool succeeded() const { return restoreBlockers.empty(); }
};
// From the manifest createBackupZip wrote for dataDir and the host-application check made after
// it (a check that cannot tell counts as not running: the backup's own check passed).
BackupVerdict judgeWrittenBackup(const archive::Manifest& written, const std::string& dataDir,
                                 const Result<bool>& appRunning);
// The restore blockers alone: the verifier's rules applied to what was written, with the names
// measured where a restore of it would put them, into dataDir, the one backed up.
std::vector<std::string> restoreBlockers(const archive::Manifest& written, const std::string& dataDir);

// Where a restore puts an archive's names, so their lengths are measured there: the data
// directory it replaces, found as the restore finds it (a link followed to its target), or
// nothing known when no data directory can be located. Verification, the restore, its safety
// backup's read-back and a backup's closing check all go by this one place, so that what one
// of them passes none of the others refuses.
archive::RestorePlace restorePlaceFor(const std::optional<hostenv::DataDirState>& state);
// The same for the configured data directory (or the failure to locate it), looked at here.
archive::RestorePlace restorePlaceFor(const Result<std::string>& configured,
                                      platform::ReadOnlyFileSystem& fs);

// One file to back up and its size, when it could be read.
struct PlannedFile {
  std::string relPath;
  std::optional<int64_t> size;
};
std::vector<PlannedFile> sizeFiles(const std::string& dataDir, const std::vector<std::string>& relPaths,
                                   platform::ReadOnlyFileSystem& fs);

// A restore's plan, up to the archive's verification.
struct RestorePlan {
  std::string zipPath;                        // the single archive in the import folder
  Result<std::string> configured;             // the data directory's path, or why it is not known
  std::optional<hostenv::DataDirState> state; // what is there, when it is known
  Leftovers leftovers;                        // what earlier runs left beside it, when it is known
  bool dataDirExists() const { return state && state->kind != hostenv::DataDirState::Kind::Absent; }
};
// The host application first, then the data directory from the configuration.
Planned<RestorePlan> planRestore(platform::ReadOnlyFileSystem& fs);
// The same for a given data directory path (or the failure to locate one), with no look at the
// host application.
Planned<RestorePlan> planRestoreOf(const Result<std::string>& configured, platform::ReadOnlyFileSystem& fs);
// The restore's archive check, on an archive opened here and kept open for the restore: it
// extracts from this very reader, so what was verified is what is written, whatever is put at
// the path meanwhile.
struct CheckedArchive {
  std::unique_ptr<zip::Reader> reader; // null when the archive could not be opened
  Result<archive::VerifyResult> verified;
};
CheckedArchive checkImportArchive(const std::string& zipPath, const archive::RestorePlace& place,
                                  platform::ReadOnlyFileSystem& fs, archive::ProgressReporter& progress);
// Whether the restore's archive check lets it go on: the archive was read and passed.
bool archivePassed(const Result<archive::VerifyResult>& verified);
// The single archive (".zip" in any letter case) in the import folder, as a relative path.
Planned<std::string> findImportZip(platform::ReadOnlyFileSystem& fs);

// What the restore holds once confirmed: the lock, and what an earlier run left.
struct RestoreStart {
  platform::FileLock lock;
  Leftovers leftovers;
};
Planned<RestoreStart> startRestore(const hostenv::DataDirState& state, platform::FileSystem& fs);

// The verify command's choice: the archives below the work root and their sizes.
struct VerifyCandidate {
  std::string path;
  std::optional<int64_t> size;
};
std::vector<VerifyCandidate> planVerify(platform::ReadOnlyFileSystem& fs);

} // namespace ops
