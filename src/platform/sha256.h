// SHA-256 over streamed data: OpenSSL EVP on POSIX, CNG (BCrypt) on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "io_chunk.h"

namespace platform {

class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t n);
  // Finishes the digest: 64 lower-case hexadecimal characters. Call once.
  std::string hexDigest();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct StreamDigest {
  std::string sha256; // 64 lower-case hexadecimal characters
  uint64_t bytes = 0;
};

// The one streaming digest loop: everything `read` gives, chunk by chunk, through SHA-256.
// read(buffer, size) -> Result<size_t>, 0 at the end; its failure is returned unchanged.
// onChunk, when given, hears the size of each chunk (for the progress line).
template <class Read>
Result<StreamDigest> sha256Stream(Read&& read, const std::function<void(size_t)>& onChunk = {}) {
  Sha256 hash;
  std::vector<unsigned char> buf(kIoChunkBytes);
  StreamDigest out;
  for (;;) {
    auto got = read(buf.data(), buf.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    hash.update(buf.data(), *got);
    out.bytes += *got;
    if (onChunk) onChunk(*got);
  }
  out.sha256 = hash.hexDigest();
  return out;
}

} // namespace platform
