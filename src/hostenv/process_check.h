// Whether the host application (kuv-desktop.exe) is running.
#pragma once

#include <string_view>

#include "error.h"

Result<bool> isAppRunning();
// No error means the host application is not running and the caller may proceed.
Status ensureAppClosed();
