#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>
#include <exception> // std::terminate: the handler writes out the console before the end
#include <vector>

#include "platform/sha256.h"

namespace platform {
namespace {

// The algorithm provider is opened once and shared; hashes made from it are independent.
BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) h = nullptr;
    return h;
  }();
  return alg;
}

constexpr size_t kDigestBytes = 32;

} // namespace

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<UCHAR> object;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  BCRYPT_ALG_HANDLE alg = sha256Provider();
  DWORD objectLen = 0;
  ULONG got = 0;
  // Without a hash object nothing can be verified; CNG only refuses when memory is exhausted.
  if (!alg || BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLen),
                                sizeof objectLen, &got, 0) < 0)
    std::terminate();
  impl_->object.resize(objectLen);
  if (BCryptCreateHash(alg, &impl_->hash, impl_->object.data(), objectLen, nullptr, 0, 0) < 0)
    std::terminate();
}

Sha256::~Sha256() {
  if (impl_->hash) BCryptDestroyHash(impl_->hash);
}

void Sha256::update(const void* data, size_t n) {
  auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
  while (n > 0) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
    BCryptHashData(impl_->hash, p, chunk, 0);
    p += chunk;
    n -= chunk;
  }
}

std::string Sha256::hexDigest() {
  UCHAR md[kDigestBytes];
  BCryptFinishHash(impl_->hash, md, sizeof md, 0);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(kDigestBytes * 2);
  for (UCHAR b : md) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

} // namespace platform
