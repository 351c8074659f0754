#pragma once

#include <string>

#include "error.h"
#include "ops/interrupt_exit.h"
#include "ops/restore_transaction.h"
#include "platform/fs.h"

// Menu command: plans, says what it found, asks, restores, and says how it went; then returns to
// the menu.
void runRestore(platform::FileSystem& fs);
struct SafetyBackup {
  bool made = false; // false: the data directory held no file to back up
  HeldData held;     // what the verified safety backup holds (nothing when none was made)
};
// Makes the safety backup of dataDir and reads it back through the verifier, or finds that
// there is nothing to back up. No error means the restore may proceed.
// An interrupt meanwhile removes the safety backup being written or read back (onInterrupt).
Result<SafetyBackup> autoBackupBeforeRestore(const std::string& dataDir, platform::FileSystem& fs,
                                             InterruptExit& onInterrupt);
