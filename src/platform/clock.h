#pragma once

#include <cstddef>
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
// File-name stamp "YYYYMMDD-hhmmss", as printf writes it from this format: zero-padded "%0Nd"
// fields (N one digit) and literal characters. What a stamp looks like and how long it is are
// read from this one format, so a change to it changes them too.
inline constexpr char kStampFormat[] = "%04d%02d%02d-%02d%02d%02d";
// The length of what such a format writes when no number outgrows its field; any other
// conversion is no constant (a compile error where a constant is needed).
constexpr size_t printedLength(std::string_view format) {
  size_t length = 0;
  for (size_t i = 0; i < format.size();) {
    if (format[i] != '%') {
      ++length;
      ++i;
      continue;
    }
    if (i + 3 >= format.size() || format[i + 1] != '0' || format[i + 2] < '1' || format[i + 2] > '9' ||
        format[i + 3] != 'd')
      throw "only zero-padded %0Nd fields";
    length += static_cast<size_t>(format[i + 2] - '0');
    i += 4;
  }
  return length;
}
inline constexpr size_t kStampLength = printedLength(kStampFormat);
std::string formatStamp(const platform::LocalTime& t);
// Whether s has the shape formatStamp writes: each field's digits, each literal character as it is.
bool isStamp(std::string_view s);
