/*
 * Turns typed text into a 64-bit integer in two passes: the first rejects anything but digits, so
 * the second only has to accumulate and clamp.
 */
#include "text/number_text.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include "text/text.h"

namespace text {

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
      // Testing before multiplying avoids signed overflow: with v at 922337203685477580, a 7 still
      // fits, while an 8 returns the maximum.
      if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::numeric_limits<int64_t>::max();
      v = v * 10 + d;
    }
  }
  return v;
}

} // namespace text
