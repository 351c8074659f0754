// The only writer of backup archives.
#pragma once

#include <optional>
#include <string>

#include "archive/manifest.h"
#include "error.h"

// Writes a complete archive of dataDir to zipPath (created exclusively, never overwriting),
// printing one progress line per stored file and the closing size line. On failure no archive
// remains. `encrypted`: absent = unknown. When `written` is given it receives the manifest
// that was stored.
Status createBackupZip(const std::string& dataDir, const std::string& zipPath, std::optional<bool> encrypted,
                       Manifest* written = nullptr);
