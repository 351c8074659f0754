#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/lock.h"

namespace platform {

Result<FileLock> FileLock::acquire(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  // flock, not fcntl locks: those belong to the process and vanish when any descriptor of the
  // file is closed, which the tool cannot rule out.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return fail("lock " + path + ": held by another process", ErrorKind::Exists);
    return fail("lock " + path + ": " + std::strerror(err));
  }
  FileLock lock;
  lock.handle_ = fd;
  return lock;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

void FileLock::release() {
  if (handle_ < 0) return;
  ::close(static_cast<int>(handle_)); // closing the last descriptor drops the flock
  handle_ = -1;
}

} // namespace platform
