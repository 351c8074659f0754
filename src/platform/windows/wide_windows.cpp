#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdint>

#include "platform/path.h"
#include "platform/windows/wide.h"
#include "text/text.h"

namespace platform::win {

std::wstring toWide(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  for (size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
      cp = ((b & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2)) {
      uint32_t c = ((b & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
      if (c >= 0x800) { // surrogates included on purpose: they come from toUtf8 below
        cp = c;
        len = 3;
      }
    } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      uint32_t c =
          ((b & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
      if (c >= 0x10000 && c <= 0x10FFFF) {
        cp = c;
        len = 4;
      }
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string toUtf8(std::wstring_view w) {
  std::string out;
  out.reserve(w.size() * 3 / 2);
  for (size_t i = 0; i < w.size(); ++i) {
    uint32_t cp = static_cast<uint16_t>(w[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < w.size()) {
      uint32_t lo = static_cast<uint16_t>(w[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    text::appendUtf8(out, cp);
  }
  return out;
}

namespace {

bool startsWith(std::wstring_view s, std::wstring_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::wstring fullPathName(const std::wstring& w) {
  DWORD need = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (need == 0) return w;
  std::wstring full(need, L'\0');
  DWORD got = GetFullPathNameW(w.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return w;
  full.resize(got);
  return full;
}

std::wstring currentDirWide() {
  DWORD need = GetCurrentDirectoryW(0, nullptr);
  if (need == 0) return {};
  std::wstring cwd(need, L'\0');
  DWORD got = GetCurrentDirectoryW(need, cwd.data());
  if (got == 0 || got >= need) return {};
  cwd.resize(got);
  return cwd;
}

} // namespace

std::wstring widePath(const std::string& path) {
  if (path.empty()) return {};
  std::wstring w = toWide(path);
  // A NUL would end the name early, so the call would reach the file its prefix names. "|" can
  // be in no Windows file name and is no wildcard: the call fails with an invalid name instead.
  for (auto& c : w)
    if (c == L'\0') c = L'|';
  // Verbatim paths (\\?\, and \??\ of the object manager) are final: "/" is a character there.
  // A device path (\\.\) is normalised by the system itself.
  if (startsWith(w, L"\\\\?\\") || startsWith(w, L"\\??\\") || startsWith(w, L"\\\\.\\")) return w;
  for (auto& c : w)
    if (c == L'/') c = L'\\';

  std::wstring full;
  const bool driveAbsolute = w.size() >= 3 && w[1] == L':' && w[2] == L'\\';
  const bool unc = startsWith(w, L"\\\\");
  const bool rootedOrDriveRelative = (!w.empty() && w[0] == L'\\') || (w.size() >= 2 && w[1] == L':');
  if (driveAbsolute || unc) {
    // Lexical cleaning keeps names that end in a dot or a space, which GetFullPathNameW would
    // trim, so every name a directory listing returns can be opened again.
    full = toWide(path::cleanWindows(toUtf8(w)));
  } else if (!rootedOrDriveRelative) {
    std::wstring cwd = currentDirWide();
    full = cwd.empty() ? fullPathName(w) : toWide(path::joinWindows(toUtf8(cwd), toUtf8(w)));
  } else {
    full = fullPathName(w); // \x (root of the current drive) or C:x (that drive's own current folder)
  }

  if (startsWith(full, L"\\\\?\\") || startsWith(full, L"\\\\.\\")) return full;
  if (startsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  return full;
}

std::string systemMessage(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    std::wstring_view w(buf, n);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.remove_suffix(1);
    text = toUtf8(w);
  }
  if (buf) LocalFree(buf);
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

ErrorKind kindOfCode(unsigned long code) {
  switch (code) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_INVALID_DRIVE:
  case ERROR_BAD_NETPATH:
  case ERROR_BAD_NET_NAME: return ErrorKind::NotFound;
  case ERROR_ALREADY_EXISTS:
  case ERROR_FILE_EXISTS:
  case ERROR_DIR_NOT_EMPTY: return ErrorKind::Exists;
  default: return ErrorKind::Other;
  }
}

Error osError(std::string_view op, const std::string& path, unsigned long code) {
  std::string msg(op);
  if (!path.empty()) msg += " " + path;
  // The paths (the operation may hold one too: "rename <from> ->") are names from outside,
  // escaped here as the message is built, so that no caller can print one raw.
  msg = text::displayName(msg) + ": " + systemMessage(code);
  return Error(std::move(msg), kindOfCode(code));
}

} // namespace platform::win
