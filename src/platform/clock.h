#pragma once

#include <cstdint>

namespace platform {

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

LocalTime localNow();
// Local time of a moment given as seconds since 1970-01-01 UTC.
LocalTime toLocalTime(int64_t unixSeconds);

} // namespace platform
