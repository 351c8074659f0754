// The one home of the program's threads. Every parallel path (status queries and compression in
// the backup, hashing in the verification, extraction, flushing, re-checking and removal in the
// restore, the interrupt watchers, the console's flusher) starts its threads here, on three
// primitives:
//   - ThreadGroup: threads started through a ThreadStarter and joined by its destructor;
//   - OrderedPool: workers on a ThreadGroup whose results the owner takes back in submission
//     order, at most a fixed number in flight; forEachOrdered (an ordered parallel for-each that
//     reports the first failure in order) runs on it, as do the backup's compressors, the
//     restore's flushes and the hashing beside a large entry's inflation;
//   - PulledInOrder (pulled_in_order.h): results one thread takes position after position while
//     workers compute them ahead of it, the verification's hashing.
// So three things hold everywhere and are written once:
//   - how many workers a job gets: one per core, never more than the pieces of work it has
//     (workersFor); waiting on a disk is the one exception, with a size of its own (kIoWorkers);
//   - a thread that cannot be started (a process or memory limit) is an error value, never an
//     exception that ends the process: the work runs on with the workers it got, and with none
//     on the calling thread;
//   - every thread is joined on every way out, by the ThreadGroup that holds it.
// Work is handed out in batches large enough that the hand-off costs nothing next to the work.
//
// This layer knows nothing of archives or files: it includes only the standard library and
// error.h.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error.h"

namespace concurrency {

// The cores the system offers this process, at least 1.
unsigned cores();

// Workers for work of `pieces` independent pieces that keep a core busy: one per core, never
// more than the pieces, at least 1. (A worker beyond the pieces would only be started and joined.)
unsigned workersFor(size_t pieces);

// Workers for work that waits on the disk rather than on a core (a file's flush): latency, not
// cores, is the limit, so enough of them are in flight for the file system to write their data
// back together (measured on ext4: 2 000 small files flushed in 0.3 s from 16 threads against
// 10.8 s one by one), few enough to stay well inside the open-file limits.
inline constexpr unsigned kIoWorkers = 16;

// How threads are started. The system's way is the only one the program uses; a test passes one
// that refuses, to prove what a refused thread leaves.
class ThreadStarter {
public:
  virtual ~ThreadStarter() = default;
  // The one place where a thread that cannot be started becomes an error value.
  virtual Result<std::thread> start(std::function<void()> body);
};
ThreadStarter& systemThreads();

// Threads joined on every way out: the destructor joins whatever was started. Owned by one
// thread, the one that starts and joins its threads.
class ThreadGroup {
public:
  explicit ThreadGroup(ThreadStarter& starter = systemThreads()) : starter_(starter) {}
  ~ThreadGroup() { joinAll(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  Status start(std::function<void()> body);
  size_t size() const { return threads_.size(); }
  // Precondition: not called from one of the group's own threads (a thread cannot join itself).
  void joinAll();
  // Whether the calling thread is one of the group's.
  bool runsHere() const;

private:
  ThreadStarter& starter_;
  std::vector<std::thread> threads_;
};

// Up to `workers` threads run jobs whose results one owner takes back strictly in the order it
// submitted them. At most `capacity` jobs are in flight (submitted, not yet taken back), so memory
// stays flat whatever the amount of work. Threads that cannot be started leave fewer workers; with
// none at all, submit() runs the job on the owner's thread, so the work is done either way.
//
// The owner is one thread at a time (several take turns under a lock of their own): submit(),
// next() and the counts are its, unguarded.
//
// A job is told its worker's slot, a number below slots() that no other job running at the same
// time has, so a worker can keep state of its own (a compressor) from job to job. A job that
// throws (running out of memory) gives its what() as its failure, in its turn.
template <class T> class OrderedPool {
public:
  using Job = std::function<Result<T>(unsigned slot)>;

  OrderedPool(unsigned workers, size_t capacity, ThreadStarter& starter = systemThreads())
      : capacity_(capacity == 0 ? 1 : capacity), results_(capacity_), group_(starter) {
    for (unsigned slot = 0; slot < workers; ++slot) {
      // A worker that cannot start leaves the work to those that did, or to submit() itself.
      if (!group_.start([this, slot] { work(slot); })) break;
      ++threads_;
    }
  }
  // Drops the jobs not yet begun (their captures are destroyed, closing what they own), lets the
  // running ones finish and joins every worker.
  ~OrderedPool() {
    std::deque<Queued> dropped;
    {
      std::lock_guard lock(m_);
      stopping_ = true;
      dropped.swap(queue_);
    }
    wake_.notify_all();
    dropped.clear();
    group_.joinAll();
  }
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  unsigned slots() const { return threads_ == 0 ? 1 : threads_; }
  unsigned threads() const { return threads_; }
  bool full() const { return inFlight_ >= capacity_; }
  size_t inFlight() const { return inFlight_; }

  // Precondition: !full(). Past it the job's result would overwrite one not yet taken.
  void submit(Job job) {
    assert(!full() && "OrderedPool::submit on a full pool");
    const uint64_t seq = submitted_;
    if (threads_ == 0) {
      Result<T> r = run(job, 0);
      std::lock_guard lock(m_);
      results_[seq % capacity_].emplace(std::move(r));
    } else {
      std::lock_guard lock(m_);
      queue_.push_back(Queued{seq, std::move(job)});
    }
    // Counted once it is queued: a job that could not be kept is not waited for.
    ++submitted_;
    ++inFlight_;
    if (threads_ != 0) wake_.notify_one();
  }

  // The oldest result not yet taken, once its job has run. Precondition: inFlight() > 0.
  Result<T> next() {
    return next([] {}, std::chrono::hours(1));
  }
  // The same; while it waits, onWait runs on the owner's thread every `every`.
  Result<T> next(const std::function<void()>& onWait, std::chrono::milliseconds every) {
    assert(inFlight_ > 0 && "OrderedPool::next with nothing in flight would wait forever");
    auto& slot = results_[taken_ % capacity_];
    std::optional<Result<T>> r;
    {
      std::unique_lock lock(m_);
      while (!ready_.wait_for(lock, every, [&] { return slot.has_value(); })) {
        lock.unlock();
        onWait();
        lock.lock();
      }
      r = std::move(slot);
      slot.reset();
    }
    ++taken_;
    --inFlight_;
    return std::move(*r);
  }

private:
  struct Queued {
    uint64_t seq;
    Job job;
  };

  static Result<T> run(const Job& job, unsigned slot) {
    try {
      return job(slot);
    } catch (const std::exception& e) {
      return fail(std::string("worker: ") + e.what());
    }
  }

  // A worker's loop: the oldest queued job, its result into its place, until the end comes.
  void work(unsigned slot) {
    std::unique_lock lock(m_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      Queued q = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      Result<T> r = run(q.job, slot);
      q.job = nullptr; // what the job owned goes outside the lock
      lock.lock();
      auto& place = results_[q.seq % capacity_];
      // Holds while at most capacity_ jobs are in flight: the result before it was taken.
      assert(!place.has_value() && "OrderedPool: a result not yet taken would be overwritten");
      place.emplace(std::move(r));
      ready_.notify_one(); // only the owner waits for results
    }
  }

  const size_t capacity_;
  size_t inFlight_ = 0; // the owner's
  uint64_t submitted_ = 0;
  uint64_t taken_ = 0;
  unsigned threads_ = 0;
  std::mutex m_;
  std::condition_variable wake_;                  // a job was queued, or the end came
  std::condition_variable ready_;                 // a result arrived
  std::deque<Queued> queue_;                      // under m_, oldest first
  bool stopping_ = false;                         // under m_
  std::vector<std::optional<Result<T>>> results_; // slot seq % capacity_, under m_
  ThreadGroup group_;                             // last: joined before the rest goes
};

// How forEachOrdered hands out and reports its work.
struct ForEachOptions {
  // The most workers wanted; workersFor() of the batches decides within that.
  unsigned workers = cores();
  // Work that waits on the disk, not on a core (the deletion of files): `workers` (kIoWorkers)
  // then holds whatever the cores, still never more than the batches.
  bool waitsOnDisk = false;
  // Items are handed out in batches of consecutive items: a batch closes once its items' cost
  // reaches batchCost or it holds maxBatchItems items. Without `cost` every item costs 1.
  std::function<uint64_t(size_t item)> cost;
  uint64_t batchCost = 1;
  size_t maxBatchItems = 256;
  // Asked before each item; false stops the work (no further item begins).
  std::function<bool()> keepGoing;
  // Called on the calling thread every `tick` while the work runs and once at the end, with the
  // number of leading items that have succeeded: the calling thread's chance to report progress.
  std::function<void(size_t doneInOrder)> onTick;
  std::chrono::milliseconds tick{50};
  ThreadStarter* starter = nullptr; // the system's when null
};

// Runs body(i) for every i below n on the workers, and returns the failure of the lowest item
// that failed, or success. Every item before a failed one has run (as if the items ran one by
// one in order); items after it are not begun once the failure is known. With no worker to be
// had the calling thread runs the items itself, in order. Runs on an OrderedPool whose jobs are
// the batches, so the lowest failure is the first failed result the calling thread takes.
Status forEachOrdered(size_t n, const std::function<Status(size_t)>& body,
                      const ForEachOptions& options = {});

} // namespace concurrency
