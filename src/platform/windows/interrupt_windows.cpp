#include <windows.h>

#include <atomic>
#include <string>

#include "platform/console_sink.h"
#include "platform/interrupt.h"
#include "platform/windows/console_event.h"

namespace platform {
namespace {

// Made once and kept: the system calls the handler on a thread of its own, which may still be
// running when a subscription ends.
// Auto-reset event of the queue.
HANDLE interruptEvent = nullptr;
// Manual-reset event fired when the subscription is released: the point from which the
// process may end without leaving a staging or set-aside directory behind.
HANDLE releasedEvent = nullptr;
// The one slot of the queue; a second interrupt while it is full is dropped.
std::atomic<bool> slotFull{false};
// The completion signal as a flag, for waits that go on after the event wait failed.
std::atomic<bool> completed{false};
// Set before a close, log-off or shut-down is delivered, so the watcher sees it with the event.
std::atomic<bool> closing{false};
// Set once a wait on the events failed; from then on wait() polls the two flags instead.
std::atomic<bool> waitBroken{false};

// The longest a closing console, a log-off or a shut-down is held. The system ends the process
// on its own once its grace period is over (about 5 s for a closed console window, the
// shut-down time-outs for the other two); this bound only keeps the handler from waiting on a
// transaction that hangs where the system would let it.
constexpr DWORD kHoldLimitMs = 20000;
constexpr DWORD kPollMs = 20;

void deliver() {
  if (!slotFull.exchange(true)) ::SetEvent(interruptEvent);
}

Error lastError(const char* what) {
  return Error(std::string(what) + " failed (error " + std::to_string(::GetLastError()) + ")");
}

HANDLE eventOf(intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

} // namespace

namespace win {

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
  case CTRL_C_EVENT:
  case CTRL_BREAK_EVENT: deliver(); return TRUE;
  case CTRL_CLOSE_EVENT:
  case CTRL_LOGOFF_EVENT:
  case CTRL_SHUTDOWN_EVENT:
    // The process ends as soon as this handler returns, whatever it returns. Handled like an
    // interrupt: before the swap the watcher removes the staging directory and ends the
    // process itself; once the swap has started, the transaction runs to its end while this
    // thread holds the system off.
    closing.store(true);
    deliver();
    ::WaitForSingleObject(releasedEvent, kHoldLimitMs);
    return TRUE;
  default: return FALSE;
  }
}

} // namespace win

using win::onConsoleEvent;

Result<InterruptSubscription> InterruptSubscription::subscribe() {
  if (!interruptEvent) {
    interruptEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!interruptEvent) return fail(lastError("CreateEvent"));
  }
  if (!releasedEvent) {
    releasedEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!releasedEvent) return fail(lastError("CreateEvent"));
  }
  ::ResetEvent(interruptEvent);
  ::ResetEvent(releasedEvent);
  slotFull.store(false);
  completed.store(false);
  waitBroken.store(false);

  HANDLE completion = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); // manual reset: stays fired
  if (!completion) return fail(lastError("CreateEvent"));
  InterruptSubscription sub;
  sub.completion_[0] = reinterpret_cast<intptr_t>(completion);
  if (!::SetConsoleCtrlHandler(onConsoleEvent, TRUE)) return fail(lastError("SetConsoleCtrlHandler"));
  sub.subscribed_ = true;
  return sub;
}

InterruptSubscription::InterruptSubscription(InterruptSubscription&& other) noexcept
    : subscribed_(other.subscribed_), completion_{other.completion_[0], other.completion_[1]} {
  other.subscribed_ = false;
  other.completion_[0] = other.completion_[1] = -1;
}

// Releasing the subscription is the safe point a held close, log-off or shut-down waits for:
// the transaction that owns it has finished its clean-up by then.
InterruptSubscription::~InterruptSubscription() {
  unsubscribe();
  if (completion_[0] != -1) {
    ::CloseHandle(eventOf(completion_[0]));
    ::SetEvent(releasedEvent);
  }
  completion_[0] = -1;
}

InterruptSubscription::Event InterruptSubscription::wait() {
  if (!waitBroken.load()) {
    // WaitForMultipleObjects reports the lowest ready index, so a pending interrupt comes first.
    HANDLE handles[2] = {interruptEvent, eventOf(completion_[0])};
    const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) {
      slotFull.store(false);
      return Event::Interrupt;
    }
    if (r == WAIT_OBJECT_0 + 1) return Event::Completed;
    // The wait failed, so an interrupt may have come unseen. Taking it for one ends a restore
    // before its swap cleanly (the data is untouched); taking it for completion would leave
    // the handler claiming every Ctrl+C with nobody listening.
    waitBroken.store(true);
    slotFull.store(false);
    return Event::Interrupt;
  }
  // After a failed wait: the flags, looked at a few times a second, still carry both signals.
  for (;;) {
    if (slotFull.exchange(false)) return Event::Interrupt;
    if (completed.load()) return Event::Completed;
    ::Sleep(kPollMs);
  }
}

void InterruptSubscription::complete() {
  if (completion_[0] == -1) return;
  completed.store(true);
  ::SetEvent(eventOf(completion_[0]));
}

void InterruptSubscription::unsubscribe() {
  if (!subscribed_) return;
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  subscribed_ = false;
}

bool consoleClosing() {
  return closing.load();
}

void exitProcess(int status) {
  // Lines gathered for the console (the notice just printed) go out before the process does.
  detail::flushStdoutOnFatal();
  ::ExitProcess(static_cast<UINT>(status));
}

} // namespace platform
