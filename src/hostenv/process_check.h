// Whether the host application (kuv-desktop.exe) is running.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "platform/process.h"

namespace hostenv {

Result<bool> isAppRunning();

// Whether the output of `tasklist /FI "IMAGENAME eq kuv-desktop.exe" /FO CSV /NH` has a line
// whose first quoted field is the image name, letter case ignored. Fails (the cause of "cannot
// tell") when the output lists no process and holds no informational line either.
Result<bool> tasklistShowsApp(std::string_view output);
// Whether an executable name read from the process list is the host application's
// ("kuv-desktop.exe" or "kuv-desktop", letter case ignored), for systems without tasklist.
bool isAppProcessName(std::string_view name);

#ifndef _WIN32
// Whether a process is the host application: its argv[0], its executable or its process name
// says so. The process name is the kernel's cut to 15 bytes, so it does not count where it is
// only the start of a longer name argv[0] or the executable shows ("kuv-desktop.exe.old").
bool isAppProcess(const platform::ProcessNames& p);
// isAppRunning over the process list in `procRoot`. A list with no process in it is no answer
// (this process itself is always in a readable one).
Result<bool> isAppRunningIn(const std::string& procRoot);
#endif

} // namespace hostenv
