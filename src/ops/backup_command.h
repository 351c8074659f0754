#pragma once

#include <string>
#include <vector>

#include "archive/manifest.h"
#include "platform/fs.h"

// Menu command; prints its own outcome, failures included, and returns to the menu.
void runBackup(platform::FileSystem& fs);

// Why this tool could not verify or restore an archive with the manifest it just wrote: the
// problem lines a verification of that archive would give. Empty when nothing stands in the
// way. The writer stores such files anyway; only readers enforce the rules. The names are
// measured for a restore into dataDir, the one backed up.
std::vector<std::string> restoreBlockers(const Manifest& written, const std::string& dataDir);
