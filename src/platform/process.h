// Other processes: running a command and reading the process list. Windows asks the system's
// tasklist command; Linux has no tasklist, so it reads /proc instead.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace platform {

#ifdef _WIN32
// Runs `program`, found through PATH only (never the current folder or this program's folder,
// where a planted tasklist.exe could answer in its place), without a console window, with an
// empty standard input, and returns its standard output. Its standard error is discarded.
// Fails when the program cannot be found or started, its output cannot be read, it ends with a
// non-zero exit status, or it has not ended within timeLimit, in which case it is ended here.
// The child inherits its three standard handles and nothing else of this process.
Result<std::string> runCaptured(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds timeLimit = std::chrono::seconds(30));
#else
// The executable name of every running process, read from `procRoot` (normally /proc).
// Fails when the process list cannot be read at all; a process that ends while it is being
// read is left out.
Result<std::vector<std::string>> runningProcessNames(const std::string& procRoot = "/proc");
// The name of one process: the base name of argv[0] (after the last '/' or '\', because a
// program run under Wine shows a Windows path there), else of the exe link's target, else comm.
// comm comes last because the kernel cuts it to 15 bytes ("kuv-desktop.exe.old" reads as
// "kuv-desktop.exe"). Absent means unreadable; an empty argv[0] counts as unreadable.
std::string processName(std::optional<std::string_view> cmdline, std::optional<std::string_view> exeTarget,
                        std::string_view comm);
#endif

} // namespace platform
