#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/console_sink.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

using SetCodePageFn = BOOL(WINAPI*)(UINT);
constexpr UINT kUtf8CodePage = 65001;

void callCodePageSetter(const char* name) {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  auto fn = reinterpret_cast<SetCodePageFn>(reinterpret_cast<void*>(GetProcAddress(kernel, name)));
  if (fn) fn(kUtf8CodePage);
}

// A console gets UTF-16 through the wide console calls; anything else (a pipe, a file) gets
// the program's UTF-8 bytes unchanged.
bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// One WriteConsoleW for the whole batch: the console's cost is per call. A console that takes
// only part of it gets the rest in further calls.
void writeConsole(HANDLE h, std::string_view bytes) {
  const std::wstring w = win::toWide(bytes);
  size_t pos = 0;
  while (pos < w.size()) {
    DWORD put = 0;
    if (!WriteConsoleW(h, w.data() + pos, static_cast<DWORD>(w.size() - pos), &put, nullptr) || put == 0)
      return;
    pos += put;
  }
}

void writeRaw(HANDLE h, std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    DWORD put = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 20));
    if (!WriteFile(h, p, want, &put, nullptr) || put == 0) return; // failures to write are ignored
    p += put;
    n -= put;
  }
}

// UTF-8 converted from console input but not yet handed out, and a high surrogate whose
// partner has not been read yet (a character outside the BMP may arrive split over two reads).
struct ConsoleInput {
  std::string pending;
  size_t pendingPos = 0;
  wchar_t heldHighSurrogate = 0;
  bool atLineStart = true;
};

ConsoleInput& consoleInput() {
  static ConsoleInput in;
  return in;
}

constexpr wchar_t kCtrlZ = 0x1A;

// How long a read that Ctrl+C ended waits for the interrupt's watcher to take standard output.
constexpr DWORD kInterruptArrivalMs = 1000;
constexpr DWORD kInterruptPollMs = 20;

void waitForLastWords() {
  for (DWORD waited = 0; waited < kInterruptArrivalMs; waited += kInterruptPollMs) {
    detail::parkIfStdoutTaken();
    Sleep(kInterruptPollMs);
  }
}

// Reads one batch from the console into pending. Returns false at the end of input: a read
// failure, or Ctrl+Z typed at the start of a line (the Windows console's end-of-input key).
bool fillFromConsole(HANDLE h, ConsoleInput& in) {
  wchar_t buf[4096];
  for (;;) {
    DWORD got = 0;
    SetLastError(ERROR_SUCCESS);
    const BOOL read = ReadConsoleW(h, buf, static_cast<DWORD>(std::size(buf)), &got, nullptr);
    if ((!read || got == 0) && GetLastError() == ERROR_OPERATION_ABORTED) {
      // Ctrl+C ends a read under way with nothing read. It is no end of input: the interrupt
      // is on its way to the watcher, which takes standard output and ends the process; this
      // thread waits for that here, and reads on if no watcher takes it.
      waitForLastWords();
      continue;
    }
    if (!read || got == 0) return false;
    std::wstring w;
    if (in.heldHighSurrogate) {
      w.push_back(in.heldHighSurrogate);
      in.heldHighSurrogate = 0;
    }
    w.append(buf, got);
    if (in.atLineStart && w.front() == kCtrlZ) return false;
    if (w.back() >= 0xD800 && w.back() <= 0xDBFF) {
      in.heldHighSurrogate = w.back();
      w.pop_back();
      if (w.empty()) continue;
    }
    in.atLineStart = w.back() == L'\n';
    in.pending = win::toUtf8(w);
    in.pendingPos = 0;
    return true;
  }
}

} // namespace

void setupConsoleCodePages() {
  // Looked up by name: the tool runs on whatever kernel32 it finds, and a missing function
  // only means the console keeps its code page (console text goes through the wide calls anyway).
  callCodePageSetter("SetConsoleOutputCP");
  callCodePageSetter("SetConsoleCP");
  // The C runtime's text mode would turn every "\n" into "\r\n"; lines end in a single LF.
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
}

namespace detail {

void writeStdoutNow(std::string_view bytes) {
  if (bytes.empty()) return;
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  if (isConsole(h)) {
    writeConsole(h, bytes);
  } else {
    writeRaw(h, bytes);
  }
}

bool stdoutIsConsoleNow() {
  return isConsole(GetStdHandle(STD_OUTPUT_HANDLE));
}

} // namespace detail

size_t readStdin(char* buf, size_t n) {
  detail::parkIfStdoutTaken();
  flushStdout();
  if (n == 0) return 0;
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return 0;
  if (!isConsole(h)) {
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 20));
    // A closed pipe (ERROR_BROKEN_PIPE) is the end of input like every other failure.
    const BOOL read = ReadFile(h, buf, want, &got, nullptr);
    detail::parkIfStdoutTaken();
    if (!read) return 0;
    return got;
  }
  ConsoleInput& in = consoleInput();
  const bool filled = in.pendingPos < in.pending.size() || fillFromConsole(h, in);
  detail::parkIfStdoutTaken();
  if (!filled) return 0;
  size_t take = std::min(n, in.pending.size() - in.pendingPos);
  std::memcpy(buf, in.pending.data() + in.pendingPos, take);
  in.pendingPos += take;
  return take;
}

int consoleColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  // Lines wrap at the buffer's width, not the visible window's.
  return info.dwSize.X;
}

bool ownsConsoleWindow() {
  // Piped input: nobody is there to press Enter.
  if (!isConsole(GetStdHandle(STD_INPUT_HANDLE))) return false;
  // Started from cmd.exe or PowerShell, the shell shares the console and keeps the window
  // open; started from Explorer the tool is the console's only process.
  DWORD ids[2] = {};
  return GetConsoleProcessList(ids, 2) == 1;
}

} // namespace platform
