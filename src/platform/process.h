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
// What one process is called, each name read on its own: a process counts as a program when any
// of them names it, since each can be set apart from the others (argv[0] by whoever starts it,
// comm by the process itself). An empty name could not be read.
struct ProcessNames {
  // The base name of argv[0], after the last '/' or '\' (a program run under Wine shows a
  // Windows path there).
  std::string argv0;
  // The base name of the exe link's target, less the kernel's " (deleted)" mark.
  std::string exe;
  // The kernel's process name, cut to 15 bytes ("kuv-desktop.exe.old" reads "kuv-desktop.exe").
  std::string comm;
};
// Every running process, read from `procRoot` (normally /proc). Fails when the process list
// cannot be read at all or lists no process; a process that ends while it is being read, or
// none of whose names can be read, is left out (so the list can still come back empty).
Result<std::vector<ProcessNames>> runningProcesses(const std::string& procRoot = "/proc");
// The names of one process from its /proc files; absent means unreadable. An empty argv[0]
// counts as unreadable.
ProcessNames processNames(std::optional<std::string_view> cmdline, std::optional<std::string_view> exeTarget,
                          std::optional<std::string_view> comm);
#endif

} // namespace platform
