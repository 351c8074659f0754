#include "ops/interrupt_watch.h"

#include <cassert>
#include <thread>

namespace ops {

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

} // namespace ops
