// Refuses to work when the tool's work root lies inside the data directory: every backup
// would then contain the earlier backups, and a restore would delete its own safety backup
// together with the old data.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "error.h"
#include "platform/fs.h"

namespace hostenv {

// What the guard found. Every kind but Outside stops a backup or a restore: one that lies
// inside, and one where it cannot be told, alike.
struct Containment {
  enum class Kind {
    Outside,            // nothing lies inside the data directory (or there is no data directory)
    WorkRootInside,     // place: the work root; dataDir: the data directory's real location
    FolderInside,       // place: one of the work root's folders, inside through a link or a mount
    PlaceInside,        // place: the path given to checkOutsideDataDir; dataDir: as given
    CurrentDirUnknown,  // problem: why the current folder cannot be told
    WorkRootUnresolved, // problem: why the work root's real location cannot be told
    DataDirUnresolved,  // problem; place: the path to hold against it (empty: the work root)
    PlaceUnresolved,    // place, problem: why its real location cannot be told
  };
  Kind kind = Kind::Outside;
  std::string place{};
  std::string dataDir{};
  Error problem{};

  bool outside() const { return kind == Kind::Outside; }
};

// Every directory of a data tree by identity (device and inode; volume serial and file ID): the
// data directory and each folder below it, links not followed. A bind mount, a junction or a
// link may make any of them appear somewhere else, and whatever lies in one of them is deleted
// with the old data. Walked once, at the first check that needs it, and held for the plan's
// other checks: each walk lists every folder of the data directory.
class DataTree {
public:
  using Identity = std::pair<uint64_t, uint64_t>;
  DataTree(std::string dataDir, platform::ReadOnlyFileSystem& fs) : dataDir_(std::move(dataDir)), fs_(fs) {}
  const std::string& dataDir() const { return dataDir_; }
  // The identities, or why the data directory could not be walked (not found: there is none).
  const Result<std::set<Identity>>& identities();

private:
  std::string dataDir_;
  platform::ReadOnlyFileSystem& fs_;
  std::optional<Result<std::set<Identity>>> walked_;
};

// The work root (in the current folder) and its three folders against the data directory, by
// text and by identity (links, junctions and mounts seen).
Containment checkWorkRootOutside(DataTree& data, platform::ReadOnlyFileSystem& fs);
// Whether path p (or the longest existing part of it) lies at or below the data directory by
// identity.
Containment checkOutsideDataDir(const std::string& p, DataTree& data, platform::ReadOnlyFileSystem& fs);
// The same check against a given current folder (absolute), without asking the system.
Containment checkWorkRootOutsideOf(const std::string& currentDir, const std::string& dataDir);

} // namespace hostenv
