// Reading side of the ZIP container, over zlib. Faces hostile input: it never reads outside the
// file and never allocates in proportion to a number read from the file rather than to the
// file's real size. Knows nothing about manifests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.h"

namespace zip {

struct Entry {
  std::string name; // bytes as stored; never altered or rejected here
  uint16_t versionMadeBy = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint32_t externalAttrs = 0;
  uint64_t localHeaderOffset = 0;

  // A name ending in "/", or attributes marking a directory under the entry's creator system.
  bool isDirectory() const;
};

// Decompressed data of one entry. At the end of the data it checks the recorded uncompressed
// size and CRC-32; a mismatch, or data running past the recorded size, is a read failure.
class EntryStream {
public:
  virtual ~EntryStream() = default;
  // Up to n bytes; 0 means the entry ended and passed its checks.
  virtual Result<size_t> read(void* buf, size_t n) = 0;
};

class Reader {
public:
  static Result<std::unique_ptr<Reader>> open(const std::string& path);
  // The same over bytes in memory, which must outlive the reader (the fuzzer's way in).
  static Result<std::unique_ptr<Reader>> openMemory(std::string_view bytes);
  virtual ~Reader() = default;

  // Central-directory order.
  virtual const std::vector<Entry>& entries() const = 0;
  // The name index: exact bytes as key; when several entries share a name the last one wins.
  virtual const Entry* find(std::string_view name) const = 0;
  // The stream reads through this reader, which must outlive it.
  virtual Result<std::unique_ptr<EntryStream>> openEntry(const Entry& e) = 0;
};

} // namespace zip
