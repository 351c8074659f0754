// How many console columns a text takes: what lines up a column and keeps a line inside the
// console's width, where a Chinese character is drawn twice as wide as a Latin letter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace text {

// Columns of one code point: 2 for East Asian Wide and Fullwidth characters (CJK ideographs,
// kana, Hangul, full-width forms, CJK punctuation), 0 for combining marks and zero-width
// characters, 1 for everything else (an invalid byte included).
size_t codePointWidth(uint32_t cp);
// The sum over the text's code points.
size_t displayWidth(std::string_view s);
// The text filled with spaces on the right to `columns` display columns; a wider text unchanged.
std::string padToWidth(std::string_view s, size_t columns);

} // namespace text
