// Replacing the data directory with a verified archive: extraction into a staging directory
// beside it, a re-check from disk, then a swap by renames that moves the old data back when
// placing fails. The data directory comes out either as it was or as the archive says.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/manifest.h"
#include "archive/reporters.h"
#include "archive/zip/zip_reader.h"
#include "error.h"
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

// What a verified backup holds of a data directory: each file's size and SHA-256 by its path
// relative to the data directory (native separators). After the swap, a file of the old data is
// deleted only when its bytes, read right before the deletion, are the bytes held here.
struct HeldFile {
  int64_t size = 0;
  std::string sha256;
};
using HeldData = std::unordered_map<std::string, HeldFile>;
// The files of a manifest that verifyOpenedZip passed, by relative path.
HeldData heldBy(const archive::Manifest& verified);

// A file (or the log folder) of the old data that stays in the kept directory, and why.
struct KeptFile {
  enum class Why {
    NotHeld,   // no verified backup holds a file of that name (scratch names, a file made since)
    Differs,   // its bytes are not the ones the backup holds (written since it was read)
    Unchecked, // it could not be read (or its folder not reached): error
    LogFolder, // the old log folder, which no backup holds, could not move into the new data
    Matched,   // its bytes are the ones the backup holds, but it could not be deleted: error
    Appeared,  // found when the folder was left, put there after the listing: never checked
  };
  std::string relPath; // native separators
  Why why = Why::NotHeld;
  Error error; // Unchecked: why
};

// Where the user's data is after applyRestore, whatever happened.
enum class RestoreOutcome {
  Untouched,      // failed before the swap: the data directory is as it was
  RolledBack,     // placing failed and the old data was moved back: as it was
  RollbackFailed, // placing and moving back failed: the old data is whole in setAsideDir
  Replaced,       // the archive's data is in place
};

struct RestoreResult {
  RestoreOutcome outcome = RestoreOutcome::Untouched;
  Error error; // why it failed; unused when Replaced or refused
  // Untouched: the last check before the swap refused it (the request's lastCheck).
  std::optional<Refusal> refused;
  // RollbackFailed: where the old data is now. Replaced: a directory holding the old data that
  // is still there (for one of the reasons below, or because its removal failed), or empty.
  std::string setAsideDir;
  // Replaced: set when the swap's renames could not be confirmed on stable storage; the old
  // data is then kept in setAsideDir.
  std::optional<Error> notDurable;
  // Replaced: what stays of the old data in setAsideDir, in path order: the files that no
  // verified backup holds as they are now (a kept directory then), and those that matched the
  // backup but could not be deleted (Matched). Everything else of the old data is gone.
  std::vector<KeptFile> kept;
  // Replaced: the old log folder moved into the new data directory, but the move could not be
  // made durable; the rest of the old data is kept whole in setAsideDir.
  std::optional<Error> logMoveNotDurable;
  // Replaced: a folder of the old data could not be removed. When kept holds nothing but Matched
  // files, what is left in setAsideDir holds nothing the backup lacks.
  std::optional<Error> removalFailed;
  // Replaced: the removal could not begin (the old data could not be renamed for it, or the
  // rename not made durable); the old data is kept whole and unchecked in setAsideDir.
  std::optional<Error> removalNotStarted;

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
