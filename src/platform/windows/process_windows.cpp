#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

class Handle {
public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }
  explicit operator bool() const { return h_ != nullptr; }

private:
  HANDLE h_ = nullptr;
};

Error systemError(const std::string& what, DWORD code) { return Error(what + ": " + win::systemMessage(code)); }

bool isSep(wchar_t c) { return c == L'\\' || c == L'/'; }

// Only absolute PATH entries: an empty or relative one would make the search look in the
// current folder, where anyone who can drop a file could answer for tasklist.
std::wstring absolutePathEntries(const std::wstring& pathVar) {
  std::wstring out;
  size_t start = 0;
  while (start <= pathVar.size()) {
    size_t end = pathVar.find(L';', start);
    if (end == std::wstring::npos) end = pathVar.size();
    std::wstring entry = pathVar.substr(start, end - start);
    start = end + 1;
    if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') entry = entry.substr(1, entry.size() - 2);
    const bool drive = entry.size() >= 3 && entry[1] == L':' && isSep(entry[2]);
    const bool unc = entry.size() >= 3 && isSep(entry[0]) && isSep(entry[1]);
    if (!drive && !unc) continue;
    if (!out.empty()) out.push_back(L';');
    out += entry;
  }
  return out;
}

Result<std::wstring> findInPath(const std::string& program) {
  std::wstring pathVar;
  DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n > 0) {
    pathVar.resize(n);
    n = GetEnvironmentVariableW(L"PATH", pathVar.data(), n);
    pathVar.resize(n);
  }
  const std::wstring dirs = absolutePathEntries(pathVar);
  // A null search path would mean the system's default order, which starts with this
  // program's folder and the current folder.
  if (dirs.empty()) return fail(program + ": not found in PATH");
  const std::wstring name = win::toWide(program);
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    DWORD len = SearchPathW(dirs.c_str(), name.c_str(), L".exe", static_cast<DWORD>(found.size()), found.data(),
                            nullptr);
    if (len == 0) {
      DWORD err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return fail(program + ": not found in PATH");
      return fail(systemError(program, err));
    }
    if (len < found.size()) {
      found.resize(len);
      return found;
    }
    found.resize(len);
  }
}

// One argument as CommandLineToArgvW reads it back: quoted when it holds white space or a
// quote, with the backslashes in front of a quote (and at the end) doubled.
std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

} // namespace

Result<std::string> runCaptured(const std::string& program, const std::vector<std::string>& args) {
  auto exe = findInPath(program);
  if (!exe) return fail(exe.error());

  std::wstring cmdline = quoteArg(*exe);
  for (const auto& a : args) cmdline += L" " + quoteArg(win::toWide(a));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle outRead, outWrite, inRead, inWrite;
  if (!CreatePipe(outRead.out(), outWrite.out(), &inherit, 0)) return fail(systemError("CreatePipe", GetLastError()));
  if (!SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0))
    return fail(systemError("SetHandleInformation", GetLastError()));
  // Standard input is a pipe already closed at our end, so the child reads end of input at once.
  if (!CreatePipe(inRead.out(), inWrite.out(), &inherit, 0)) return fail(systemError("CreatePipe", GetLastError()));
  inWrite.reset();
  Handle errNull(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!errNull) return fail(systemError("open NUL", GetLastError()));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead.get();
  si.hStdOutput = outWrite.get();
  si.hStdError = errNull.get();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe->c_str(), cmdline.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                      &pi))
    return fail(systemError(program, GetLastError()));
  Handle process(pi.hProcess), thread(pi.hThread);
  // Our copies of the child's ends must go, or reading would never see the end of the output.
  outWrite.reset();
  inRead.reset();
  errNull.reset();

  std::string output;
  char buf[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(outRead.get(), buf, sizeof buf, &got, nullptr)) {
      DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE) break;
      // Our end goes first: a child blocked writing into a full pipe would never end.
      outRead.reset();
      WaitForSingleObject(process.get(), INFINITE);
      return fail(systemError("read " + program + " output", err));
    }
    if (got == 0) break;
    output.append(buf, got);
  }
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0)
    return fail(systemError("wait for " + program, GetLastError()));
  DWORD status = 0;
  if (!GetExitCodeProcess(process.get(), &status)) return fail(systemError(program, GetLastError()));
  if (status != 0) return fail(program + ": exit status " + std::to_string(status));
  return output;
}

} // namespace platform
