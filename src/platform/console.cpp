// Batching of console output. A console write is slow per call, not per byte: under Wine one
// line costs several milliseconds, so a listing of 20 000 files took minutes to print. Lines
// for a console are gathered here and written in one call per batch; a pipe or a file gets
// every byte at once, so a program reading it sees each line as soon as it is printed.
//
// Nothing may stay gathered for long: a helper thread writes what was gathered at the latest
// kMaxLag after its first byte came, so the screen never trails the work by more than that,
// and a read of standard input, a progress redraw and every way the process ends write it at
// once. The helper writes while the command goes on gathering, so a slow console costs the
// work itself (almost) nothing; only when far behind does the command wait for it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "concurrency/threads.h"
#include "platform/console.h"
#include "platform/console_sink.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kMaxLag{100};
// Gathered beyond this, the command writes for itself instead of running further ahead.
constexpr size_t kMostGathered = 256 * 1024;
// How long a process that is ending abnormally waits for a write under way.
constexpr std::chrono::milliseconds kFatalPatience{500};

} // namespace

size_t detail::batchLength(std::string_view s) {
  if (s.size() <= kConsoleWriteBytes) return s.size();
  size_t nl = s.rfind('\n', kConsoleWriteBytes - 1);
  if (nl != std::string_view::npos) return nl + 1;
  size_t n = kConsoleWriteBytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n > 0 ? n : kConsoleWriteBytes;
}

namespace {

void writeBatches(std::string_view s) {
  while (!s.empty()) {
    size_t n = detail::batchLength(s);
    detail::writeStdoutNow(s.substr(0, n));
    s.remove_prefix(n);
  }
}

[[noreturn]] void onTerminate();

class ConsoleBatch {
public:
  // A fatal end (an exception nobody caught) still shows what was printed before it.
  ConsoleBatch() { previousTerminate_ = std::set_terminate(onTerminate); }

  ~ConsoleBatch() {
    {
      std::lock_guard<std::timed_mutex> hold(gather_);
      stopping_ = true;
    }
    wake_.notify_all();
    flusher_.joinAll();
    flush();
  }

  void write(std::string_view bytes) {
    std::unique_lock<std::timed_mutex> hold(gather_);
    const bool wasEmpty = pending_.empty();
    pending_.append(bytes);
    if (wasEmpty) {
      firstPendingAt_ = Clock::now();
      if (flusher_.size() == 0 && !stopping_) startFlusher();
    }
    // No helper thread (it could not start): every line at once, as without batching.
    if (pending_.size() >= kMostGathered || flusher_.size() == 0) {
      writeOut(hold);
      return;
    }
    if (pending_.size() >= detail::kConsoleWriteBytes) full_ = true;
    if (wasEmpty || full_) {
      hold.unlock();
      wake_.notify_one();
    }
  }

  // Has the helper write what is gathered now, without waiting for it; with no helper, writes it.
  void flushSoon() {
    std::unique_lock<std::timed_mutex> hold(gather_);
    if (pending_.empty()) return;
    if (flusher_.size() == 0) {
      writeOut(hold);
      return;
    }
    full_ = true;
    hold.unlock();
    wake_.notify_one();
  }

  // Returns once everything given so far is written.
  void flush() {
    std::unique_lock<std::timed_mutex> hold(gather_);
    writeOut(hold);
  }

  void flushIfFree() {
    std::unique_lock<std::timed_mutex> hold(gather_, kFatalPatience);
    if (!hold.owns_lock()) return;
    std::unique_lock<std::timed_mutex> order(writing_, kFatalPatience);
    if (!order.owns_lock()) return;
    writeBatches(pending_);
    pending_.clear();
  }

  std::terminate_handler previousTerminate_ = nullptr;

private:
  void startFlusher() {
    // No thread: every line is written at once, as for a pipe, and the next batch asks again.
    (void)flusher_.start([this] { run(); });
  }

  void run() {
    std::unique_lock<std::timed_mutex> hold(gather_);
    for (;;) {
      wake_.wait(hold, [this] { return stopping_ || !pending_.empty(); });
      if (stopping_) return;
      if (!full_ &&
          wake_.wait_until(hold, firstPendingAt_ + kMaxLag, [this] { return stopping_ || full_; }) &&
          stopping_)
        return;
      // Written meanwhile, and a younger batch begun: its own time is waited for.
      if (!pending_.empty() && (full_ || Clock::now() >= firstPendingAt_ + kMaxLag)) writeOut(hold);
    }
  }

  // Takes what is gathered and writes it with the gathering lock released, so others go on
  // gathering meanwhile; the writing lock, taken before the gathering lock is let go, keeps
  // the batches in order. Returns with `hold` locked again.
  void writeOut(std::unique_lock<std::timed_mutex>& hold) {
    std::unique_lock<std::timed_mutex> order(writing_);
    std::string batch;
    batch.swap(pending_);
    full_ = false;
    hold.unlock();
    writeBatches(batch);
    order.unlock();
    hold.lock();
  }

  std::timed_mutex gather_;  // pending_ and the flags
  std::timed_mutex writing_; // held while a batch goes to the console; always taken after gather_
  std::condition_variable_any wake_;
  std::string pending_;
  Clock::time_point firstPendingAt_;
  bool full_ = false;
  bool stopping_ = false;
  concurrency::ThreadGroup flusher_; // last: joined before the rest goes
};

bool batching() {
  static const bool console = detail::stdoutIsConsoleNow();
  return console;
}

ConsoleBatch& batch() {
  static ConsoleBatch b;
  return b;
}

// Standard output taken by one thread for its last words (takeStdoutForLastWords).
std::atomic<bool> taken{false};
std::atomic<std::thread::id> taker{};

// Held around each write, so that taking standard output waits out a write under way.
std::timed_mutex& writeLock() {
  static std::timed_mutex m;
  return m;
}

bool takenByAnother() {
  return taken.load() && taker.load() != std::this_thread::get_id();
}

void onTerminate() {
  batch().flushIfFree();
  if (batch().previousTerminate_) batch().previousTerminate_();
  std::abort();
}

} // namespace

void writeStdout(std::string_view bytes) {
  if (bytes.empty()) return;
  std::lock_guard<std::timed_mutex> hold(writeLock());
  if (takenByAnother()) return;
  if (!batching()) {
    detail::writeStdoutNow(bytes);
    return;
  }
  batch().write(bytes);
}

void flushStdout() {
  if (batching()) batch().flush();
}

void flushStdoutSoon() {
  if (batching()) batch().flushSoon();
}

bool stdoutIsConsole() {
  return batching();
}

void takeStdoutForLastWords() {
  // A write that does not end (a pipe nobody reads) must not keep the last words back for good.
  std::unique_lock<std::timed_mutex> hold(writeLock(), kFatalPatience);
  taker.store(std::this_thread::get_id());
  taken.store(true);
}

namespace detail {

void flushStdoutOnFatal() {
  if (batching()) batch().flushIfFree();
}

void parkIfStdoutTaken() {
  if (!takenByAnother()) return;
  // The thread that took it ends the process.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

} // namespace detail

} // namespace platform
