#include "ops/interrupt_exit.h"

#include <cassert>
#include <chrono>

#include "console/prompt.h"

namespace ops {

namespace {

// How long the watcher waits for the writer to stop and close its file. A closing console
// window gives the program about five seconds in all; a chunk write takes far less.
constexpr auto kWriterPatience = std::chrono::seconds(3);

} // namespace

InterruptExit::InterruptExit(platform::FileSystem& fs) : fs_(&fs) {
  // Where the interrupt cannot be taken over, the platform's default stays in force.
  (void)watch_.start([this] { onInterrupt(); });
}

InterruptExit::InterruptExit(std::string notice) : notice_(std::move(notice)) {
  (void)watch_.start([this] { onInterrupt(); });
}

InterruptExit::~InterruptExit() {
  stopIfInterrupted();
  // A queued interrupt that the watcher takes before it sees the end is handled there, and ends
  // the process; one that arrives after the interrupt was given back takes the platform's default.
  watch_.stop();
}

void InterruptExit::during(std::string notice, std::vector<std::string> removeOnExit, Writer writer) {
  assert((fs_ || removeOnExit.empty()) && "files to remove need the file system");
  std::lock_guard lock(mutex_);
  notice_ = std::move(notice);
  removeOnExit_ = std::move(removeOnExit);
  writer_ = writer;
}

void InterruptExit::stopIfInterrupted() {
  if (!aborting_.load()) return;
  watch_.parkAndExit();
}

void InterruptExit::onInterrupt() {
  aborting_.store(true);
  // The lines the writer still prints while it stops would otherwise bury the notice.
  takeConsoleForNotice();
  std::string notice;
  std::vector<std::string> removeOnExit;
  Writer writer;
  {
    std::lock_guard lock(mutex_);
    notice = notice_;
    removeOnExit = removeOnExit_;
    writer = writer_;
  }
  // The writer stops at its next chunk, closes and removes its file itself, then parks.
  if (writer == Writer::Busy) watch_.waitForPark(kWriterPatience);
  for (const std::string& path : removeOnExit)
    (void)fs_->removeFile(path); // mostly already gone; what stays is reported on the next start
  console::println("\n" + notice);
  endAfterNotice();
}

} // namespace ops
