// The names the tool gives to what it leaves on disk for a moment (or, after a kill or a power
// cut, for longer). The code that makes them, the code that finds them again and the tests all
// take them from here, so a leftover is always recognised for what it is.
#pragma once

// Beside the data directory: where a restore extracts the archive ("<prefix><stamp>").
inline constexpr const char* kStagingPrefix = ".kuvbr-stage-";
// Beside the data directory: the old data, moved aside by the swap and whole.
inline constexpr const char* kSetAsidePrefix = "data.replaced-";
// Beside the data directory: the old data being deleted after a restore, so no longer whole.
inline constexpr const char* kRemovingPrefix = "data.removing-";
// Beside the data directory: what a restore kept of the old data because no verified backup holds
// it as it is (everything else of the old data was deleted).
inline constexpr const char* kKeptPrefix = "data.kept-";
// Beside the data directory: the file whose lock keeps a second run away.
inline constexpr const char* kLockFileName = ".kuvbr-lock";
// Added to an archive's name while it is being written; such a file is never a backup.
inline constexpr const char* kPartialSuffix = ".partial";
