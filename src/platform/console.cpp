// Batching of console output. A console write is slow per call, not per byte: under Wine one
// line costs several milliseconds, so a listing of 20 000 files took minutes to print. Lines
// for a console are gathered here and written in one call per batch; a pipe or a file keeps
// getting every byte at once, as it always has.
//
// Nothing may stay gathered for long: a helper thread writes a batch at the latest
// kMaxLagMillis after its first byte came, so the screen never trails the work by more than
// that, and a read of standard input, a progress redraw and every way the process ends write
// it at once.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/console_sink.h"

namespace platform {
namespace {

constexpr std::chrono::milliseconds kMaxLagMillis{100};
// One batch stays well below what any console takes in one call (older Windows consoles
// refused writes of 64 KiB and more; this is at most 32 KiB of UTF-16).
constexpr size_t kBatchBytes = 16 * 1024;

[[noreturn]] void onTerminate();

class ConsoleBatch {
public:
  // A fatal end (an exception nobody caught) still shows what was printed before it.
  ConsoleBatch() { previousTerminate_ = std::set_terminate(onTerminate); }

  ~ConsoleBatch() {
    {
      std::lock_guard<std::timed_mutex> hold(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (flusher_.joinable()) flusher_.join();
    flush();
  }

  void write(std::string_view bytes) {
    std::unique_lock<std::timed_mutex> hold(mutex_);
    const bool wasEmpty = pending_.empty();
    pending_.append(bytes);
    if (pending_.size() >= kBatchBytes) {
      writeLocked();
      return;
    }
    if (!wasEmpty) return;
    firstPendingAt_ = std::chrono::steady_clock::now();
    if (!flusher_.joinable() && !stopping_) startFlusher();
    hold.unlock();
    wake_.notify_one();
  }

  void flush() {
    std::lock_guard<std::timed_mutex> hold(mutex_);
    writeLocked();
  }

  // For a process that is going down abnormally: another thread writing a batch is waited
  // for a moment, but a thread stuck holding the lock must not keep the process from ending.
  void flushIfFree() {
    std::unique_lock<std::timed_mutex> hold(mutex_, std::chrono::milliseconds(500));
    if (hold.owns_lock()) writeLocked();
  }

private:
  void startFlusher() {
    try {
      flusher_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread: every batch waits for the next flush point, which reads and exits still give.
    }
  }

  void run() {
    std::unique_lock<std::timed_mutex> hold(mutex_);
    for (;;) {
      wake_.wait(hold, [this] { return stopping_ || !pending_.empty(); });
      if (stopping_) return;
      if (wake_.wait_until(hold, firstPendingAt_ + kMaxLagMillis, [this] { return stopping_; })) return;
      // The batch may have been written meanwhile and a new one begun: only a batch whose
      // time has come is written, a younger one is waited for on the next pass.
      if (!pending_.empty() && std::chrono::steady_clock::now() >= firstPendingAt_ + kMaxLagMillis) writeLocked();
    }
  }

  void writeLocked() {
    if (pending_.empty()) return;
    detail::writeStdoutNow(pending_);
    pending_.clear();
  }

  std::timed_mutex mutex_;
  std::condition_variable_any wake_;
  std::string pending_;
  std::chrono::steady_clock::time_point firstPendingAt_;
  bool stopping_ = false;
  std::thread flusher_;

public:
  std::terminate_handler previousTerminate_ = nullptr;
};

bool batching() {
  static const bool console = detail::stdoutIsConsoleNow();
  return console;
}

ConsoleBatch& batch() {
  static ConsoleBatch b;
  return b;
}

void onTerminate() {
  batch().flushIfFree();
  if (batch().previousTerminate_) batch().previousTerminate_();
  std::abort();
}

} // namespace

void writeStdout(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!batching()) {
    detail::writeStdoutNow(bytes);
    return;
  }
  batch().write(bytes);
}

void flushStdout() {
  if (batching()) batch().flush();
}

bool stdoutIsConsole() { return batching(); }

namespace detail {

void flushStdoutOnFatal() {
  if (batching()) batch().flushIfFree();
}

} // namespace detail

} // namespace platform
