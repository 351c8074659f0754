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
#include <string>

#include "concurrency/threads.h"
#include "error.h"
#include "platform/fs.h"
#include "platform/interrupt.h"

namespace ops {

class RestoreReporter;

// The status of a process ended by an interrupt, as a shell reports one ended by SIGINT.
inline constexpr int kInterruptExitStatus = 130;

// On the thread that ends the process for an interrupt, before its notice: from here on nothing
// another thread prints reaches the screen, so the notice stays the last thing on it.
void takeConsoleForNotice();
// After the notice: ends the process with kInterruptExitStatus, in a console window the program
// owns once the user has pressed Enter, so the notice can be read before the window closes.
[[noreturn]] void endAfterNotice();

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

// The restore transaction's answer to interrupts and termination requests, by the phase it is in:
// before the swap the watcher removes the staging directory and ends the process; during the
// swap it only says that the swap goes on; while the old data is removed after the swap, the
// removal stops at the next file, the rest stays where it is, and the process ends.
class TransactionInterrupts {
public:
  TransactionInterrupts(platform::FileSystem& fs, RestoreReporter& reporter, std::string stagingDir)
      : fs_(fs), reporter_(reporter), stagingDir_(std::move(stagingDir)) {}
  // The critical state is held until the watcher has ended: an interrupt that is still queued
  // when the swap is over must not be taken for one that arrived before it, which would claim
  // that the data is unaffected and end the process before the outcome is printed.
  ~TransactionInterrupts();
  TransactionInterrupts(const TransactionInterrupts&) = delete;
  TransactionInterrupts& operator=(const TransactionInterrupts&) = delete;

  Status start() {
    return watch_.start([this] { onInterrupt(); });
  }

  // Asked by the main thread between steps, between chunks of a file and between the old data's
  // files. Once the watcher has decided to end the process, going on would only leave pieces
  // behind (or remove what the user asked to keep).
  bool keepGoing() const {
    const int32_t p = phase_.load();
    return p != kAborting && p != kStoppingRemoval;
  }
  // Called where the main thread holds no file of the staging directory or of the old data open:
  // it parks here and the watcher, which is waiting for exactly that, ends the process.
  void stopIfInterrupted() {
    if (!keepGoing()) watch_.parkAndExit();
  }

  // The staging directory exists and is this run's: from now on an interrupt removes it. Before,
  // a directory of that name would be another run's (the exclusive create refused it).
  void stagingCreated() { stagingMade_.store(true); }
  void enterCriticalPhase();
  // The swap is over and the old data, moved to `removingDir` durably, goes file by file: an
  // interrupt from now on stops that and ends the process, the restore complete.
  void removalBegins(const std::string& removingDir);
  // Every file of the old data has had its turn (or the removal stopped): parks for the watcher
  // if an interrupt stopped it; after this an interrupt only says that the swap goes on.
  void removalEnds();

private:
  // Values of phase_. Only the main thread moves it from kBeforeSwap to kSwapping and from
  // kSwapping to kRemoving and back; only the watcher moves it from kBeforeSwap to kAborting and
  // from kRemoving to kStoppingRemoval. Both do so by compare-and-swap, so the swap never starts
  // once the watcher has decided to end the process, and the watcher never ends the process once
  // the swap has started, until the removal of the old data, which may stop half-way.
  static constexpr int32_t kBeforeSwap = 0;
  static constexpr int32_t kSwapping = 1;
  static constexpr int32_t kAborting = 2;
  static constexpr int32_t kRemoving = 3;
  static constexpr int32_t kStoppingRemoval = 4;

  void onInterrupt();
  void removeStaging();

  platform::FileSystem& fs_;
  RestoreReporter& reporter_;
  const std::string stagingDir_;
  std::string removingDir_; // set by the main thread before it moves to kRemoving
  std::atomic<int32_t> phase_{kBeforeSwap};
  std::atomic<bool> stagingMade_{false};
  InterruptWatch watch_; // last: its watcher is joined before what it uses goes
};

} // namespace ops
