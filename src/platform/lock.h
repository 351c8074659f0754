// An exclusive lock held on a file for as long as the object lives, so that two runs of the
// tool never work on one data directory at once. The lock ends with the process, however it
// ends, so a run that was killed never blocks the next one. The file is removed on release; a
// killed run may leave it behind, unlocked, for the next run to take over.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "error.h"

namespace platform {

class FileLock {
public:
  // Creates the file if missing and takes an exclusive lock on it without waiting. Fails with
  // ErrorKind::Exists when another process holds it.
  static Result<FileLock> acquire(const std::string& path);

  FileLock() = default;
  FileLock(FileLock&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
    other.handle_ = -1;
  }
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = other.handle_;
      path_ = std::move(other.path_);
      other.handle_ = -1;
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  void release();

private:
  intptr_t handle_ = -1;
  std::string path_;
};

// Removes the file of the lock this process holds, if any: for exitProcess, which ends the
// process without running destructors. Safe from any thread; the lock itself ends with the process.
void removeHeldLockFile();

} // namespace platform
