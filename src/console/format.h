// Formatting of sizes, times and numbers as the tool shows them everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"

// 1024-based size text: "%d B", "%.2f KB", "%.2f MB", "%.2f GB", correctly rounded.
std::string humanSize(int64_t n);
// Current local time as "YYYY-MM-DD hh:mm:ss".
std::string formatNow();
std::string formatDateTime(const platform::LocalTime& t);
// File-name stamp "YYYYMMDD-hhmmss".
std::string formatStamp(const platform::LocalTime& t);
// Lenient decimal reading: [+-]digits after trimming, clamped to the 64-bit range; anything else 0.
int64_t atoiSafe(std::string_view s);
