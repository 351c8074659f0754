// What each platform provides under the console batching of console.cpp.
#pragma once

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

} // namespace platform::detail
