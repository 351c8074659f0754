// Formatting of sizes, times and numbers as the tool shows them everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "text/size_text.h"

// Lenient decimal reading: [+-]digits after trimming, clamped to the 64-bit range; anything else 0.
int64_t atoiSafe(std::string_view s);
