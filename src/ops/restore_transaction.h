// Replacing the data directory with a verified archive: extraction into a staging directory
// beside it, a re-check from disk, then a swap by renames that moves the old data back when
// placing fails. The data directory comes out either as it was or as the archive says.
#pragma once

#include <cstdint>
#include <string>

#include "archive/manifest.h"
#include "archive/zip/zip_reader.h"
#include "error.h"
#include "platform/fs.h"

// zipPath must have passed verifyZipFile, which gave `manifest`; appDir is the parent of
// dataDir, where the staging and set-aside directories are made. Prints its progress lines.
// Every directory and file operation goes through `fs`.
Status applyRestore(const std::string& zipPath, const Manifest& manifest, const std::string& dataDir,
                    const std::string& appDir, platform::FileSystem& fs = platform::realFileSystem());

// Writes one entry's content to destPath (whose parent exists), at most maxFileBytes + 1 bytes,
// and flushes it to stable storage.
Status extractZipEntry(zip::Reader& reader, const zip::Entry& entry, const std::string& destPath,
                       platform::FileSystem& fs = platform::realFileSystem());

struct FileDigest {
  std::string sha256; // 64 lower-case hexadecimal digits
  uint64_t bytes = 0;
};
Result<FileDigest> sha256File(const std::string& path, platform::FileSystem& fs = platform::realFileSystem());
