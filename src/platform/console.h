// Console streams. On Windows a console gets WriteConsoleW / ReadConsoleW (UTF-16 converted
// from and to UTF-8) so Chinese text is never mangled; redirected streams carry raw UTF-8.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// Switches the console's output, then input code page to UTF-8 (65001); results ignored.
// POSIX: no code pages; a closed standard output no longer ends the process (SIGPIPE ignored).
void setupConsoleCodePages();
// Writes bytes to standard output at once (no buffering); failures are ignored.
void writeStdout(std::string_view bytes);
// Reads up to n bytes of UTF-8 from standard input; 0 at end of input or on any failure.
size_t readStdin(char* buf, size_t n);

// Whether standard output is a console (a terminal on POSIX; GetConsoleMode succeeds on
// Windows): only then does the tool draw its transient status line.
bool stdoutIsConsole();
// Width of the console standard output shows in, in columns; 0 when unknown.
int consoleColumns();
// Whether the process is alone on a console window it reads from: on Windows, started from
// Explorer (the console's process list holds only this process) with console input. The
// window would close as the process ends. Always false on POSIX.
bool ownsConsoleWindow();

} // namespace platform
