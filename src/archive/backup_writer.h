// The only writer of backup archives.
#pragma once

#include <optional>
#include <string>

#include "archive/manifest.h"
#include "archive/reporters.h"
#include "concurrency/threads.h"
#include "error.h"
#include "platform/fs.h"

// Added to an archive's name while it is being written; such a file is never a backup.
inline constexpr const char* kPartialSuffix = ".partial";

// Writes a complete archive of dataDir to zipPath (written as zipPath + kPartialSuffix, created
// exclusively, and renamed without replacing anything once whole and flushed),
// printing one progress line per stored file and the closing size line. On failure no archive
// remains. `encrypted`: absent = unknown. When `written` is given it receives the manifest
// that was stored. `fs` carries the per-file status queries, opening the files and the archive,
// and the folder flush, so a test can change the data directory at exactly one of those steps.
Status createBackupZip(const std::string& dataDir, const std::string& zipPath, std::optional<bool> encrypted,
                       Manifest* written, platform::FileSystem& fs, BackupReporter& reporter);

// The same with `workers` compression threads (0: compress on the calling thread;
// kWorkersForTheWork: as many as the work and the cores allow, which createBackupZip above uses).
// The archive's bytes do not depend on the number, nor on how many of them `threads` could start.
inline constexpr unsigned kWorkersForTheWork = ~0u;
Status createBackupZip(const std::string& dataDir, const std::string& zipPath, std::optional<bool> encrypted,
                       Manifest* written, platform::FileSystem& fs, BackupReporter& reporter, unsigned workers);
Status createBackupZip(const std::string& dataDir, const std::string& zipPath, std::optional<bool> encrypted,
                       Manifest* written, platform::FileSystem& fs, BackupReporter& reporter, unsigned workers,
                       concurrency::ThreadStarter& threads);
