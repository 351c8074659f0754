// Reading side of the ZIP container, over zlib. Faces hostile input: it never reads outside the
// file and never allocates in proportion to a number read from the file rather than to the
// file's real size. Knows nothing about manifests.
#pragma once

#include <cstdint>
#include <zlib.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "platform/fs.h"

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

class Source;

// Decompressed data of one entry. At the end of the data it checks the recorded uncompressed
// size and CRC-32; a mismatch, data running past the recorded size, or a data descriptor that
// is missing or differs, is a read failure. Reads through the reader's source, which must
// outlive it.
class EntryStream {
public:
  ~EntryStream();
  EntryStream(const EntryStream &) = delete;
  EntryStream &operator=(const EntryStream &) = delete;
  // Up to n bytes; 0 means the entry ended and passed its checks.
  Result<size_t> read(void *buf, size_t n);
  // For a reader that runs every byte read through CRC-32 itself (on another thread): the
  // stream then leaves the CRC-32 out and, at the end of the data, checks the one `computed`
  // gives, at the same point and with the same message as its own.
  void takeCrcFrom(std::function<uint32_t()> computed) { crcFrom_ = std::move(computed); }

private:
  friend class Reader;
  EntryStream(Source &src, const Entry &e, uint64_t dataStart, std::unique_ptr<Source> window = nullptr);
  Status init();
  Result<size_t> readStored(void *buf, size_t n);
  Result<size_t> readDeflate(void *buf, size_t n);
  void account(const void *p, size_t n);
  Result<size_t> finish();

  std::unique_ptr<Source> window_; // a small entry's bytes, read at once (see Reader::openEntry)
  Source &src_;
  uint16_t method_;
  uint32_t recordedCrc_;
  bool hasDescriptor_;
  uint64_t usize_;
  uint64_t dataEnd_;
  uint64_t pos_;
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  std::function<uint32_t()> crcFrom_;
  bool streamEnded_ = false;
  bool done_ = false;
  std::optional<Error> error_;
  z_stream z_{};
  bool zInit_ = false;
  std::vector<unsigned char> in_;
};

class Reader {
public:
  static Result<std::unique_ptr<Reader>> open(const std::string &path, platform::ReadOnlyFileSystem &fs);
  // The same over bytes in memory, which must outlive the reader (the fuzzer's way in).
  static Result<std::unique_ptr<Reader>> openMemory(std::string_view bytes);
  ~Reader();
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  // Central-directory order.
  const std::vector<Entry> &entries() const { return entries_; }
  // The name index: exact bytes as key; when several entries share a name the last one wins.
  const Entry *find(std::string_view name) const;
  // The stream reads through this reader, which must outlive it.
  Result<std::unique_ptr<EntryStream>> openEntry(const Entry &e);

private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  explicit Reader(std::unique_ptr<Source> src);
  static Result<std::unique_ptr<Reader>> load(std::unique_ptr<Source> src);

  std::unique_ptr<Source> src_; // the one seam: a file, or bytes in memory
  uint64_t base_ = 0;
  std::vector<Entry> entries_;
  std::unordered_map<std::string_view, const Entry *, NameHash, std::equal_to<>> index_;
};

} // namespace zip
