#pragma once

#include <string>
#include <vector>

#include "error.h"

// Every ".zip" file (any letter case) below the work root, as "<work root><sep><path below it>",
// sorted by bytes. Errors on single folders and entries are skipped, not reported.
Result<std::vector<std::string>> listBackupZips();
// Menu command; prints its own outcome, failures included, and returns to the menu.
void runVerify();
