#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/console_sink.h"
#include "platform/interrupt.h"
#include "platform/lock.h"

namespace platform {
namespace {

// The self-pipe lives for the whole process: a handler that was already running when a
// subscription ended may still write to it, so its descriptors must never be closed and reused.
int interruptPipe[2] = {-1, -1};
// The one slot of the queue: set by the handler when it writes the pipe's single byte, cleared
// by the waiter before it reads that byte. A second interrupt while the slot is full is dropped.
std::atomic<bool> slotFull{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler needs a lock-free flag");
// The interrupt and the requests to end that a closed terminal, a `kill` or Ctrl+\ send: all of
// them would otherwise end the process in the middle of a restore.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previousActions[std::size(kSignals)]{};

void onInterrupt(int) {
  const int savedErrno = errno;
  if (!slotFull.exchange(true)) {
    ssize_t put = ::write(interruptPipe[1], "i", 1);
    (void)put; // the write end is non-blocking; nothing more a handler can do
  }
  errno = savedErrno;
}

Error errnoError(const char* what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err));
}

} // namespace

Result<InterruptSubscription> InterruptSubscription::subscribe() {
  if (interruptPipe[0] < 0) {
    if (::pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail(errnoError("pipe", errno));
  }
  // Nothing from an earlier subscription may leak into this one.
  char drain[16];
  while (::read(interruptPipe[0], drain, sizeof drain) > 0) {
  }
  slotFull.store(false);

  int completion[2];
  if (::pipe2(completion, O_CLOEXEC) != 0) return fail(errnoError("pipe", errno));
  InterruptSubscription sub;
  sub.completion_[0] = completion[0];
  sub.completion_[1] = completion[1];

  struct sigaction action{};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  // SA_RESTART: the main thread's file operations go on undisturbed; only the watcher reacts.
  action.sa_flags = SA_RESTART;
  // Every signal's handler is installed under all of them blocked, so none can arrive
  // half-way through the set.
  for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    if (::sigaction(kSignals[i], &action, &previousActions[i]) != 0) {
      const int err = errno;
      while (i-- > 0) ::sigaction(kSignals[i], &previousActions[i], nullptr);
      return fail(errnoError("sigaction", err));
    }
  }
  sub.subscribed_ = true;
  return sub;
}

InterruptSubscription::InterruptSubscription(InterruptSubscription&& other) noexcept
    : subscribed_(other.subscribed_), completion_{other.completion_[0], other.completion_[1]} {
  other.subscribed_ = false;
  other.completion_[0] = other.completion_[1] = -1;
}

InterruptSubscription::~InterruptSubscription() {
  unsubscribe();
  for (intptr_t& fd : completion_) {
    if (fd >= 0) ::close(static_cast<int>(fd));
    fd = -1;
  }
}

InterruptSubscription::Event InterruptSubscription::wait() {
  for (;;) {
    struct pollfd fds[2] = {{interruptPipe[0], POLLIN, 0}, {static_cast<int>(completion_[0]), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // poll itself failing leaves nothing to wait on; ending the wait is the only safe answer.
      return Event::Completed;
    }
    if (fds[0].revents & POLLIN) {
      // Clear the slot before taking the byte: an interrupt arriving in between then leaves
      // its own byte behind and is seen by the next wait.
      slotFull.store(false);
      char b;
      if (::read(interruptPipe[0], &b, 1) == 1) return Event::Interrupt;
      continue;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) return Event::Completed;
  }
}

void InterruptSubscription::complete() {
  if (completion_[1] < 0) return;
  // The byte is never read, so the pipe stays readable: later waits return at once.
  ssize_t put = ::write(static_cast<int>(completion_[1]), "c", 1);
  (void)put;
}

void InterruptSubscription::unsubscribe() {
  if (!subscribed_) return;
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previousActions[i], nullptr);
  subscribed_ = false;
}

bool consoleClosing() {
  return false;
}

void exitProcess(int status) {
  // Lines gathered for the console (the notice just printed) go out before the process does.
  detail::flushStdoutOnFatal();
  removeHeldLockFile();
  std::_Exit(status);
}

} // namespace platform
