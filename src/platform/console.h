// Console streams. On Windows a console gets WriteConsoleW / ReadConsoleW (UTF-16 converted
// from and to UTF-8) so Chinese text is never mangled; redirected streams carry raw UTF-8.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// Switches the console's output, then input code page to UTF-8 (65001); results ignored.
// POSIX: no code pages; SIGPIPE is ignored, so a closed standard output cannot end the process.
void setupConsoleCodePages();
// Writes bytes to standard output; failures are ignored. A pipe or a file gets them at once,
// exactly as given. A console gets them in batches, one write call each: a console write costs
// about as much for one line as for a screenful (under Wine far more than the work it reports),
// so lines are gathered and written when a batch is full, before any read of standard input,
// on flushStdout, at exit and at the latest 100 ms after they were given.
void writeStdout(std::string_view bytes);
// Writes what is gathered now (a prompt, an exit), and returns once it is written.
void flushStdout();
// Starts writing what is gathered now and returns at once (a progress redraw): the command goes
// on while the console, slow per call, draws the line.
void flushStdoutSoon();
// Reads up to n bytes of UTF-8 from standard input; 0 at end of input or on any failure.
// Whatever was gathered for the console is written first, so a prompt is always on screen.
size_t readStdin(char* buf, size_t n);

// From now on standard output belongs to the calling thread: what any other thread writes is
// dropped, and another thread that reads standard input waits there until the process ends.
// For the last words of a process ended by an interrupt: lines that the busy main thread goes
// on printing would otherwise bury them, and an answer it read could end the process first.
// Waits a moment for a write under way on another thread; what was printed before stays.
void takeStdoutForLastWords();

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
