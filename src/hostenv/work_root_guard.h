// Refuses to work when the tool's work root lies inside the data directory: every backup
// would then contain the earlier backups, and a restore would delete its own safety backup
// together with the old data.
#pragma once

#include <string>

#include "error.h"
#include "platform/fs.h"

// The work root (in the current folder) and its three folders against dataDir, by text and by
// identity (links, junctions and mounts seen); the error carries the whole message.
Status checkWorkRootOutside(const std::string& dataDir, platform::ReadOnlyFileSystem& fs);
// Whether path p (or the longest existing part of it) lies at or below dataDir by identity;
// fails with `refusal` when it does, with a message of its own when that cannot be told.
Status checkOutsideDataDir(const std::string& p, const std::string& dataDir, const std::string& refusal,
                           platform::ReadOnlyFileSystem& fs);
// The same check against a given current folder (absolute), without asking the system.
Status checkWorkRootOutsideOf(const std::string& currentDir, const std::string& dataDir);
