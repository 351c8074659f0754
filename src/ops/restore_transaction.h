// Replacing the data directory with a verified archive: extraction into a staging directory
// beside it, a re-check from disk, then a swap by renames that moves the old data back when
// placing fails. The data directory comes out either as it was or as the archive says.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "archive/manifest.h"
#include "archive/reporters.h"
#include "archive/zip/zip_reader.h"
#include "error.h"
#include "platform/fs.h"

class RestoreReporter : public ProgressReporter {
public:
  // A file of the archive is written to the staging directory (its size as the manifest says).
  virtual void fileExtracted(const std::string& /*archiveName*/, int64_t /*size*/) {}
  // From the interrupt watcher's thread: an interrupt or termination request arrived before the
  // swap (the process ends after the staging directory is removed) or during it (it goes on).
  virtual void interruptBeforeSwap() {}
  virtual void interruptDuringSwap() {}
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
  Error error; // why it failed; unused when Replaced
  // RollbackFailed: where the old data is now. Replaced: a directory holding the old data that
  // is still there (its removal failed, or was not safe yet), or empty.
  std::string setAsideDir;
  // Replaced: set when the swap's renames could not be confirmed on stable storage; the old
  // data is then kept in setAsideDir.
  std::optional<Error> notDurable;

  bool replaced() const { return outcome == RestoreOutcome::Replaced; }
};

// zipPath must have passed verifyZipFile, which gave `manifest`; appDir is the parent of
// dataDir, where the staging and set-aside directories are made. dataDirExists is the
// command's one look at dataDir (a directory, or absent). Prints nothing: every directory and
// file operation goes through `fs`, and what happens is told to `reporter` (extracted files,
// interrupts, progress), which the watcher thread also calls.
RestoreResult applyRestore(const std::string& zipPath, const Manifest& manifest, const std::string& dataDir,
                           const std::string& appDir, bool dataDirExists, platform::FileSystem& fs,
                           RestoreReporter& reporter);

struct FileDigest {
  std::string sha256; // 64 lower-case hexadecimal digits
  uint64_t bytes = 0;
};
// onChunk, when given, hears the size of each chunk read (for the progress line).
Result<FileDigest> sha256File(const std::string& path, platform::FileSystem& fs,
                              const std::function<void(size_t)>& onChunk = {});
