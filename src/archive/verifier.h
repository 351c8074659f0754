// Holds one archive against its own manifest; reads only, prints nothing.
#pragma once

#include <string>
#include <vector>

#include "archive/manifest.h"
#include "archive/zip/zip_reader.h"
#include "error.h"

struct VerifyResult {
  Manifest manifest;
  std::vector<std::string> problems; // empty = the archive passed; a problem may span lines
};

// A fatal error means "not an archive of this tool"; otherwise the manifest and the problems.
Result<VerifyResult> verifyZipFile(const std::string& zipPath);
// Bounded read of the manifest entry.
Result<std::string> readZipEntry(zip::Reader& reader, const zip::Entry& entry);
// SHA-256 of an entry's content, streamed, as 64 lower-case hexadecimal digits.
Result<std::string> hashZipEntry(zip::Reader& reader, const zip::Entry& entry);
