#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/lock.h"
#include "text/text.h"

namespace platform {
namespace {

// The path of the lock file this process holds, for removeHeldLockFile; one lock at a time.
// Leaked on purpose: it may be read while the process ends.
std::atomic<const std::string*> heldPath{nullptr};

} // namespace

Result<FileLock> FileLock::acquire(const std::string& path) {
  // A holder removes the file before it lets go, so the file locked here may already be gone
  // from the folder, with a newer one in its place that someone else can lock too: only a lock
  // on the file that the path still names counts.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail("open " + text::displayName(path) + ": " + std::strerror(errno));
    // flock, not fcntl locks: those belong to the process and vanish when any descriptor of
    // the file is closed, which the tool cannot rule out.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK)
        return fail("lock " + text::displayName(path) + ": held by another process", ErrorKind::Exists);
      return fail("lock " + text::displayName(path) + ": " + std::strerror(err));
    }
    struct stat held{}, named{};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      FileLock lock;
      lock.handle_ = fd;
      lock.path_ = path;
      heldPath.store(new std::string(path));
      return lock;
    }
    ::close(fd);
  }
  return fail("lock " + text::displayName(path) + ": the lock file keeps being replaced");
}

void FileLock::release() {
  if (handle_ < 0) return;
  // Removed while still locked, so no one can lock this file between the two steps.
  (void)::unlink(path_.c_str());
  delete heldPath.exchange(nullptr);
  ::close(static_cast<int>(handle_)); // closing the last descriptor drops the flock
  handle_ = -1;
}

void removeHeldLockFile() {
  if (const std::string* p = heldPath.load()) (void)::unlink(p->c_str());
}

} // namespace platform
