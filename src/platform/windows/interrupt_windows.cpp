#include <windows.h>

#include <atomic>
#include <string>

#include "platform/interrupt.h"

namespace platform {
namespace {

// Auto-reset event for the queue, made once and kept: the system calls the handler on a thread
// of its own, which may still be running when a subscription ends.
HANDLE interruptEvent = nullptr;
// The one slot of the queue; a second interrupt while it is full is dropped.
std::atomic<bool> slotFull{false};

BOOL WINAPI onConsoleEvent(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE; // close, log-off, shut-down: default
  if (!slotFull.exchange(true)) ::SetEvent(interruptEvent);
  return TRUE;
}

Error lastError(const char* what) {
  return Error(std::string(what) + " failed (error " + std::to_string(::GetLastError()) + ")");
}

HANDLE eventOf(intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

} // namespace

Result<InterruptSubscription> InterruptSubscription::subscribe() {
  if (!interruptEvent) {
    interruptEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!interruptEvent) return fail(lastError("CreateEvent"));
  }
  ::ResetEvent(interruptEvent);
  slotFull.store(false);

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

InterruptSubscription::~InterruptSubscription() {
  unsubscribe();
  if (completion_[0] != -1) ::CloseHandle(eventOf(completion_[0]));
  completion_[0] = -1;
}

InterruptSubscription::Event InterruptSubscription::wait() {
  // WaitForMultipleObjects reports the lowest ready index, so a pending interrupt comes first.
  HANDLE handles[2] = {interruptEvent, eventOf(completion_[0])};
  DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  if (r == WAIT_OBJECT_0) {
    slotFull.store(false);
    return Event::Interrupt;
  }
  // The completion event, or a failed wait, which leaves nothing to wait on.
  return Event::Completed;
}

void InterruptSubscription::complete() {
  if (completion_[0] != -1) ::SetEvent(eventOf(completion_[0]));
}

void InterruptSubscription::unsubscribe() {
  if (!subscribed_) return;
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  subscribed_ = false;
}

void exitProcess(int status) {
  ::ExitProcess(static_cast<UINT>(status));
}

} // namespace platform
