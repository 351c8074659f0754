// Why a command stops: one struct per kind, each holding the data its message needs (the paths,
// the failure underneath, what an earlier run left) and nothing else, never a finished sentence.
// The console presenter (ops/console_presenter.h) turns each into its lines.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "error.h"
#include "hostenv/work_root_guard.h"
#include "ops/leftovers.h"

namespace ops {

namespace refusal {

// The host application runs.
struct AppRunning {};
// It cannot be told whether it runs.
struct AppStateUnknown {
  Error problem;
};
// The restore's data directory as configured is a file, or a link to one.
struct DataDirNotADirectory {
  std::string path;
};
// The restore's data directory cannot be looked at; where a dangling link's target had its data
// set aside, that comes with it.
struct DataDirUnreadable {
  std::string path;
  Error problem;
  Leftovers leftovers;
};
// The backup's data directory holds nothing to back up. What an earlier restore left beside it
// is said first: data moved aside and never put back is not "never installed".
struct DataDirUnfit {
  enum class Why {
    NotFound,      // path: nothing there, or its status cannot be had
    NotADirectory, // path: a file, or a link to one
    NoDatabase,    // path: the data directory (a link's target) without kuv.db
  };
  Why why = Why::NotFound;
  std::string path;
  Leftovers leftovers;
};
// The data directory's place is not known (no configuration directory to look in).
struct DataDirUnlocated {
  Error problem;
};
// The work root or a place held against the data directory lies inside it, or that cannot be told.
struct NotProvenOutside {
  hostenv::Containment containment;
};
// The archive to restore lies inside the data directory, through a link or a mount.
struct ArchiveInsideDataDir {
  std::string archive;
  std::string dataDir;
};
// So does the data directory's parent, where the staging and set-aside directories go.
struct AppDirInsideDataDir {
  std::string appDir;
  std::string dataDir;
};
struct ImportFolderUnreadable {
  std::string folder;
  Error problem;
};
struct NoImportArchive {
  std::string folder;
};
struct SeveralImportArchives {
  std::vector<std::string> archives;
};
struct AppDirNotCreated {
  std::string appDir;
  Error problem;
};
// Another run holds the data directory's lock.
struct DataDirBusy {
  std::string dataDir;
};
struct LockFailed {
  std::string dataDir;
  Error problem;
};
// The data directory is absent while an earlier restore's set-aside data is there (said first).
struct SetAsideWithoutData {
  std::string dataDir;
  Leftovers leftovers;
};
// The safety backup before a restore failed, at a step; the data directory is untouched.
struct SafetyBackupFailed {
  enum class Step {
    Prepare,  // problem: the data directory could not be scanned, or the archive not named
    Write,    // problem: writing the archive failed
    ReadBack, // problem: the written archive could not be read back
    Problems, // problems: what the read-back found, as verification words it (the archive is removed)
  };
  Step step = Step::Prepare;
  Error problem;
  std::vector<std::string> problems;
};

} // namespace refusal

using Refusal =
    std::variant<refusal::AppRunning, refusal::AppStateUnknown, refusal::DataDirNotADirectory,
                 refusal::DataDirUnreadable, refusal::DataDirUnfit, refusal::DataDirUnlocated,
                 refusal::NotProvenOutside, refusal::ArchiveInsideDataDir, refusal::AppDirInsideDataDir,
                 refusal::ImportFolderUnreadable, refusal::NoImportArchive, refusal::SeveralImportArchives,
                 refusal::AppDirNotCreated, refusal::DataDirBusy, refusal::LockFailed,
                 refusal::SetAsideWithoutData, refusal::SafetyBackupFailed>;

// What an earlier run left, for the kinds that found it: said before the refusal itself.
const Leftovers* leftoversOf(const Refusal& r);

} // namespace ops
