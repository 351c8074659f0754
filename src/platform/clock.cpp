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
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return buf;
}

bool isStamp(std::string_view s) {
  constexpr std::string_view kShape = "DDDDDDDD-DDDDDD";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'D' ? !digit : s[i] != kShape[i]) return false;
  }
  return true;
}

std::string formatNow() {
  return formatDateTime(platform::localNow());
}
