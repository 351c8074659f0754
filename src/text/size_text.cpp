#include "text/size_text.h"

#include <charconv>
#include <string>

namespace text {

std::string humanSize(int64_t n) {
  constexpr int64_t kKiB = int64_t{1} << 10;
  constexpr int64_t kMiB = int64_t{1} << 20;
  constexpr int64_t kGiB = int64_t{1} << 30;
  const char* unit = nullptr;
  double scale = 0;
  if (n >= kGiB) {
    unit = " GB";
    scale = 1.0 / static_cast<double>(kGiB);
  } else if (n >= kMiB) {
    unit = " MB";
    scale = 1.0 / static_cast<double>(kMiB);
  } else if (n >= kKiB) {
    unit = " KB";
    scale = 1.0 / static_cast<double>(kKiB);
  } else {
    return std::to_string(n) + " B";
  }
  // Multiplying by an exact power of two is exact; to_chars with fixed precision rounds the
  // double correctly (ties to even) on every platform, unlike some C runtimes' printf.
  double v = static_cast<double>(n) * scale;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  return std::string(buf, res.ptr) + unit;
}

} // namespace text
