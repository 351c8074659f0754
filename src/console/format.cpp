#include "console/format.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include "text/text.h"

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

std::string formatDateTime(const platform::LocalTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return buf;
}

std::string formatStamp(const platform::LocalTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

std::string formatNow() { return formatDateTime(platform::localNow()); }

int64_t atoiSafe(std::string_view s) {
  std::string t = text::trimSpace(s);
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    negative = t[i] == '-';
    ++i;
  }
  if (i == t.size()) return 0;
  for (size_t k = i; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') return 0;
  }
  // Accumulate towards the sign so the most negative value needs no special case.
  int64_t v = 0;
  for (size_t k = i; k < t.size(); ++k) {
    int d = t[k] - '0';
    if (negative) {
      if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return std::numeric_limits<int64_t>::min();
      v = v * 10 - d;
    } else {
      if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::numeric_limits<int64_t>::max();
      v = v * 10 + d;
    }
  }
  return v;
}
