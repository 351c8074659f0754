#include "ops/interrupt_exit.h"

#include <chrono>
#include <thread>

#include "concurrency/threads.h"
#include "console/prompt.h"

namespace ops {

namespace {

constexpr int kInterruptExitStatus = 130;
// How long the watcher waits for the writer to stop and close its file. A closing console
// window gives the program about five seconds in all; a chunk write takes far less.
constexpr auto kWriterPatience = std::chrono::seconds(3);

} // namespace

InterruptExit::InterruptExit(platform::FileSystem& fs) : fs_(fs) {
  auto sub = platform::InterruptSubscription::subscribe();
  if (!sub) return;
  sub_.emplace(std::move(*sub));
  if (!watcher_.start([this] { watch(); })) {
    // Nobody would answer the queue: better the default than an interrupt that is swallowed.
    sub_.reset();
  }
}

InterruptExit::~InterruptExit() {
  stopIfInterrupted();
  if (sub_) {
    sub_->unsubscribe();
    sub_->complete();
  }
  watcher_.joinAll();
  // A queued interrupt that the watcher took before it saw the completion is handled there;
  // one that arrives after unsubscribing takes the platform's default.
  stopIfInterrupted();
}

void InterruptExit::during(std::string notice, std::vector<std::string> removeOnExit, Writer writer) {
  std::lock_guard lock(mutex_);
  notice_ = std::move(notice);
  removeOnExit_ = std::move(removeOnExit);
  writer_ = writer;
}

void InterruptExit::stopIfInterrupted() {
  if (!aborting_.load()) return;
  parked_.store(true);
  if (!watcher_.runsHere()) watcher_.joinAll(); // the watcher ends the process; it never returns
  platform::exitProcess(kInterruptExitStatus);
}

void InterruptExit::watch() {
  if (sub_->wait() == platform::InterruptSubscription::Event::Completed) return;
  aborting_.store(true);
  std::string notice;
  std::vector<std::string> removeOnExit;
  Writer writer;
  {
    std::lock_guard lock(mutex_);
    notice = notice_;
    removeOnExit = removeOnExit_;
    writer = writer_;
  }
  if (writer == Writer::Busy) {
    // The writer stops at its next chunk, closes and removes its file itself, then parks.
    const auto deadline = std::chrono::steady_clock::now() + kWriterPatience;
    while (!parked_.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const std::string& path : removeOnExit)
    (void)fs_.removeFile(path); // mostly already gone; what stays is reported on the next start
  console::println("\n" + notice);
  platform::exitProcess(kInterruptExitStatus);
}

} // namespace ops
