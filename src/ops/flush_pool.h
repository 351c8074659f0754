// Flushing many files to stable storage at once. One flush waits for the disk; a few dozen in
// flight let the file system write them back together, while each file's own write-back error is
// still seen, as a per-file flush sees it.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "concurrency/threads.h"
#include "error.h"
#include "platform/fs.h"

class FlushPool {
public:
  // Workers (concurrency::kIoWorkers) are started on first use; fs carries the flushes, so a test
  // can make one fail.
  FlushPool(platform::FileSystem& fs, size_t maxInFlight,
            concurrency::ThreadStarter& starter = concurrency::systemThreads());
  FlushPool(const FlushPool&) = delete;
  FlushPool& operator=(const FlushPool&) = delete;
  // Files not yet flushed are closed unflushed; the workers are joined.
  ~FlushPool() = default;

  // From any thread. Takes the open file: a worker flushes and closes it. Blocks while
  // maxInFlight files wait. `name` is what a failure is reported under.
  void submit(platform::File file, std::string name);
  // Waits until every submitted file is flushed and closed. Fails with the failure of the
  // earliest submitted file that failed, wrapped as before + name + ": " + cause.
  Status finish(const std::string& before);

private:
  void flush(size_t index, platform::File& file);

  platform::FileSystem& fs_;
  const size_t maxInFlight_;
  concurrency::ThreadStarter& starter_;
  std::mutex mu_;
  std::vector<std::string> names_;             // by submission index, under mu_
  std::vector<std::optional<Error>> failures_; // by submission index, under mu_
  std::optional<concurrency::Pool> pool_;      // last: its workers go before what they write
};
