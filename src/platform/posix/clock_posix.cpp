#include <ctime>

#include "platform/clock.h"

namespace platform {

LocalTime toLocalTime(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

LocalTime localNow() {
  return toLocalTime(static_cast<int64_t>(std::time(nullptr)));
}

} // namespace platform
