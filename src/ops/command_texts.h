// What more than one command says or decides the same way.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ops {

// ".zip" in any letter case as a file name's extension (the text from its last ".").
bool hasZipExtension(std::string_view name);
// The end of a verification line for a manifest's recorded encryption state.
const char* encryptionSuffix(const std::optional<bool>& encrypted);
// A path or a name from outside (the configuration, the disk, an archive) as every line of the
// console presenter and the reporters shows it, and the one way such text reaches those lines:
// control characters, bidirectional overrides and invalid bytes escaped (text::displayName), so
// that a name can neither break a line nor drive the terminal.
std::string shown(std::string_view pathOrName);

// The width every line of the tool keeps to: a default console window's, counted in display
// columns (text/display_width.h).
inline constexpr size_t kConsoleColumns = 80;
// `head` and `tail` on one line when that fits kConsoleColumns; otherwise `tail` (a path, a
// cause that names one) on a line of its own after `indent`, so that a long path never pushes
// the words around it onto a wrapped line.
std::string lineOrBreak(std::string_view head, std::string_view tail, std::string_view indent = "  ");

} // namespace ops
