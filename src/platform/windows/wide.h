// UTF-8 inside the program, UTF-16 at every Windows call. Only the Windows implementation
// files include this.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace platform::win {

// Conversions that round-trip every Windows name: an unpaired surrogate, which NTFS allows in
// file names, travels as its three-byte generalised UTF-8 form instead of becoming U+FFFD.
// Other invalid UTF-8 becomes U+FFFD.
std::wstring toWide(std::string_view s);
std::string toUtf8(std::wstring_view w);

// A path ready for a file-system call: separators turned into "\" and, for anything that
// resolves to a drive or UNC path, the \\?\ form so trees deeper than MAX_PATH work.
std::wstring widePath(const std::string& path);

// The system's text for an error code, without the trailing line break.
std::string systemMessage(unsigned long code);
// "op path: message", with ErrorKind from the code (not found, already exists, other); the
// operation and the path are escaped (text::displayName).
Error osError(std::string_view op, const std::string& path, unsigned long code);
ErrorKind kindOfCode(unsigned long code);

} // namespace platform::win
