#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "platform/fs.h"

// Every ".zip" file (any letter case) below the work root, as "<work root><sep><path below it>",
// sorted by bytes. Errors on single folders and entries are skipped, not reported.
Result<std::vector<std::string>> listBackupZips(platform::ReadOnlyFileSystem& fs);
// Menu command; prints its own outcome, failures included, and returns to the menu.
void runVerify(platform::ReadOnlyFileSystem& fs);
