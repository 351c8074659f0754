/*
 * Trims, folds, counts, validates and escapes UTF-8 text, one code point at a time. The loops
 * share one pattern: decodeUtf8 gives a code point, a validity flag and a length of at least one,
 * and the caller moves on by that length, so a loop ends on malformed input too. An invalid byte
 * is a unit of its own, and the caller decides what becomes of it: kept, escaped or taken as a
 * failure. Nothing is remembered between calls.
 */
#include "text/text.h"

#include <algorithm>
#include <iterator>

#include "text/case_fold_table.h"

namespace text {
namespace {

bool isUnicodeSpace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The member of c's letter-case class on a Windows file system (see case_fold_table.h): ASCII
// directly, the rest by a binary search of the ranges.
uint32_t foldOf(uint32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c > 0xFFFF) return c;
  const auto* begin = std::begin(detail::kCaseFoldRanges);
  const auto* end = std::end(detail::kCaseFoldRanges);
  // Finds the first range starting after c, so the one before it is the only candidate. This needs
  // the table sorted by first, without overlaps.
  const auto* r =
      std::upper_bound(begin, end, c, [](uint32_t v, const detail::CaseFoldRange& x) { return v < x.first; });
  if (r == begin) return c;
  --r;
  // The stride picks out alternating letters: in a range from 0x100 with stride 2, 0x102 gets the
  // delta and 0x101 stays as it is.
  if (c > r->last || (c - r->first) % r->stride != 0) return c;
  return static_cast<uint32_t>(static_cast<int32_t>(c) + r->delta);
}

} // namespace

// Needs i below s.size(), as the first byte is read unchecked. Bad input gives U+FFFD with length
// 1, so decoding resumes at the very next byte.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t* cp, bool* valid) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto bad = [&]() {
    *cp = 0xFFFD;
    *valid = false;
    return size_t{1};
  };
  *valid = true;
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they fall through to bad().
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return bad();
    *cp = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return bad();
    uint32_t c = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    // Refuses overlong forms and surrogates: ED A0 80, which win::toUtf8 writes for an unpaired
    // 0xD800, reads here as three invalid bytes.
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return bad();
    *cp = c;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return bad();
    uint32_t c = ((b0 & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
                 ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
    if (c < 0x10000 || c > 0x10FFFF) return bad();
    *cp = c;
    return 4;
  }
  return bad();
}

// Does not check cp. A surrogate gets its three-byte form, which win::toUtf8 relies on to carry
// unpaired ones.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    uint32_t cp;
    bool ok;
    size_t n = decodeUtf8(s, begin, &cp, &ok);
    if (!ok || !isUnicodeSpace(cp)) break;
    begin += n;
  }
  // Walk forward to find the end of the last non-space code point (UTF-8 cannot be decoded backwards safely).
  size_t end = begin;
  size_t i = begin;
  while (i < s.size()) {
    uint32_t cp;
    bool ok;
    size_t n = decodeUtf8(s, i, &cp, &ok);
    i += n;
    // The end moves only past what is kept, so inner spaces survive: for "a b" followed by two
    // spaces it stops at 3. An invalid byte counts as text.
    if (!ok || !isUnicodeSpace(cp)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    bool ok;
    size_t n = decodeUtf8(s, i, &cp, &ok);
    if (!ok) {
      // The raw byte is kept, not U+FFFD, so names that differ only in invalid bytes stay
      // different after folding.
      out.push_back(s[i]);
    } else {
      appendUtf8(out, foldOf(cp));
    }
    i += n;
  }
  return out;
}

size_t codePointCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    uint32_t cp;
    bool ok;
    i += decodeUtf8(s, i, &cp, &ok);
  }
  return count;
}

// Width means code points, not console columns; text already that long comes back uncut.
std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = codePointCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    bool ok;
    i += decodeUtf8(s, i, &cp, &ok);
    if (!ok) return false;
  }
  return true;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // ASCII folding never changes the length, so unequal sizes settle it. Bytes from 0x80 up must
  // match exactly.
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

namespace {

// Characters that print as nothing or as a plain space, so a quoted text holding one would look
// like a text without it: the space separators other than U+0020, the format characters, the
// private-use areas and the noncharacters.
bool invisible(uint32_t cp) {
  static const uint32_t ranges[][2] = {
      {0x00A0, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // The mask ignores bit 0 and the plane bits, so 0x1FFFE and 0x1FFFF both match.
  if ((cp & 0xFFFE) == 0xFFFE) return true; // U+FFFE, U+FFFF and their counterparts in every plane
  for (const auto& r : ranges)
    if (cp >= r[0] && cp <= r[1]) return true;
  return false;
}

} // namespace

// For display only: backslashes and quotes pass unchanged, which keeps Windows paths readable but
// means the result cannot be decoded back. Bidirectional controls are escaped because they could
// reorder the text around them.
std::string displayName(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  auto needsEscape = [](uint32_t cp, bool ok) {
    return !ok || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    bool ok;
    size_t n = decodeUtf8(s, i, &cp, &ok);
    if (!needsEscape(cp, ok)) {
      out.append(s.substr(i, n));
    } else if (!ok || cp < 0x80) {
      // The unit is a single byte here, an invalid one or an ASCII control; a newline becomes
      // \x0a.
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    } else {
      out += "\\u";
      // Four digits are enough, since the code points left for this branch lie below 0x10000.
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(cp >> shift) & 15]);
    }
    i += n;
  }
  return out;
}

std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    bool ok;
    size_t n = decodeUtf8(s, i, &cp, &ok);
    // Tested first because cp is U+FFFD for a bad byte, and the last branch would copy that byte
    // raw.
    if (!ok) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    } else if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\a') {
      out += "\\a";
    } else if (cp == '\b') {
      out += "\\b";
    } else if (cp == '\f') {
      out += "\\f";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\v') {
      out += "\\v";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      out.push_back(hex[cp >> 4]);
      out.push_back(hex[cp & 15]);
    } else if ((cp >= 0x80 && cp < 0xA0) || invisible(cp)) {
      out += cp > 0xFFFF ? "\\U" : "\\u";
      for (int shift = cp > 0xFFFF ? 28 : 12; shift >= 0; shift -= 4) out.push_back(hex[(cp >> shift) & 15]);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

} // namespace text
