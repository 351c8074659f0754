#pragma once

#include <string>

#include "error.h"
#include "platform/fs.h"

// Menu command; prints its own outcome, failures included, and returns to the menu.
void runRestore(platform::FileSystem& fs);
// The single archive (".zip" in any letter case) in the import folder, as a relative path.
Result<std::string> findImportZip(platform::ReadOnlyFileSystem& fs);
// Makes the safety backup of dataDir and reads it back through the verifier, or finds that
// there is nothing to back up. No error means the restore may proceed; the value says whether
// a safety backup was made.
Result<bool> autoBackupBeforeRestore(const std::string& dataDir, platform::FileSystem& fs);
