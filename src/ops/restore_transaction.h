// Replacing the data directory with a verified archive: extraction into a staging directory
// beside it, a re-check from disk, then a swap by renames that moves the old data back when
// placing fails. The data directory comes out either as it was or as the archive says.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "archive/manifest.h"
#include "archive/reporters.h"
#include "archive/zip/zip_reader.h"
#include "error.h"
#include "ops/old_data.h"
#include "ops/refusal.h"
#include "platform/fs.h"

namespace ops {

class RestoreReporter : public archive::ProgressReporter {
public:
  // A file of the archive is written to the staging directory (its size as the manifest says).
  virtual void fileExtracted(const std::string& /*archiveName*/, int64_t /*size*/) {}
  // From the interrupt watcher's thread: an interrupt or termination request arrived before the
  // swap (the process ends after the staging directory is removed) or during it (it goes on).
  virtual void interruptBeforeSwap() {}
  virtual void interruptDuringSwap() {}
  // From the interrupt watcher's thread: an interrupt stops the removal of the old data after the
  // swap at the next file; what was not removed stays in `removingDir`, and the process ends.
  virtual void interruptDuringRemoval(const std::string& /*removingDir*/) {}
  // The old data directory's log folder was moved into the restored data directory, durably.
  virtual void logFolderKept() {}
};

// How the restore's parallel steps (the extraction, the re-check, the removal of the old data)
// hand out work and report it: a file costs its bytes plus this much (its opening, creation or
// deletion, and closing), and the main thread reports the workers' progress this often.
inline constexpr uint64_t kPerFileCost = 16 * 1024;
inline constexpr auto kRestoreReportEvery = std::chrono::milliseconds(20);

// Where the user's data is after applyRestore, whatever happened.
enum class RestoreOutcome {
  Untouched,      // failed before the swap: the data directory is as it was
  RolledBack,     // placing failed and the old data was moved back: as it was
  RollbackFailed, // placing and moving back failed: the old data is whole in oldDataSetAside
  Replaced,       // the archive's data is in place
};

struct RestoreResult {
  RestoreOutcome outcome = RestoreOutcome::Untouched;
  Error error; // why it failed; unused when Replaced or refused
  // Untouched: the last check before the swap refused it (the request's lastCheck).
  std::optional<Refusal> refused;
  // RollbackFailed: the folder the whole old data was moved aside to, and is still in.
  std::string oldDataSetAside;
  // Replaced over old data: what became of it, and the folder that holds what is left.
  std::optional<OldData> oldData;

  bool replaced() const { return outcome == RestoreOutcome::Replaced; }
};

struct RestoreRequest {
  // The open archive that passed verifyOpenedZip, which gave `manifest`: extracted from as it
  // is, never opened again by its path.
  zip::Reader* archive = nullptr;
  const archive::Manifest* manifest = nullptr;
  std::string dataDir;        // the directory to replace (a link's target, never the link)
  std::string appDir;         // its parent: the staging and set-aside directories go here
  bool dataDirExists = false; // the command's one look at dataDir (a directory, or absent)
  // What the verified safety backup of dataDir holds. Null or empty when none was made: every
  // file found in the old data then stays.
  const HeldData* held = nullptr;
  // Asked right before the swap (whether the host application is running); a refusal ends the
  // restore with the data directory untouched, and comes back in RestoreResult::refused.
  std::function<std::optional<Refusal>()> lastCheck;
};

// Prints nothing itself. Every directory and file operation goes through `fs`; what happens is
// told to `reporter` (extracted files, interrupts, progress), which the watcher thread also
// calls.
RestoreResult applyRestore(const RestoreRequest& request, platform::FileSystem& fs,
                           RestoreReporter& reporter);

struct FileDigest {
  std::string sha256; // 64 lower-case hexadecimal digits
  uint64_t bytes = 0;
};
// onChunk, when given, hears the size of each chunk read (for the progress line).
Result<FileDigest> sha256File(const std::string& path, platform::FileSystem& fs,
                              const std::function<void(size_t)>& onChunk = {});

} // namespace ops
