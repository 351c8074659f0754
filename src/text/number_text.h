// Numbers read from what a person typed: a menu choice, a count on a command line.
#pragma once

#include <cstdint>
#include <string_view>

namespace text {

// Lenient decimal reading: [+-]digits after trimming, clamped to the 64-bit range; anything else 0.
int64_t atoiSafe(std::string_view s);

} // namespace text
