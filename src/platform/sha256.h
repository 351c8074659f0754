// SHA-256 over streamed data: OpenSSL EVP on POSIX, CNG (BCrypt) on Windows.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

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

} // namespace platform
