// The one thread module: results in submission order, the first failure in order, and work that
// gets done (or an error value) when threads cannot be started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/pulled_in_order.h"
#include "concurrency/refusing_starter.h"
#include "concurrency/threads.h"

namespace {

using namespace concurrency;
using namespace std::chrono_literals;

// Later jobs finish first: the early ones sleep longest.
TEST(OrderedPool, ResultsComeBackInSubmissionOrderWhateverFinishesFirst) {
  for (int allowed : {0, 1, 4}) {
    RefusingStarter starter(allowed);
    OrderedPool<int> pool(4, 6, starter);
    EXPECT_EQ(pool.slots(), static_cast<unsigned>(std::max(allowed, 1)));
    std::vector<int> got;
    size_t maxInFlight = 0;
    const int jobs = 40;
    for (int i = 0; i < jobs;) {
      while (i < jobs && !pool.full()) {
        pool.submit([i](unsigned) -> Result<int> {
          std::this_thread::sleep_for(std::chrono::microseconds((40 - i) % 7 * 300));
          return i;
        });
        ++i;
        maxInFlight = std::max(maxInFlight, pool.inFlight());
      }
      auto r = pool.next();
      ASSERT_TRUE(r.has_value());
      got.push_back(*r);
    }
    while (pool.inFlight() > 0) got.push_back(*pool.next());
    ASSERT_EQ(got.size(), static_cast<size_t>(jobs)) << allowed;
    for (int i = 0; i < jobs; ++i) EXPECT_EQ(got[i], i) << allowed;
    EXPECT_LE(maxInFlight, 6u);
  }
}

TEST(OrderedPool, AFailureOrAThrowArrivesInItsOwnTurn) {
  OrderedPool<int> pool(3, 8);
  pool.submit([](unsigned) -> Result<int> { return 1; });
  pool.submit([](unsigned) -> Result<int> { return fail("second failed"); });
  pool.submit([](unsigned) -> Result<int> { throw std::bad_alloc(); });
  pool.submit([](unsigned) -> Result<int> { return 4; });
  EXPECT_EQ(*pool.next(), 1);
  auto second = pool.next();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "second failed");
  auto third = pool.next();
  ASSERT_FALSE(third.has_value());
  EXPECT_NE(third.error().message().find("bad_alloc"), std::string::npos) << third.error().message();
  EXPECT_EQ(*pool.next(), 4);
}

// Each worker keeps state of its own by its slot: no two jobs that run together share one.
TEST(OrderedPool, JobsRunningTogetherNeverShareASlot) {
  OrderedPool<void> pool(4, 16);
  std::vector<std::atomic<int>> inUse(pool.slots());
  std::atomic<bool> clash{false};
  int ran = 0;
  for (int i = 0; i < 200; ++i) {
    if (pool.full()) ran += pool.next().has_value();
    pool.submit([&](unsigned slot) -> Status {
      if (slot >= inUse.size() || inUse[slot].fetch_add(1) != 0) clash = true;
      std::this_thread::sleep_for(50us);
      inUse[slot].fetch_sub(1);
      return {};
    });
  }
  while (pool.inFlight() > 0) ran += pool.next().has_value();
  EXPECT_EQ(ran, 200);
  EXPECT_FALSE(clash.load());
}

// Destroyed while a job runs and others wait, the pool drops the waiting ones (their captures go
// at once, closing what they own), lets the running one finish and joins its worker. The running
// job is held until the queue has been dropped, so no timing decides what runs.
TEST(OrderedPool, DestroyedWithJobsWaitingDropsThemAndJoinsEveryWorker) {
  std::atomic<bool> started{false}, release{false}, finished{false};
  std::atomic<int> ran{0};
  auto token = std::make_shared<int>(0); // each waiting job holds a copy
  auto pool = std::make_unique<OrderedPool<int>>(1, 16);
  pool->submit([&](unsigned) -> Result<int> {
    started = true;
    while (!release) std::this_thread::yield();
    finished = true;
    return 0;
  });
  while (!started) std::this_thread::yield();
  for (int i = 0; i < 10; ++i)
    pool->submit([&ran, token](unsigned) -> Result<int> {
      ++ran;
      return 1;
    });
  std::thread destroyer([&] { pool.reset(); });
  while (token.use_count() > 1) std::this_thread::yield(); // the queue is gone
  release = true;
  destroyer.join();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(pool, nullptr);
}

TEST(ThreadGroup, AThreadThatCannotStartIsAnErrorValue) {
  RefusingStarter starter(1);
  ThreadGroup group(starter);
  std::atomic<int> ran{0};
  EXPECT_TRUE(group.start([&] { ++ran; }).has_value());
  auto refused = group.start([&] { ++ran; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("Resource temporarily unavailable"), std::string::npos);
  group.joinAll();
  EXPECT_EQ(ran.load(), 1);
}

// Counts the threads it starts.
class CountingStarter : public ThreadStarter {
public:
  Result<std::thread> start(std::function<void()> body) override {
    ++started;
    return ThreadStarter::start(std::move(body));
  }
  std::atomic<unsigned> started{0};
};

// A worker beyond the pieces of work would only be started and joined; one beyond the cores
// would only take turns with the others, unless the work waits on the disk.
TEST(ForEachOrdered, StartsNoMoreThreadsThanBatchesOrCores) {
  struct Case {
    size_t n;
    bool waitsOnDisk;
    size_t mostThreads;
  };
  const size_t io = kIoWorkers;
  for (Case c : {Case{1, false, 0}, Case{2, false, std::min<size_t>(2, cores())},
                 Case{3, false, std::min<size_t>(3, cores())}, Case{1000, false, cores()}, Case{1, true, 0},
                 Case{5, true, std::min<size_t>(5, io)}, Case{1000, true, io}}) {
    CountingStarter starter;
    ForEachOptions o;
    o.workers = c.waitsOnDisk ? kIoWorkers : 64;
    o.waitsOnDisk = c.waitsOnDisk;
    o.maxBatchItems = 1;
    o.starter = &starter;
    std::atomic<size_t> ran{0};
    const Status s = forEachOrdered(
        c.n,
        [&](size_t) -> Status {
          ++ran;
          return {};
        },
        o);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(ran.load(), c.n);
    EXPECT_LE(starter.started.load(), c.mostThreads) << c.n << " items, disk " << c.waitsOnDisk;
    if (c.waitsOnDisk) EXPECT_EQ(starter.started.load(), c.mostThreads) << c.n << " items";
  }
}

// Workers run on past a long first item however far: nothing ahead of the calling thread holds
// them back. Item 0 ends only once every other item has run, so a bound would never end it.
TEST(ForEachOrdered, ALongFirstItemHoldsNoOtherWorkerBack) {
  RefusingStarter starter(2);
  const size_t n = 5000;
  std::atomic<size_t> others{0};
  ForEachOptions o;
  o.workers = 2;
  o.maxBatchItems = 1;
  o.starter = &starter;
  bool ranOnAlone = false;
  Status s = forEachOrdered(
      n,
      [&](size_t i) -> Status {
        if (i != 0) {
          ++others;
          return {};
        }
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (others.load() < n - 1 && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(1ms);
        ranOnAlone = others.load() == n - 1;
        return {};
      },
      o);
  EXPECT_TRUE(s.has_value());
  EXPECT_TRUE(ranOnAlone);
}

// The lowest failing item is reported, every item before it ran, and the work stops soon after.
TEST(ForEachOrdered, ReportsTheFirstFailureInOrderAfterEveryItemBeforeIt) {
  struct Case {
    int allowedThreads;
    size_t batchItems;
  };
  for (Case c : {Case{0, 1}, Case{1, 3}, Case{4, 1}, Case{4, 7}, Case{4, 256}}) {
    RefusingStarter starter(c.allowedThreads);
    const size_t n = 500;
    std::vector<std::atomic<bool>> ran(n);
    ForEachOptions o;
    o.workers = 4;
    o.maxBatchItems = c.batchItems;
    o.batchCost = UINT64_MAX;
    o.starter = &starter;
    size_t lastTick = 0;
    bool ticksGrew = true;
    o.onTick = [&](size_t done) {
      if (done < lastTick) ticksGrew = false;
      lastTick = done;
    };
    Status s = forEachOrdered(
        n,
        [&](size_t i) -> Status {
          ran[i] = true;
          if (i == 377 || i == 123) return fail("item " + std::to_string(i) + " failed");
          return {};
        },
        o);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "item 123 failed") << c.allowedThreads << "/" << c.batchItems;
    for (size_t i = 0; i <= 123; ++i) EXPECT_TRUE(ran[i].load()) << i;
    EXPECT_EQ(lastTick, 123u);
    EXPECT_TRUE(ticksGrew);
  }
}

TEST(ForEachOrdered, ABatchIsConsecutiveItemsOfEnoughCostOnOneThread) {
  // Items of cost 10 in batches of at least 25: items 3k, 3k+1 and 3k+2 go to one worker.
  std::vector<std::thread::id> by(30);
  ForEachOptions o;
  o.workers = 4;
  o.cost = [](size_t) { return uint64_t{10}; };
  o.batchCost = 25;
  Status s = forEachOrdered(
      by.size(),
      [&](size_t i) -> Status {
        by[i] = std::this_thread::get_id();
        std::this_thread::sleep_for(100us);
        return {};
      },
      o);
  EXPECT_TRUE(s.has_value());
  for (size_t k = 0; k < by.size(); k += 3) {
    EXPECT_EQ(by[k], by[k + 1]) << k;
    EXPECT_EQ(by[k], by[k + 2]) << k;
  }
}

TEST(ForEachOrdered, StopsBeginningItemsOnceToldToStop) {
  std::atomic<size_t> begun{0};
  std::atomic<bool> go{true};
  ForEachOptions o;
  o.keepGoing = [&] { return go.load(); };
  Status s = forEachOrdered(
      10000,
      [&](size_t i) -> Status {
        if (++begun == 50 || i == 50) go = false;
        return {};
      },
      o);
  EXPECT_TRUE(s.has_value());
  EXPECT_LT(begun.load(), 10000u);
}

// A throw (running out of memory) is its item's failure, in its order, like a returned one.
TEST(ForEachOrdered, AThrowIsTheFailureOfItsItem) {
  for (int allowed : {0, 3}) {
    RefusingStarter starter(allowed);
    ForEachOptions o;
    o.maxBatchItems = 2;
    o.starter = &starter;
    Status s = forEachOrdered(
        100,
        [](size_t i) -> Status {
          if (i == 41) throw std::bad_alloc();
          if (i == 60) return fail("item 60 failed");
          return {};
        },
        o);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().message().find("bad_alloc"), std::string::npos) << s.error().message();
  }
}

TEST(ForEachOrdered, NoItemsIsSuccess) {
  EXPECT_TRUE(forEachOrdered(0, [](size_t) -> Status { return fail("never"); }).has_value());
}

} // namespace

namespace {

// Positions 0..n-1 whose result is k * 3, computed by the workers or by the taker when told.
struct PulledRun {
  explicit PulledRun(size_t n) : computed(n) {}
  std::vector<std::atomic<int>> computed;
  std::atomic<size_t> taken{0};
  std::atomic<size_t> furthestAhead{0}; // the most a batch began past the last position taken
};

PulledInOrder<size_t>::Work pulledWork(PulledRun& run, const std::vector<bool>& alone) {
  return
      [&run, &alone](unsigned, size_t begin, size_t end, bool isAlone, PulledInOrder<size_t>::Results& out) {
        const size_t ahead = begin - std::min(begin, run.taken.load());
        size_t seen = run.furthestAhead.load();
        while (ahead > seen && !run.furthestAhead.compare_exchange_weak(seen, ahead)) {
        }
        for (size_t k = begin; k < end; ++k) {
          if (!isAlone && alone[k]) continue;
          run.computed[k].fetch_add(1);
          out.emplace_back(k, k * 3);
        }
      };
}

} // namespace

TEST(PulledInOrder, EveryPositionComputedOnceAndTakenInOrderWhoeverComputesIt) {
  const size_t n = 500;
  std::vector<bool> alone(n, false);
  for (size_t k : {400u, 7u, 250u, 499u}) alone[k] = true;
  struct Case {
    unsigned workers;
    int threadsAllowed;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{4, 4}, Case{4, 1}, Case{3, 0}}) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.threadsAllowed << " allowed");
    PulledRun run(n);
    PullPlan plan;
    plan.positions = n;
    plan.aloneFirst = {400, 7, 250, 499};
    plan.batchEnd = [n](size_t begin) { return std::min(n, begin + 5); };
    plan.window = 32;
    RefusingStarter starter(c.threadsAllowed);
    {
      PulledInOrder<size_t> pulled(
          std::move(plan), c.workers, pulledWork(run, alone), [](const size_t&) { return size_t{1}; },
          starter);
      for (size_t k = 0; k < n; ++k) {
        auto r = pulled.take(k, [] {}, 1ms);
        if (!r) {
          run.computed[k].fetch_add(1);
          r = k * 3;
        }
        ASSERT_EQ(*r, k * 3) << "position " << k;
        run.taken = k + 1;
      }
    }
    for (size_t k = 0; k < n; ++k) EXPECT_EQ(run.computed[k].load(), 1) << "position " << k;
  }
}

TEST(PulledInOrder, WorkersStayWithinTheWindowOfASlowTaker) {
  const size_t n = 400;
  const std::vector<bool> alone(n, false);
  PulledRun run(n);
  PullPlan plan;
  plan.positions = n;
  plan.batchEnd = [n](size_t begin) { return std::min(n, begin + 4); };
  plan.window = 16;
  PulledInOrder<size_t> pulled(std::move(plan), 3, pulledWork(run, alone),
                               [](const size_t&) { return size_t{1}; });
  for (size_t k = 0; k < n; ++k) {
    if (k < 40) std::this_thread::sleep_for(1ms); // the workers could run far ahead meanwhile
    auto r = pulled.take(k, [] {}, 1ms);
    EXPECT_EQ(r.value_or(k * 3), k * 3);
    run.taken = k + 1;
  }
  // A batch begins fewer than `window` positions past the last one taken; the taker's own count
  // lags its take() by one.
  EXPECT_LE(run.furthestAhead.load(), 16u);
}

TEST(PulledInOrder, DestroyedWithResultsUntakenJoinsItsWorkers) {
  const size_t n = 10000;
  const std::vector<bool> alone(n, false);
  PulledRun run(n);
  PullPlan plan;
  plan.positions = n;
  plan.batchEnd = [n](size_t begin) { return std::min(n, begin + 8); };
  {
    PulledInOrder<size_t> pulled(std::move(plan), 2, pulledWork(run, alone),
                                 [](const size_t&) { return size_t{1}; });
    for (size_t k = 0; k < 10; ++k) (void)pulled.take(k, [] {}, 1ms); // the rest is abandoned
  }
  size_t computed = 0;
  for (auto& c : run.computed) computed += c.load();
  EXPECT_LT(computed, n); // the window stopped them long before the end
}
