// What each platform provides under the console batching of console.cpp.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::detail {

// Writes bytes to standard output in as few system calls as it can (on a Windows console:
// one WriteConsoleW for the whole text); failures are ignored.
void writeStdoutNow(std::string_view bytes);
// Whether standard output is a console, asked once.
bool stdoutIsConsoleNow();
// Writes what is gathered for the console unless another thread is writing it: for a process
// that is ending abnormally, where waiting could hang it.
void flushStdoutOnFatal();

// In readStdin, before and after the read: a thread other than the one that took standard
// output for its last words waits here for good, and never sees a byte of input.
void parkIfStdoutTaken();

// One console write stays well below what any console takes in one call (older Windows
// consoles refused writes of 64 KiB and more; this is at most 32 KiB of UTF-16).
inline constexpr size_t kConsoleWriteBytes = 16 * 1024;
// The length of the first console write of s: at most kConsoleWriteBytes, ended after a line break
// when one is in reach, never inside a UTF-8 sequence.
size_t batchLength(std::string_view s);

} // namespace platform::detail
