// Whether an archive name from a manifest may become a relative path that a restore creates.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "error.h"

namespace archive {

// The 22 Windows device names (upper case), filled at start-up and only read afterwards.
extern const std::set<std::string, std::less<>> reservedDeviceNames;

// The archive name of a path relative to the data directory: "data/" and the path with the
// native separator turned into "/". Only the native separator: on POSIX a backslash is part
// of a file name, and the name then fails safeZipPath instead of silently becoming a folder.
std::string archiveNameOf(std::string_view relativePath);
// The other way: the path relative to the data directory that an archive name under "data/"
// stands for, with "/" turned into the native separator; none for a name outside "data/".
std::optional<std::string> relativePathOf(std::string_view archiveName);

// No error means safe; a rejection carries one line of text and no cause.
Status safeZipPath(std::string_view name);

// Whether a system can create the name exactly as written, so that restoring it can neither
// alias another file nor land somewhere else. NUL never can; Windows also refuses control
// characters and < > : " | ? *, and drops a trailing dot or space of an element.
enum class NameSystem { Posix, Windows };
Status creatableAsWritten(std::string_view name, NameSystem system);
// safeZipPath, then creatableAsWritten for the system this program runs on: the rule every
// name of an archive must pass to be verified, and again before a restore creates it.
Status restorableZipPath(std::string_view name);

// The system this program restores onto.
#ifdef _WIN32
inline constexpr NameSystem kNativeNames = NameSystem::Windows;
#else
inline constexpr NameSystem kNativeNames = NameSystem::Posix;
#endif

// Limits of the systems a restore writes to, in the units each counts: bytes on POSIX (NAME_MAX
// and PATH_MAX less its NUL), UTF-16 units on Windows (a name in a directory; a whole path in
// the \\?\ form, its terminating NUL left out).
inline constexpr size_t kMaxElementUnits = 255;
inline constexpr size_t kMaxPathUnitsPosix = 4095;
inline constexpr size_t kMaxPathUnitsWindows = 32766;
// Longer than any name a system can create, in bytes of UTF-8 (three at most for one UTF-16
// unit): a manifest name beyond it is never decoded, only cut for its problem line.
inline constexpr size_t kMaxNameBytes =
    kNativeNames == NameSystem::Windows ? 3 * kMaxPathUnitsWindows : kMaxPathUnitsPosix;

// Where a restore puts an archive's names: "data/..." is extracted under the staging directory
// beside the data directory, which then becomes the data directory by a rename. The longer of
// the two paths a name is joined to, in the system's units, so that a name's own length added
// gives the longest whole path it will have.
struct RestorePlace {
  size_t prefixUnits = 0;
};
// For a restore into dataDir (empty: not known; then only the staging directory's own name
// counts).
RestorePlace restorePlaceOf(std::string_view dataDir, NameSystem system = kNativeNames);
// Each element within kMaxElementUnits, and the whole path within the system's limit once put
// in place; the rejection carries one line of text naming the name.
Status fitsRestorePlace(std::string_view name, const RestorePlace& place, NameSystem system = kNativeNames);

} // namespace archive
