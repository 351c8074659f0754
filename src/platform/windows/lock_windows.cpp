#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/lock.h"
#include "platform/windows/wide.h"
#include "text/text.h"

namespace platform {

Result<FileLock> FileLock::acquire(const std::string& path) {
  // Opened with no sharing at all: a second open fails until this handle is closed, which the
  // system does when the process ends however it ends; the file goes with the last handle.
  HANDLE h = CreateFileW(win::widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_SHARING_VIOLATION)
      return fail("lock " + text::displayName(path) + ": held by another process", ErrorKind::Exists);
    return fail(win::osError("lock", path, err));
  }
  FileLock lock;
  lock.handle_ = reinterpret_cast<intptr_t>(h);
  lock.path_ = path;
  return lock;
}

void FileLock::release() {
  if (handle_ == -1) return;
  CloseHandle(reinterpret_cast<HANDLE>(handle_)); // closing the handle releases and deletes it
  handle_ = -1;
}

// The system deletes the file with the last handle (FILE_FLAG_DELETE_ON_CLOSE).
void removeHeldLockFile() {}

} // namespace platform
