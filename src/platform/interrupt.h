// Console interrupt (Ctrl+C; on Windows also Ctrl+Break, closing the console window, log-off and
// shut-down; on POSIX also SIGTERM, SIGHUP and SIGQUIT) delivered into a one-slot queue
// instead of ending the process, for the span of one subscription. Outside a subscription the
// platform's default handling is in force.
#pragma once

#include <cstdint>

#include "error.h"

namespace platform {

class InterruptSubscription {
public:
  enum class Event { Interrupt, Completed };

  // Installs the handler. At most one subscription may exist at a time.
  static Result<InterruptSubscription> subscribe();

  InterruptSubscription() = default;
  InterruptSubscription(InterruptSubscription&& other) noexcept;
  InterruptSubscription& operator=(InterruptSubscription&&) = delete;
  InterruptSubscription(const InterruptSubscription&) = delete;
  InterruptSubscription& operator=(const InterruptSubscription&) = delete;
  // Unsubscribes if still subscribed; releases the completion signal.
  ~InterruptSubscription();

  // Blocks until an interrupt is pending (taking it out of the queue) or the completion signal
  // has fired. When both are ready, a pending interrupt is reported first. Meant for one
  // waiting thread.
  Event wait();
  // Fires the one-shot completion signal; every wait from then on returns Completed at once
  // (unless an interrupt is still pending).
  void complete();
  // Restores the handling that was in force before subscribe(). Once it has returned, no
  // further interrupt enters the queue. Idempotent.
  void unsubscribe();

private:
  bool subscribed_ = false;
  intptr_t completion_[2] = {-1, -1}; // POSIX: pipe ends; Windows: event handle in [0]
};

// Whether an interrupt delivered was the console window closing, a log-off or a shut-down
// (Windows): the system ends the process a few seconds later, so nobody can be waited for.
// Always false on POSIX, where no window is the program's own.
bool consoleClosing();

// Ends the process at once with the status; no destructors, no atexit handlers.
[[noreturn]] void exitProcess(int status);

} // namespace platform
