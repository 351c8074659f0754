/*
 * Stamps are written and recognised through the same kStampFormat, so both follow a change to it.
 */
#include "platform/clock.h"

#include <cstdio>

std::string formatDateTime(const platform::LocalTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return buf;
}

std::string formatStamp(const platform::LocalTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, kStampFormat, t.year, t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

bool isStamp(std::string_view s) {
  // Keeps s[at] in range below, since the format's fields and literals add up to this length.
  if (s.size() != kStampLength) return false;
  const std::string_view format = kStampFormat;
  size_t at = 0;
  for (size_t i = 0; i < format.size();) {
    if (format[i] != '%') {
      if (s[at++] != format[i++]) return false;
      continue;
    }
    // For "%04d" the width 4 checks s[0] to s[3]; only digits count, so a month of 13 passes.
    for (size_t digits = static_cast<size_t>(format[i + 2] - '0'); digits > 0; --digits, ++at)
      if (s[at] < '0' || s[at] > '9') return false;
    i += 4;
  }
  return true;
}

std::string formatNow() {
  return formatDateTime(platform::localNow());
}
