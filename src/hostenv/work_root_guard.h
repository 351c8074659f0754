// Refuses to work when the tool's work root lies inside the data directory: every backup
// would then contain the earlier backups, and a restore would delete its own safety backup
// together with the old data.
#pragma once

#include <string>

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

// The work root (in the current folder) and its three folders against dataDir, by text and by
// identity (links, junctions and mounts seen).
Containment checkWorkRootOutside(const std::string& dataDir, platform::ReadOnlyFileSystem& fs);
// Whether path p (or the longest existing part of it) lies at or below dataDir by identity.
Containment checkOutsideDataDir(const std::string& p, const std::string& dataDir,
                                platform::ReadOnlyFileSystem& fs);
// The same check against a given current folder (absolute), without asking the system.
Containment checkWorkRootOutsideOf(const std::string& currentDir, const std::string& dataDir);

} // namespace hostenv
