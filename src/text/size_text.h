// Sizes as the tool shows them everywhere, in the console and in the problem lines of a
// verification alike.
#pragma once

#include <cstdint>
#include <string>

namespace text {

// 1024-based size text: "%d B", "%.2f KB", "%.2f MB", "%.2f GB", correctly rounded.
std::string humanSize(int64_t n);

} // namespace text
