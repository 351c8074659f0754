// Whether the host application (kuv-desktop.exe) is running.
#pragma once

#include <string_view>

#include "error.h"

namespace hostenv {

Result<bool> isAppRunning();

// Whether the output of `tasklist /FI "IMAGENAME eq kuv-desktop.exe" /FO CSV /NH` has a line
// whose first quoted field is the image name, letter case ignored. Fails (the cause of "cannot
// tell") when the output lists no process and holds no informational line either.
Result<bool> tasklistShowsApp(std::string_view output);
// Whether an executable name read from the process list is the host application's
// ("kuv-desktop.exe" or "kuv-desktop", letter case ignored), for systems without tasklist.
bool isAppProcessName(std::string_view name);

} // namespace hostenv
