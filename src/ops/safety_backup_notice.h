// Safety backups are made before every restore and never deleted by the tool: each one is as
// large as the data it saved, so after a few restores the auto-backup folder holds gigabytes
// nobody asked for. After a restore the user is told, once it is more than a few or more than
// a set size, how many there are and that older ones may go; the tool itself deletes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/fs.h"

namespace ops {

struct SafetyBackupTally {
  int64_t count = 0;
  int64_t bytes = 0;
};

// More than this many safety backups, or more bytes than this in all, earn the notice.
inline constexpr int64_t kSafetyBackupsFew = 3;
inline constexpr int64_t kSafetyBackupsBytes = int64_t{1} << 30;

// The archives (".zip", any letter case) directly in the folder and their sizes; a missing or
// unreadable folder or file counts as nothing.
SafetyBackupTally tallySafetyBackups(const std::string& folder, platform::ReadOnlyFileSystem& fs);
// The notice's line when the tally calls for one.
std::optional<std::string> safetyBackupNotice(const SafetyBackupTally& tally, const std::string& folder);
// Tallies the auto-backup folder under the work root and prints the notice if there is one.
void noticeSafetyBackups(platform::ReadOnlyFileSystem& fs);

} // namespace ops
