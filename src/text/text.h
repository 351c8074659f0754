// UTF-8 text helpers (decoding, case folding, quoting) that any layer may use: the console, the
// platform layer, the ZIP code, the path rules and the manifest. Depends on nothing else here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace text {

// Strips characters with Unicode's White_Space property (space, tab, CR, LF, U+3000, ...)
// from both ends.
std::string trimSpace(std::string_view s);
// Lower-cases ASCII and the common cased scripts (Latin-1, Latin Extended-A, Greek, Cyrillic,
// full-width Latin); other characters and invalid bytes pass unchanged.
std::string foldCase(std::string_view s);
// Number of code points; an invalid byte counts as one.
size_t codePointCount(std::string_view s);
// printf's "%-Ns" with the width counted in code points, not bytes.
std::string padRight(std::string_view s, size_t width);
// "%q": the text in double quotes, with quotes, backslashes, control characters, characters
// that print as nothing or as a blank, and invalid bytes escaped.
std::string quote(std::string_view s);
// A name from outside (an archive, a manifest, a data directory) as it may reach the console:
// unchanged, except that control characters, bidirectional overrides and invalid bytes are
// written as \xNN or \uNNNN, so a name can neither break a line, drive the terminal nor
// reorder what follows it. No quotes are added and backslashes stay as they are, so a native
// Windows path reads as the user would type it.
std::string displayName(std::string_view s);
bool isValidUtf8(std::string_view s);
// Byte-wise equality with ASCII letters compared regardless of case (digests, image names).
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Decodes one code point at s[i]; returns its length in bytes (1 for an invalid byte, with
// *cp set to 0xFFFD and *valid false).
size_t decodeUtf8(std::string_view s, size_t i, uint32_t* cp, bool* valid);
void appendUtf8(std::string& out, uint32_t cp);

} // namespace text
