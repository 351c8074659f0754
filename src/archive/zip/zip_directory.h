// Internal to the ZIP reader: the archive's directory (end records, ZIP64, central directory)
// and where each entry's data lies, measured from its real local header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/zip/zip_reader.h"
#include "archive/zip/zip_source.h"

namespace zip {

// What the reader holds of an archive, filled in place (the entries' names point into `names`).
struct Directory {
  // Bytes in front of the archive (a self-extractor stub): offsets recorded in the archive are
  // relative to its own start.
  uint64_t& base;
  std::string& names;          // the arena the entries' names point into
  std::vector<Entry>& entries; // central-directory order
};

// Reads the end records and the central directory; rejects entries whose bytes overlap each
// other or the directory, and marks each entry whose local header contradicts its central
// record, or that is a directory with content. Duplicate names are left to the name index.
Status readDirectory(Source& src, Directory dir);
// Where an entry's data begins: after its local header's own name and extra field, which need
// not be as long as the central directory's.
Result<uint64_t> localDataStart(Source& src, uint64_t base, const Entry& e);

} // namespace zip
