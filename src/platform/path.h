// Lexical path operations. Both rule sets are plain functions on every platform so the
// Windows rules are unit-tested on Linux; the unprefixed ones use the native rules.
#pragma once

#include <string>
#include <string_view>

namespace path {

#ifdef _WIN32
inline constexpr char kSep = '\\';
#else
inline constexpr char kSep = '/';
#endif

// Windows: volume-aware (C:, \\server\share), "/" turned into "\", one separator between
// elements, "." and ".." resolved where possible, no trailing separator but for a root.
std::string cleanWindows(std::string_view p);
std::string joinWindows(std::string_view a, std::string_view b);
std::string parentWindows(std::string_view p);
// Length of the volume name (C: or \\server\share), 0 when there is none.
size_t volumeNameLenWindows(std::string_view p);

std::string cleanPosix(std::string_view p);
std::string joinPosix(std::string_view a, std::string_view b);
std::string parentPosix(std::string_view p);

std::string clean(std::string_view p);
std::string join(std::string_view a, std::string_view b);
std::string parent(std::string_view p);
// Last element (after the last native separator).
std::string baseName(std::string_view p);
// True when `inner` is `outer` or lies below it, lexically, after cleaning both
// (Windows: letter case ignored).
bool isWithin(std::string_view inner, std::string_view outer);

} // namespace path
