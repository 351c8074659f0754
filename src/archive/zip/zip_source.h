// Internal to the ZIP reader: random access to the archive's bytes, the little-endian cursor
// every record is read through, and the reader's error form.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include "error.h"
#include "io_chunk.h"
#include "platform/fs.h"

namespace zip {

// Compressed input is read in chunks of this size; the central directory through a window of it.
inline constexpr size_t kChunk = kIoChunkBytes;

// A reader failure of one of the ZIP kinds of ErrorKind; the text names what was wrong.
inline std::unexpected<Error> zipError(ErrorKind kind, std::string_view what) {
  return fail(std::string("zip: ") + std::string(what), kind);
}

inline uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Reads one record's fields in their order, little-endian, so each layout is written once as a
// sequence of reads. Reading past the end yields zeros and marks the cursor short, so a record
// shorter than its layout can never be read beyond its bytes.
class LeCursor {
public:
  LeCursor(const unsigned char* p, size_t n) : p_(p), n_(n) {}
  uint16_t u16() { return static_cast<uint16_t>(take(2)); }
  uint32_t u32() { return static_cast<uint32_t>(take(4)); }
  uint64_t u64() { return take(8); }
  void skip(size_t n) { (void)sub(n); }
  // The next n bytes as a cursor of their own.
  LeCursor sub(size_t n) {
    if (n > n_) {
      short_ = true;
      n = n_;
    }
    LeCursor c(p_, n);
    p_ += n;
    n_ -= n;
    return c;
  }
  const unsigned char* data() const { return p_; }
  size_t left() const { return n_; }
  bool isShort() const { return short_; }

private:
  uint64_t take(size_t width) {
    if (width > n_) {
      short_ = true;
      n_ = 0;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(p_[i]) << (8 * i);
    p_ += width;
    n_ -= width;
    return v;
  }

  const unsigned char* p_;
  size_t n_;
  bool short_ = false;
};

// Random access to the archive's bytes. The size is taken once when the archive is opened;
// every range is checked against it before it is read.
class Source {
public:
  virtual ~Source() = default;
  uint64_t size() const { return size_; }
  // Up to n bytes at offset; 0 at or past the end.
  virtual Result<size_t> readSome(uint64_t offset, void* buf, size_t n) = 0;

  // Exactly n bytes, or a failure; a short file is a failure, never a partial buffer.
  Status readExact(uint64_t offset, void* buf, size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
      auto got = readSome(offset, p, n);
      if (!got) return fail(got.error());
      if (*got == 0) return zipError(ErrorKind::ZipTruncated, "unexpected end of file");
      p += *got;
      offset += *got;
      n -= *got;
    }
    return {};
  }

protected:
  uint64_t size_ = 0;
};

class FileSource : public Source {
public:
  explicit FileSource(platform::File f, uint64_t size) : file_(std::move(f)) { size_ = size; }
  Result<size_t> readSome(uint64_t offset, void* buf, size_t n) override {
    if (offset >= size_) return size_t{0};
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    return file_.readAt(offset, buf, n);
  }

private:
  platform::File file_;
};

class MemorySource : public Source {
public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) { size_ = bytes.size(); }
  Result<size_t> readSome(uint64_t offset, void* buf, size_t n) override {
    if (offset >= size_) return size_t{0};
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    std::memcpy(buf, bytes_.data() + offset, n);
    return n;
  }

private:
  std::string_view bytes_;
};

} // namespace zip
