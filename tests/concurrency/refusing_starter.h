// A thread starter that starts the first `allowed` threads and then refuses, as a process or
// memory limit would: the tests of every parallel path use it to prove that the work is still
// done, and the same bytes come out, with fewer threads or none.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

#include "concurrency/threads.h"
#include "error.h"

class RefusingStarter : public concurrency::ThreadStarter {
public:
  explicit RefusingStarter(int allowed) : allowed_(allowed) {}
  Result<std::thread> start(std::function<void()> body) override {
    if (started_.fetch_add(1) >= allowed_) return fail("refused: Resource temporarily unavailable");
    return ThreadStarter::start(std::move(body));
  }

private:
  const int allowed_;
  std::atomic<int> started_{0};
};
