// Replacing the data directory with a verified archive: extraction into a staging directory
// beside it, a re-check from disk, then a swap by renames that moves the old data back when
// placing fails. The data directory comes out either as it was or as the archive says.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/data_record.h"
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
  // The old data directory's log folder now lies in the restored data directory.
  virtual void logFolderKept() {}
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
  // is still there (for one of the reasons below, or because its removal failed), or empty.
  std::string setAsideDir;
  // Replaced: set when the swap's renames could not be confirmed on stable storage; the old
  // data is then kept in setAsideDir.
  std::optional<Error> notDurable;
  // Replaced: what the old data holds that the record of the safety backup does not (files
  // changed, added or removed since it was read); the old data is then kept.
  std::vector<TreeDifference> differences;
  // Replaced: the old log folder could not be moved into the new data directory (the archive
  // brought one of its own, or the move failed); it stays with the kept old data.
  bool logLeftInOldData = false;
  // Replaced: the old data could not be held against the record; it is kept.
  std::optional<Error> notCompared;

  bool replaced() const { return outcome == RestoreOutcome::Replaced; }
};

struct RestoreRequest {
  std::string zipPath; // passed verifyZipFile, which gave `manifest`
  const Manifest* manifest = nullptr;
  std::string dataDir;        // the directory to replace (a link's target, never the link)
  std::string appDir;         // its parent: the staging and set-aside directories go here
  bool dataDirExists = false; // the command's one look at dataDir (a directory, or absent)
  // What a verified backup holds of dataDir, file by file (or, for a data directory holding no
  // file to back up, what it held). After the swap the old data is deleted only when it still
  // matches this record; without one it is always kept.
  const DataDirRecord* before = nullptr;
  // Asked right before the swap (whether the host application is running); an error ends the
  // restore with the data directory untouched.
  std::function<Status()> lastCheck;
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
