// Flushing many files to stable storage at once. One flush waits for the disk; a few dozen in
// flight let the file system write them back together, while each file's own write-back error is
// still seen, as a per-file flush sees it.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "concurrency/threads.h"
#include "error.h"
#include "platform/fs.h"

namespace ops {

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

  // From any thread (the extraction's workers hand in the files they wrote). Takes the open
  // file: a worker flushes and closes it. Blocks while maxInFlight files are in flight, until the
  // earliest of them is done. `name` is what a failure is reported under.
  void submit(platform::File file, std::string name);
  // Waits until every submitted file is flushed and closed. Fails with the failure of the
  // earliest submitted file that failed, wrapped as before + name + ": " + cause.
  Status finish(const std::string& before);

private:
  // Under mu_: the earliest file in flight, once flushed; its failure kept if it is the first.
  void takeOldest();

  platform::FileSystem& fs_;
  const size_t maxInFlight_;
  concurrency::ThreadStarter& starter_;
  // The submitters take turns as the pool's owner: submission order is the order under it.
  std::mutex mu_;
  struct Failed {
    std::string name;
    Error cause;
  };
  std::deque<std::string> names_;                      // of the files in flight, earliest first
  std::optional<Failed> firstFailed_;                  // the earliest submitted file that failed
  std::optional<concurrency::OrderedPool<void>> pool_; // last: its workers are joined first
};

} // namespace ops
