// Whether an archive name from a manifest may become a relative path that a restore creates.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "error.h"

// The 22 Windows device names (upper case), filled at start-up and only read afterwards.
extern const std::set<std::string, std::less<>> reservedDeviceNames;

// No error means safe; a rejection carries one line of text and no cause.
Status safeZipPath(std::string_view name);
