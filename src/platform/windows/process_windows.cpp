#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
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

Error systemError(const std::string& what, DWORD code) {
  return Error(what + ": " + win::systemMessage(code));
}

bool isSep(wchar_t c) {
  return c == L'\\' || c == L'/';
}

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
    if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"')
      entry = entry.substr(1, entry.size() - 2);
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
    DWORD len = SearchPathW(dirs.c_str(), name.c_str(), L".exe", static_cast<DWORD>(found.size()),
                            found.data(), nullptr);
    if (len == 0) {
      DWORD err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
        return fail(program + ": not found in PATH");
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
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// The attribute list that limits what a child inherits to the handles named, so a handle
// another part of this process made inheritable never leaks into it.
class InheritOnly {
public:
  InheritOnly() = default;
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  ~InheritOnly() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  Status init(HANDLE* handles, size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
      return fail(systemError("InitializeProcThreadAttributeList", GetLastError()));
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                   count * sizeof(HANDLE), nullptr, nullptr))
      return fail(systemError("UpdateProcThreadAttribute", GetLastError()));
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
  std::vector<char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A pipe whose reading end is overlapped, so that waiting for output can time out (an
// anonymous pipe can only be read by a call that blocks until the writer writes or closes).
// The writing end is an ordinary inheritable handle for the child's standard output.
Status createOutputPipe(Handle& readEnd, Handle& writeEnd) {
  static std::atomic<unsigned> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\kuv-br-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
  // FILE_FLAG_FIRST_PIPE_INSTANCE: if another program made a pipe of that name first, fail
  // rather than read what it writes.
  HANDLE r = CreateNamedPipeW(name.c_str(),
                              PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                              0, 64 * 1024, 0, nullptr);
  if (r == INVALID_HANDLE_VALUE) return fail(systemError("CreateNamedPipe", GetLastError()));
  Handle read(r);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle write(
      CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write) return fail(systemError("open pipe", GetLastError()));
  std::swap(*readEnd.out(), *read.out());
  std::swap(*writeEnd.out(), *write.out());
  return {};
}

DWORD msLeft(ULONGLONG deadline) {
  const ULONGLONG now = GetTickCount64();
  return now >= deadline ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, INFINITE - 1));
}

enum class ReadOutcome { Done, TimedOut, Failed };

// Reads the child's output until it closes its end or the deadline passes.
ReadOutcome readUntil(HANDLE pipe, ULONGLONG deadline, std::string& output, DWORD& err) {
  Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) {
    err = GetLastError();
    return ReadOutcome::Failed;
  }
  char buf[4096];
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = done.get();
    DWORD got = 0;
    if (!ReadFile(pipe, buf, sizeof buf, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) {
      err = GetLastError();
      return err == ERROR_BROKEN_PIPE ? ReadOutcome::Done : ReadOutcome::Failed;
    }
    if (WaitForSingleObject(done.get(), msLeft(deadline)) != WAIT_OBJECT_0) {
      // The read must be over before buf and ov go out of scope.
      CancelIoEx(pipe, &ov);
      GetOverlappedResult(pipe, &ov, &got, TRUE);
      return ReadOutcome::TimedOut;
    }
    if (!GetOverlappedResult(pipe, &ov, &got, FALSE)) {
      err = GetLastError();
      return err == ERROR_BROKEN_PIPE ? ReadOutcome::Done : ReadOutcome::Failed;
    }
    output.append(buf, got);
    if (msLeft(deadline) == 0) return ReadOutcome::TimedOut;
  }
}

} // namespace

Result<std::string> runCaptured(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds timeLimit) {
  const ULONGLONG deadline =
      GetTickCount64() + static_cast<ULONGLONG>(std::max<int64_t>(timeLimit.count(), 0));
  auto exe = findInPath(program);
  if (!exe) return fail(exe.error());

  std::wstring cmdline = quoteArg(*exe);
  for (const auto& a : args) cmdline += L" " + quoteArg(win::toWide(a));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle outRead, outWrite, inRead, inWrite;
  if (auto made = createOutputPipe(outRead, outWrite); !made) return fail(made.error());
  // Standard input is a pipe already closed at our end, so the child reads end of input at once.
  if (!CreatePipe(inRead.out(), inWrite.out(), &inherit, 0))
    return fail(systemError("CreatePipe", GetLastError()));
  inWrite.reset();
  Handle errNull(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!errNull) return fail(systemError("open NUL", GetLastError()));

  HANDLE inherited[3] = {inRead.get(), outWrite.get(), errNull.get()};
  InheritOnly only;
  if (auto ready = only.init(inherited, 3); !ready) return fail(ready.error());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = inRead.get();
  si.StartupInfo.hStdOutput = outWrite.get();
  si.StartupInfo.hStdError = errNull.get();
  si.lpAttributeList = only.get();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe->c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo,
                      &pi))
    return fail(systemError(program, GetLastError()));
  Handle process(pi.hProcess), thread(pi.hThread);
  // Our copies of the child's ends must go, or reading would never see the end of the output.
  outWrite.reset();
  inRead.reset();
  errNull.reset();

  // A child that does not end in time (a hung tasklist, a system under heavy load) is ended,
  // and the check fails: waiting on would hang the tool, and no answer is no "not running".
  auto endChild = [&] {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), 5000);
  };
  auto timedOut = [&] {
    endChild();
    const auto seconds = (std::max<int64_t>(timeLimit.count(), 0) + 999) / 1000;
    return fail(program + " 在 " + std::to_string(seconds) + " 秒内没有结束，已将其终止");
  };

  std::string output;
  DWORD err = 0;
  switch (readUntil(outRead.get(), deadline, output, err)) {
  case ReadOutcome::Done: break;
  case ReadOutcome::TimedOut: return timedOut();
  case ReadOutcome::Failed: endChild(); return fail(systemError("read " + program + " output", err));
  }
  const DWORD waited = WaitForSingleObject(process.get(), msLeft(deadline));
  if (waited == WAIT_TIMEOUT) return timedOut();
  if (waited != WAIT_OBJECT_0) {
    err = GetLastError();
    endChild();
    return fail(systemError("wait for " + program, err));
  }
  DWORD status = 0;
  if (!GetExitCodeProcess(process.get(), &status)) return fail(systemError(program, GetLastError()));
  if (status != 0) return fail(program + ": exit status " + std::to_string(status));
  return output;
}

} // namespace platform
