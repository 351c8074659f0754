// What a backup or a restore does before it touches a data directory: it takes the lock that
// keeps a second run away, and it reports what an earlier run that did not end (killed, a
// power cut) left behind, so that nothing is mistaken for the user's data or for a backup.
#pragma once

#include <optional>
#include <string>

#include "error.h"
#include "platform/fs.h"
#include "platform/lock.h"

// The lock file in the application directory (which must exist). Fails with a message to
// print after "✗": of kind Exists when another run holds it, Other when it cannot be taken.
Result<platform::FileLock> lockDataDir(const std::string& appDir, const std::string& dataDir);

struct LeftoverReport {
  bool setAsideFound = false; // a directory holding data that an earlier restore moved aside
};

// Prints one notice per staging or set-aside directory in appDir and per partial archive in
// the work folders. dataDirAbsent says whether the data directory is missing, which changes
// what a set-aside directory means for the user.
LeftoverReport reportLeftovers(const std::string& appDir, const std::string& dataDir, bool dataDirAbsent,
                               platform::ReadOnlyFileSystem& fs);
// The same beside the data directory's real location (dataDir) and beside the configured path
// when that is a link elsewhere.
LeftoverReport reportLeftoversOf(const std::string& configured, const std::string& dataDir,
                                 bool dataDirAbsent, platform::ReadOnlyFileSystem& fs);
// Where a link that leads nowhere points (made absolute against the link's folder); nothing
// when `link` is not a link, or leads to something.
std::optional<std::string> danglingLinkTarget(const std::string& link, platform::ReadOnlyFileSystem& fs);
