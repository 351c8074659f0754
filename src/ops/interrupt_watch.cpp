#include "ops/interrupt_watch.h"

#include <cassert>
#include <thread>

#include "console/prompt.h"
#include "ops/restore_transaction.h"
#include "platform/console.h"

namespace ops {

namespace {

// How long the watcher waits for the main thread to stop writing into the staging directory (or
// removing the old data) before it goes on anyway. A chunk write, a file's flush or a file's
// check normally takes far less; a disk that hangs must not keep an interrupted tool alive for good.
constexpr auto kParkPatience = std::chrono::seconds(10);

} // namespace

void takeConsoleForNotice() {
  platform::takeStdoutForLastWords();
}

void endAfterNotice() {
  console::holdOwnConsoleWindow();
  platform::exitProcess(kInterruptExitStatus);
}

Status InterruptWatch::start(std::function<void()> onInterrupt) {
  // A second start would be a second subscription, which the platform allows only one of.
  assert(!sub_ && "InterruptWatch::start twice");
  auto sub = platform::InterruptSubscription::subscribe();
  if (!sub) return fail(sub.error());
  sub_.emplace(std::move(*sub));
  auto started = watcher_.start([this, onInterrupt = std::move(onInterrupt)] {
    while (sub_->wait() == platform::InterruptSubscription::Event::Interrupt) onInterrupt();
  });
  if (!started) sub_.reset();
  return started;
}

void InterruptWatch::stop() {
  // The owner stops where it holds no file open for writing: a watcher that took an interrupt
  // meanwhile need not wait out its patience for a park that would never come.
  parked_.store(true);
  if (sub_) {
    sub_->unsubscribe();
    sub_->complete();
  }
  watcher_.joinAll();
  sub_.reset();
}

void InterruptWatch::parkAndExit() {
  parked_.store(true);
  if (!watcher_.runsHere()) watcher_.joinAll(); // the watcher ends the process; it never returns
  platform::exitProcess(kInterruptExitStatus);
}

void InterruptWatch::waitForPark(std::chrono::milliseconds patience) const {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!parked_.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TransactionInterrupts::~TransactionInterrupts() {
  stopIfInterrupted();
  watch_.stop();
  phase_.store(kBeforeSwap);
}

void TransactionInterrupts::enterCriticalPhase() {
  int32_t expected = kBeforeSwap;
  if (!phase_.compare_exchange_strong(expected, kSwapping)) stopIfInterrupted();
}

void TransactionInterrupts::removalBegins(const std::string& removingDir) {
  removingDir_ = removingDir;
  int32_t expected = kSwapping;
  (void)phase_.compare_exchange_strong(expected, kRemoving);
}

void TransactionInterrupts::removalEnds() {
  int32_t expected = kRemoving;
  if (!phase_.compare_exchange_strong(expected, kSwapping)) stopIfInterrupted();
}

void TransactionInterrupts::onInterrupt() {
  int32_t expected = kBeforeSwap;
  if (phase_.compare_exchange_strong(expected, kAborting)) {
    takeConsoleForNotice();
    reporter_.interruptBeforeSwap();
    // Removing while the main thread still writes would leave the file it is writing behind
    // (and on Windows an open file cannot be deleted): wait until it has closed its file and
    // parked, then remove.
    watch_.waitForPark(kParkPatience);
    removeStaging();
    endAfterNotice();
  }
  expected = kRemoving;
  if (phase_.compare_exchange_strong(expected, kStoppingRemoval)) {
    takeConsoleForNotice();
    // Said at once: the file being checked may be a large one.
    reporter_.interruptDuringRemoval(removingDir_);
    watch_.waitForPark(kParkPatience);
    // Empty since the swap; the next run would report it as a leftover.
    removeStaging();
    endAfterNotice();
  }
  reporter_.interruptDuringSwap();
}

void TransactionInterrupts::removeStaging() {
  // The removal itself waits out handles that are being closed (Windows); a few more tries
  // cover a scanner that opened a file meanwhile.
  for (int attempt = 0; attempt < 3 && stagingMade_.load(); ++attempt) {
    if (fs_.removeTree(stagingDir_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

} // namespace ops
