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
// Letter case as Windows file systems compare names: two texts are one name there exactly when
// their folded forms are equal. Each code point of the Basic Multilingual Plane goes to one member
// of the set sharing its simple upper-case form (the lower-case letter where there is one: "Y" and
// "y" give "y"; Σ, σ and ς give σ); code points beyond that plane, which the file systems compare
// unchanged, and invalid bytes pass as they are.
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
