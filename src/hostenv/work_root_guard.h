// Refuses to work when the tool's work root lies inside the data directory: every backup
// would then contain the earlier backups, and a restore would delete its own safety backup
// together with the old data.
#pragma once

#include <string>

#include "error.h"
#include "platform/fs.h"

// The work root (in the current folder) against dataDir; the error carries the whole message.
Status checkWorkRootOutside(const std::string& dataDir, platform::ReadOnlyFileSystem& fs);
// The same check against a given current folder (absolute), without asking the system.
Status checkWorkRootOutsideOf(const std::string& currentDir, const std::string& dataDir);
