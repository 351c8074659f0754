#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/console.h"
#include "platform/console_sink.h"

namespace platform {

void setupConsoleCodePages() {
  // No code pages here, but one console matter: a standard output whose reader has gone away
  // (a closed pipe) would end the process with SIGPIPE at the next line printed, in the middle
  // of a backup or a restore. Failed writes are ignored instead, as they are on Windows.
  std::signal(SIGPIPE, SIG_IGN);
}

namespace detail {

void writeStdoutNow(std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    ssize_t put = ::write(STDOUT_FILENO, p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return; // failures to write are ignored
    }
    p += put;
    n -= static_cast<size_t>(put);
  }
}

bool stdoutIsConsoleNow() {
  return ::isatty(STDOUT_FILENO) == 1;
}

} // namespace detail

size_t readStdin(char* buf, size_t n) {
  detail::parkIfStdoutTaken();
  flushStdout();
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, buf, n);
    detail::parkIfStdoutTaken();
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return 0;
  }
}

int consoleColumns() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

// A terminal window belongs to the shell that runs the tool, never to the tool.
bool ownsConsoleWindow() {
  return false;
}

} // namespace platform
