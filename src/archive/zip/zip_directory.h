// Internal to the ZIP reader: the archive's directory (end records, ZIP64, central directory)
// and where each entry's data lies, measured from its real local header.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/zip/zip_reader.h"
#include "archive/zip/zip_source.h"

namespace zip {

struct Directory {
  // Bytes in front of the archive (a self-extractor stub): offsets recorded in the archive are
  // relative to its own start.
  uint64_t base = 0;
  std::vector<Entry> entries; // central-directory order
};

// Reads the end records and the central directory, and rejects entries whose bytes overlap.
Result<Directory> readDirectory(Source &src);
// Where an entry's data begins: after its local header's own name and extra field, which need
// not be as long as the central directory's.
Result<uint64_t> localDataStart(Source &src, uint64_t base, const Entry &e);

} // namespace zip
