// Ctrl+C, Ctrl+Break, a closing console or a request to end, during work that has not changed
// the data directory (a backup being written, the restore's check and its safety backup): the
// program removes what it was writing, says in one line what was and was not done, and ends
// with status 130. Without this the process would end silently and leave a ".partial" file.
//
//   InterruptExit onInterrupt(fs);
//   onInterrupt.during("备份没有完成…", {partialPath}, InterruptExit::Writer::Busy);
//   ... createBackupZip({... .keepGoing = onInterrupt.keepGoingFn()}) ...
//   onInterrupt.stopIfInterrupted(); // the writer has stopped and closed its file
//
// One subscription to the console interrupt exists at a time: the restore transaction takes
// its own, so this object is gone before the transaction begins.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ops/interrupt_watch.h"
#include "platform/fs.h"

namespace ops {

class InterruptExit {
public:
  // Whether the main thread holds a file of the ones to remove open for writing; then the
  // watcher waits (a few seconds at most) for it to stop and close the file first.
  enum class Writer { Idle, Busy };

  // Takes over the interrupt. Where that fails, the platform's default stays in force: the
  // process ends silently, as it would have anyway.
  explicit InterruptExit(platform::FileSystem& fs);
  // For a span that writes nothing (a question, a verification): an interrupt says `notice` and
  // ends the process; there is nothing to remove.
  explicit InterruptExit(std::string notice);
  ~InterruptExit();
  InterruptExit(const InterruptExit&) = delete;
  InterruptExit& operator=(const InterruptExit&) = delete;

  // What an interrupt from now on says (one line, after an empty one) and removes; files to
  // remove only where a file system was given.
  void during(std::string notice, std::vector<std::string> removeOnExit = {}, Writer writer = Writer::Idle);
  // For long work on the main thread: false once an interrupt is being handled.
  bool keepGoing() const { return !aborting_.load(); }
  std::function<bool()> keepGoingFn() const {
    return [this] { return keepGoing(); };
  }
  // Called by the main thread where it holds no file open for writing: if an interrupt is
  // being handled it waits here for the watcher, which ends the process.
  void stopIfInterrupted();

private:
  void onInterrupt();

  platform::FileSystem* fs_ = nullptr;
  std::atomic<bool> aborting_{false};
  std::mutex mutex_; // guards the three fields below, set by the main thread, read by the watcher
  std::string notice_;
  std::vector<std::string> removeOnExit_;
  Writer writer_ = Writer::Idle;
  InterruptWatch watch_; // last: its watcher is joined before what it uses goes
};

} // namespace ops
