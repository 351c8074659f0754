// Results that one thread takes strictly in order while workers compute them ahead of it.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "concurrency/threads.h"

namespace concurrency {

// How the positions 0 .. positions-1 are handed out.
struct PullPlan {
  size_t positions = 0;
  // Positions started first, each on its own, in this order: those that take longest, so that
  // none of them runs on alone at the end while the other workers have nothing left.
  std::vector<size_t> aloneFirst;
  // The others start in order, in batches of consecutive positions: batchEnd(begin) is the end
  // (past begin) of the batch that begins at begin; positions of aloneFirst inside it are not
  // the batch's. Asked under the lock, so it must be quick.
  std::function<size_t(size_t begin)> batchEnd;
  // A batch starts only while its first position is fewer than `window` positions ahead of the
  // taker and the results waiting weigh less than `heldWeight`, so memory stays bounded however
  // far the workers could run ahead. The position the taker waits for always starts.
  size_t window = 4096;
  size_t heldWeight = size_t{4} << 20;
};

// Workers compute the positions of a PullPlan ahead of the thread that takes their results, one
// hand-over per batch; that thread takes position after position with take(). A position no
// worker has begun when the taker reaches it is left to the taker (take() gives nothing): it
// would otherwise only wait. Without a worker every position is the taker's.
template <class R> class PulledInOrder {
public:
  using Results = std::vector<std::pair<size_t, R>>;
  // work(slot, begin, end, alone, out) computes the positions of [begin, end) that are its (with
  // `alone` the one position begin, otherwise those not started alone) and appends each with its
  // result to out. `slot` (below the number of workers) names the calling worker, for state kept
  // from one batch to the next. It may stop early once the owner asks its workers to stop.
  using Work = std::function<void(unsigned slot, size_t begin, size_t end, bool alone, Results& out)>;
  // What a waiting result weighs against PullPlan::heldWeight.
  using Weight = std::function<size_t(const R&)>;

  PulledInOrder(PullPlan plan, unsigned workers, Work work, Weight weight,
                ThreadStarter& starter = systemThreads())
      : plan_(std::move(plan)), work_(std::move(work)), weight_(std::move(weight)),
        alone_(plan_.positions, false), threads_(starter) {
    for (size_t k : plan_.aloneFirst) {
      assert(k < plan_.positions && !alone_[k] && "PullPlan::aloneFirst: each a position, once");
      alone_[k] = true;
    }
    assert((plan_.batchEnd || plan_.aloneFirst.size() == plan_.positions) && "PullPlan without batchEnd");
    for (unsigned i = 0; i < workers; ++i) {
      // Without a thread the work still gets done: by those started, or by the taker.
      if (!threads_.start([this, i] { run(i); })) break;
    }
  }
  // Lets no further batch begin and joins the workers; a batch under way ends when its work does
  // (the owner's way to cut it short is its own stop signal, raised before this runs).
  ~PulledInOrder() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    room_.notify_all();
    threads_.joinAll();
  }
  PulledInOrder(const PulledInOrder&) = delete;
  PulledInOrder& operator=(const PulledInOrder&) = delete;

  // The result of position k, which must be the one after the position taken last (0 first); or
  // nothing, when k is the taker's to compute now. While it waits, onWait runs on the taker's
  // thread every `every`.
  std::optional<R> take(size_t k, const std::function<void()>& onWait, std::chrono::milliseconds every) {
    if (threads_.size() == 0) return std::nullopt;
    std::optional<R> r;
    {
      std::unique_lock lock(m_);
      // Any other position could be one no worker will ever compute: the wait would not end.
      assert(k == consumed_ && "PulledInOrder::take out of order");
      skipAlone();
      if (k == next_) {
        ++next_;
        consumed_ = k + 1;
        lock.unlock();
        room_.notify_all();
        return std::nullopt;
      }
      auto found = done_.find(k);
      while (found == done_.end()) {
        ready_.wait_for(lock, every);
        lock.unlock();
        onWait();
        lock.lock();
        found = done_.find(k);
      }
      r.emplace(std::move(found->second));
      done_.erase(found);
      held_ -= weight_(*r);
      consumed_ = k + 1;
    }
    room_.notify_all();
    return r;
  }

private:
  struct Job {
    size_t begin = 0, end = 0;
    bool alone = false;
    bool wait = false; // nothing may start now: no room
  };

  void skipAlone() { // under the lock: next_ past the positions that start alone
    while (next_ < plan_.positions && alone_[next_]) ++next_;
  }

  // Under the lock: the next job, none once every position has begun.
  std::optional<Job> nextJob() {
    if (nextAlone_ < plan_.aloneFirst.size()) {
      const size_t k = plan_.aloneFirst[nextAlone_++];
      return Job{.begin = k, .end = k + 1, .alone = true};
    }
    skipAlone();
    if (next_ >= plan_.positions) return std::nullopt;
    // The position the taker waits for always starts, whatever is held: every position before
    // it was taken, so nothing else can free room.
    if (next_ != consumed_ && (next_ >= consumed_ + plan_.window || held_ >= plan_.heldWeight))
      return Job{.wait = true};
    Job job{.begin = next_, .end = plan_.batchEnd(next_)};
    // A batch that ended at its beginning would start nothing, and the workers would never end.
    assert(job.end > job.begin && job.end <= plan_.positions && "PullPlan::batchEnd out of range");
    next_ = job.end;
    return job;
  }

  void run(unsigned slot) {
    Results out;
    for (;;) {
      Job job;
      {
        std::unique_lock lock(m_);
        std::optional<Job> next;
        room_.wait(lock, [&] {
          if (stop_) return true;
          next = nextJob();
          return !next || !next->wait;
        });
        if (stop_ || !next) return;
        job = *next;
      }
      work_(slot, job.begin, job.end, job.alone, out);
      {
        std::lock_guard lock(m_);
        for (auto& [k, r] : out) {
          held_ += weight_(r);
          done_.emplace(k, std::move(r));
        }
      }
      out.clear();
      ready_.notify_one(); // only the taker waits for results
    }
  }

  const PullPlan plan_;
  const Work work_;
  const Weight weight_;
  std::vector<bool> alone_; // by position; read-only once the workers run

  std::mutex m_;
  std::condition_variable ready_; // a result arrived
  std::condition_variable room_;  // a result was taken, or the end came
  bool stop_ = false;
  size_t nextAlone_ = 0;               // in plan_.aloneFirst
  size_t next_ = 0;                    // the next position a batch may begin at
  size_t consumed_ = 0;                // positions below this were taken
  size_t held_ = 0;                    // the weight of done_
  std::unordered_map<size_t, R> done_; // by position, until taken
  ThreadGroup threads_;                // last: joined before the rest goes
};

} // namespace concurrency
