#include "concurrency/threads.h"

#include <algorithm>
#include <cassert>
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
  assert(!runsHere() && "ThreadGroup::joinAll from one of its own threads would wait forever");
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

bool ThreadGroup::runsHere() const {
  const std::thread::id self = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(),
                     [&](const std::thread& t) { return t.get_id() == self; });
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

// What the workers share beside the pool, atomics only: the lowest failure known and the stop,
// looked at before each item so that none past them begins, and by batch the count of its leading
// items that succeeded, for the progress report (one store per item, no lock).
class ForEach {
public:
  ForEach(size_t n, const std::function<Status(size_t)>& body, const ForEachOptions& o)
      : body_(body), o_(o), n_(n), batches_(batchesOf(n, o)), leading_(batches_.size()), firstFailed_(n) {}

  size_t batches() const { return batches_.size(); }
  size_t firstFailed() const { return firstFailed_.load(); }
  bool stopped() const { return stopped_.load(); }

  // A batch's items in order; its result is the failure of the first one that failed.
  Status runBatch(size_t b) {
    const Batch& batch = batches_[b];
    for (size_t i = batch.begin; i < batch.end; ++i) {
      // Past a lower failure: a failed result in an earlier batch decides, and is taken first.
      if (i > firstFailed_.load(std::memory_order_acquire) || stopped_.load(std::memory_order_relaxed))
        return {};
      if (o_.keepGoing && !o_.keepGoing()) {
        stopped_.store(true);
        return {};
      }
      Status s;
      try {
        s = body_(i);
      } catch (const std::exception& e) {
        s = fail(std::string("worker: ") + e.what());
      }
      if (!s) {
        size_t seen = firstFailed_.load();
        while (i < seen && !firstFailed_.compare_exchange_weak(seen, i)) {
        }
        return s;
      }
      leading_[b].store(i + 1 - batch.begin, std::memory_order_release);
    }
    return {};
  }

  // Leading items that succeeded. The calling thread's.
  size_t doneInOrder() {
    for (; reported_ < batches_.size(); ++reported_) {
      const Batch& b = batches_[reported_];
      const size_t lead = leading_[reported_].load(std::memory_order_acquire);
      if (lead < b.end - b.begin) return b.begin + lead;
    }
    return n_;
  }

private:
  const std::function<Status(size_t)>& body_;
  const ForEachOptions& o_;
  const size_t n_;
  const std::vector<Batch> batches_;
  std::vector<std::atomic<size_t>> leading_; // by batch: its leading items that succeeded
  std::atomic<size_t> firstFailed_;          // the lowest item known to have failed, or n
  std::atomic<bool> stopped_{false};         // keepGoing said no
  size_t reported_ = 0;                      // the calling thread's: batches wholly done
};

} // namespace

Status forEachOrdered(size_t n, const std::function<Status(size_t)>& body, const ForEachOptions& o) {
  ForEach each(n, body, o);
  const size_t batches = each.batches();
  size_t wanted = 0; // a single batch is the calling thread's: a worker would only start and join
  if (batches > 1) {
    wanted = std::min<size_t>(batches, std::max(1u, o.workers));
    if (!o.waitsOnDisk) wanted = std::min<size_t>(wanted, workersFor(batches));
  }
  auto lastTick = std::chrono::steady_clock::now();
  const std::function<void()> tickIfDue = [&] {
    if (!o.onTick) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastTick < o.tick) return;
    lastTick = now;
    o.onTick(each.doneInOrder());
  };
  Status result;
  {
    OrderedPool<void> pool(static_cast<unsigned>(wanted), batches, o.starter ? *o.starter : systemThreads());
    // A worker holds nothing but a batch's bounds, so every batch is queued at once: a long one
    // at the head holds no other worker back. Without a worker each batch runs as it is
    // submitted, one at a time, so that no batch begins after a failure and the report follows.
    const size_t ahead = pool.threads() > 0 ? batches : 1;
    size_t submitted = 0;
    for (size_t taken = 0; taken < batches; ++taken) {
      for (; submitted < batches && submitted - taken < ahead; ++submitted)
        pool.submit([&each, b = submitted](unsigned) { return each.runBatch(b); });
      Status s = pool.next(tickIfDue, o.tick);
      if (!s) {
        result = std::move(s);
        break; // the batches not begun go with the pool
      }
      tickIfDue();
    }
  }
  // As if the items had run one by one in order: up to the failure, or all of them.
  assert(each.stopped() || each.doneInOrder() == (result ? n : each.firstFailed()));
  if (o.onTick) o.onTick(each.doneInOrder());
  return result;
}

} // namespace concurrency
