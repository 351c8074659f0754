// Flushing many files to stable storage at once. One flush waits for the disk; a few dozen in
// flight let the file system write them back together (measured on ext4: 2 000 small files in
// 0.3 s from 16 threads against 10.8 s one by one), while each file's own write-back error is
// still seen, as a per-file flush sees it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "platform/fs.h"

class FlushPool {
public:
  // Workers are started on first use; fs carries the flushes, so a test can make one fail.
  FlushPool(platform::FileSystem& fs, size_t workers, size_t maxInFlight);
  FlushPool(const FlushPool&) = delete;
  FlushPool& operator=(const FlushPool&) = delete;
  // Lets the workers finish what is queued (at most maxInFlight files), then joins them.
  ~FlushPool();

  // Takes the open file: a worker flushes and closes it. Blocks while maxInFlight files wait.
  // `name` is what a failure is reported under.
  void submit(platform::File file, std::string name);
  // Waits until every submitted file is flushed and closed. Fails with the failure of the
  // earliest submitted file that failed, wrapped as before + name + ": " + cause.
  Status finish(const std::string& before);

private:
  struct Job {
    size_t index;
    platform::File file;
  };
  void work();

  platform::FileSystem& fs_;
  const size_t workers_;
  const size_t maxInFlight_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  std::vector<std::string> names_;
  std::vector<std::optional<Error>> failures_; // by submission index
  size_t done_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};
