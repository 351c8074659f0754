// Whether an archive name from a manifest may become a relative path that a restore creates.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "error.h"

// The 22 Windows device names (upper case), filled at start-up and only read afterwards.
extern const std::set<std::string, std::less<>> reservedDeviceNames;

// The archive name of a path relative to the data directory: "data/" and the path with the
// native separator turned into "/". Only the native separator: on POSIX a backslash is part
// of a file name, and the name then fails safeZipPath instead of silently becoming a folder.
std::string archiveNameOf(std::string_view relativePath);
// The other way: an archive name's path relative to the staging directory, "data" included,
// with native separators.
std::string nativePathOf(std::string_view archiveName);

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
