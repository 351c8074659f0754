#include "concurrency/threads.h"

#include <algorithm>
#include <new>
#include <system_error>

namespace concurrency {

unsigned cores() {
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned workersFor(size_t pieces) {
  return static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(cores(), pieces)));
}

Result<std::thread> ThreadStarter::start(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return fail(std::string("无法启动线程: ") + e.what());
  } catch (const std::exception& e) { // the thread's state could not be allocated
    return fail(std::string("无法启动线程: ") + e.what());
  }
}

ThreadStarter& systemThreads() {
  static ThreadStarter system;
  return system;
}

Status ThreadGroup::start(std::function<void()> body) {
  // Room to keep the thread is made before it starts: a thread that could not be kept would
  // have to be joined at once, and a worker waiting for work or a stop signal never ends.
  try {
    threads_.reserve(threads_.size() + 1);
  } catch (const std::bad_alloc&) {
    return fail("无法启动线程: out of memory");
  }
  auto t = starter_.start(std::move(body));
  if (!t) return fail(t.error());
  threads_.push_back(std::move(*t));
  return {};
}

void ThreadGroup::joinAll() {
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

Pool::Pool(unsigned workers, size_t capacity, ThreadStarter& starter)
    : capacity_(capacity == 0 ? 1 : capacity), group_(starter) {
  for (unsigned slot = 0; slot < workers; ++slot) {
    // A worker that cannot start leaves the work to those that did, or to submit() itself.
    if (!group_.start([this, slot] { work(slot); })) break;
    ++threads_;
  }
}

Pool::~Pool() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  group_.joinAll();
}

void Pool::submit(Job job) {
  if (threads_ == 0) {
    std::lock_guard lock(inlineM_);
    job(0);
    return;
  }
  {
    std::unique_lock lock(m_);
    changed_.wait(lock, [&] { return queue_.size() < capacity_; });
    queue_.push_back(std::move(job));
  }
  changed_.notify_all();
}

void Pool::wait() {
  std::unique_lock lock(m_);
  changed_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

void Pool::work(unsigned slot) {
  std::unique_lock lock(m_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    changed_.notify_all(); // room in the queue
    job(slot);
    job = nullptr; // what the job owned goes outside the lock
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) changed_.notify_all();
  }
}

namespace {

// Consecutive items [begin, end).
struct Batch {
  size_t begin, end;
};

std::vector<Batch> batchesOf(size_t n, const ForEachOptions& o) {
  std::vector<Batch> out;
  const size_t maxItems = std::max<size_t>(1, o.maxBatchItems);
  size_t begin = 0;
  uint64_t cost = 0;
  for (size_t i = 0; i < n; ++i) {
    cost += o.cost ? o.cost(i) : 1;
    if (cost >= o.batchCost || i + 1 - begin >= maxItems || i + 1 == n) {
      out.push_back(Batch{begin, i + 1});
      begin = i + 1;
      cost = 0;
    }
  }
  return out;
}

// The state the workers and the calling thread share: no lock, only atomics, so handing out a
// batch costs one atomic increment and finishing an item one atomic store.
class ForEach {
public:
  ForEach(size_t n, const std::function<Status(size_t)>& body, const ForEachOptions& o)
      : body_(body), o_(o), batches_(batchesOf(n, o)), failures_(n), done_(n), firstFailed_(n) {}

  size_t batches() const { return batches_.size(); }

  // A worker's loop: batches until none is left or the work stops.
  void work() {
    for (;;) {
      const size_t b = next_.fetch_add(1, std::memory_order_relaxed);
      if (b >= batches_.size()) return;
      for (size_t i = batches_[b].begin; i < batches_[b].end; ++i) {
        if (!runItem(i)) break;
      }
    }
  }

  // A worker thread's whole life: its loop, then word to the calling thread (once per worker,
  // never per item).
  void workAndLeave() {
    work();
    {
      std::lock_guard lock(m_);
      ++left_;
    }
    left_cv_.notify_one();
  }

  // Waits up to `d` for every one of `workers` to have left; true once they all have.
  bool waitForWorkers(size_t workers, std::chrono::milliseconds d) {
    std::unique_lock lock(m_);
    return left_cv_.wait_for(lock, d, [&] { return left_ == workers; });
  }

  // Leading items that succeeded.
  size_t doneInOrder() {
    while (reported_ < done_.size() && done_[reported_].load(std::memory_order_acquire) &&
           !failures_[reported_])
      ++reported_;
    return reported_;
  }

  Status result() const {
    for (const auto& f : failures_)
      if (f) return fail(*f);
    return {};
  }

private:
  // False once the item was not run or the work is to stop.
  bool runItem(size_t i) {
    if (i > firstFailed_.load(std::memory_order_acquire)) return false;
    if (o_.keepGoing && !o_.keepGoing()) {
      stopHandingOut();
      return false;
    }
    Status s;
    try {
      s = body_(i);
    } catch (const std::exception& e) {
      s = fail(std::string("worker: ") + e.what());
    }
    if (!s) {
      failures_[i] = std::move(s.error());
      size_t seen = firstFailed_.load();
      while (i < seen && !firstFailed_.compare_exchange_weak(seen, i)) {
      }
    }
    done_[i].store(true, std::memory_order_release);
    return static_cast<bool>(s);
  }

  void stopHandingOut() { next_.store(batches_.size()); }

  const std::function<Status(size_t)>& body_;
  const ForEachOptions& o_;
  const std::vector<Batch> batches_;
  std::vector<std::optional<Error>> failures_; // by item, each written by its one worker
  std::vector<std::atomic<bool>> done_;        // by item: ran (its failure, if any, is written)
  std::atomic<size_t> firstFailed_;            // the lowest item known to have failed, or n
  std::atomic<size_t> next_{0};                // the next batch to hand out
  size_t reported_ = 0;                        // the calling thread's
  std::mutex m_;
  std::condition_variable left_cv_;
  size_t left_ = 0; // workers that have finished, under m_
};

} // namespace

Status forEachOrdered(size_t n, const std::function<Status(size_t)>& body, const ForEachOptions& o) {
  ForEach each(n, body, o);
  auto tick = [&] {
    if (o.onTick) o.onTick(each.doneInOrder());
  };
  {
    ThreadGroup group(o.starter ? *o.starter : systemThreads());
    const unsigned wanted = std::min(workersFor(each.batches()), std::max(1u, o.workers));
    // A batch finished by a worker that could not start stays with those that did; with none,
    // the calling thread takes the work on below.
    for (unsigned w = 0; w < wanted && each.batches() > 1; ++w)
      if (!group.start([&each] { each.workAndLeave(); })) break;
    if (group.size() == 0) {
      each.work();
    } else {
      // Looks in every tick rather than being woken per item: the workers never wait on it.
      while (!each.waitForWorkers(group.size(), o.tick)) tick();
    }
  }
  tick();
  return each.result();
}

} // namespace concurrency
