#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/clock.h"

namespace platform {
namespace {

LocalTime fromSystemTime(const SYSTEMTIME& st) {
  return LocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

// FILETIME counts 100 ns ticks since 1601-01-01 UTC.
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksFrom1601To1970 = 116444736000000000;

} // namespace

LocalTime localNow() {
  SYSTEMTIME st{};
  GetLocalTime(&st);
  return fromSystemTime(st);
}

// The Win32 time-zone calls rather than the C runtime's localtime, which reads a TZ variable
// in its own format and would misread a Unix-style value.
LocalTime toLocalTime(int64_t unixSeconds) {
  const int64_t ticks = unixSeconds * kTicksPerSecond + kTicksFrom1601To1970;
  FILETIME ft{};
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  SYSTEMTIME utc{}, local{};
  if (ticks < 0 || !FileTimeToSystemTime(&ft, &utc)) return LocalTime{1970, 1, 1, 0, 0, 0};
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return fromSystemTime(utc);
  return fromSystemTime(local);
}

} // namespace platform
