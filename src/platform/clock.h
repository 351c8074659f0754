#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

LocalTime localNow();
// Local time of a moment given as seconds since 1970-01-01 UTC.
LocalTime toLocalTime(int64_t unixSeconds);

} // namespace platform

// The tool's two ways of writing a local time, used by the archive's manifest, file names and
// the restore's directory names alike.
// "YYYY-MM-DD hh:mm:ss"
std::string formatDateTime(const platform::LocalTime& t);
// The current local time in that form.
std::string formatNow();
// File-name stamp "YYYYMMDD-hhmmss".
std::string formatStamp(const platform::LocalTime& t);
// Whether s has the shape formatStamp writes: eight digits, "-", six digits.
bool isStamp(std::string_view s);
