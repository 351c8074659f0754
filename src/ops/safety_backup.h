// The safety backup a restore makes of the data it is about to replace, read back through the
// verifier before the restore may touch anything.
#pragma once

#include <expected>
#include <string>

#include "ops/interrupt_exit.h"
#include "ops/old_data.h"
#include "ops/refusal.h"
#include "platform/fs.h"

namespace ops {

// What an interrupt says from the restore's archive check up to the swap, the safety backup's
// read-back done: nothing was changed.
inline constexpr const char* kRestoreNotStarted = "！收到中断信号：还原没有开始，数据没有被改动。";

struct SafetyBackup {
  bool made = false; // false: the data directory held no file to back up, so nothing was written
  HeldData held;     // what the verified safety backup holds (nothing when none was made)
};
// Made and read back, or skipped for an empty data directory; or the step that failed, after
// which the restore stops with the data directory untouched.
using SafetyBackupOutcome = std::expected<SafetyBackup, refusal::SafetyBackupFailed>;

// Makes the safety backup of dataDir and reads it back through the verifier, or finds that
// there is nothing to back up. Prints only through the console presenter (the archive's path,
// shown before it is written) and the console reporters (the scan's notices, the stored files,
// the read-back's progress); the outcome is the caller's to present.
// An interrupt meanwhile removes the safety backup being written or read back (onInterrupt).
SafetyBackupOutcome autoBackupBeforeRestore(const std::string& dataDir, platform::FileSystem& fs,
                                            InterruptExit& onInterrupt);

} // namespace ops
