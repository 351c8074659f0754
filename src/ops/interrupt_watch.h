// What the two interrupt handlers of the program share (the one of the work before the restore's
// swap, ops/interrupt_exit.h, and the restore transaction's own): the subscription to the console
// interrupt, the watcher thread that answers it, and the hand-over by which the main thread says
// that it holds no file open for writing any more, so that the watcher may remove files and end
// the process. Written once, so that both end the process with the same status and neither
// removes a file that the main thread is still writing.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "concurrency/threads.h"
#include "error.h"
#include "platform/interrupt.h"

namespace ops {

// The status of a process ended by an interrupt, as a shell reports one ended by SIGINT.
inline constexpr int kInterruptExitStatus = 130;

class InterruptWatch {
public:
  InterruptWatch() = default;
  // Ends the subscription and joins the watcher.
  ~InterruptWatch() { stop(); }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Takes over the interrupt and starts the watcher, which runs onInterrupt for each interrupt
  // until stop(); onInterrupt may end the process. A failure leaves nothing subscribed, so the
  // platform's default stays in force rather than an interrupt that nobody answers.
  Status start(std::function<void()> onInterrupt);
  // Gives the interrupt back and joins the watcher; an interrupt it took before it saw the end is
  // handled first, with the main thread counted as parked. Idempotent.
  void stop();

  // On the main thread, where it holds no file open for writing: tells the watcher so and waits
  // for it, since it ends the process.
  [[noreturn]] void parkAndExit();
  // On the watcher: waits until the main thread has parked, for at most `patience`: a disk that
  // hangs must not keep an interrupted process alive for good.
  void waitForPark(std::chrono::milliseconds patience) const;

private:
  std::optional<platform::InterruptSubscription> sub_;
  std::atomic<bool> parked_{false};
  concurrency::ThreadGroup watcher_; // last: joined before the subscription goes
};

} // namespace ops
