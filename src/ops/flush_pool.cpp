#include "ops/flush_pool.h"

#include <memory>

namespace ops {

FlushPool::FlushPool(platform::FileSystem& fs, size_t maxInFlight, concurrency::ThreadStarter& starter)
    : fs_(fs), maxInFlight_(maxInFlight == 0 ? 1 : maxInFlight), starter_(starter) {}

void FlushPool::submit(platform::File file, std::string name) {
  std::lock_guard lock(mu_);
  if (!pool_) pool_.emplace(concurrency::kIoWorkers, maxInFlight_, starter_);
  if (pool_->full()) takeOldest();
  names_.push_back(std::move(name));
  // A job must be copyable; the file is not, so it travels in a shared box. A job dropped
  // unbegun takes the box with it, which closes the file unflushed.
  auto box = std::make_shared<platform::File>(std::move(file));
  pool_->submit([this, box](unsigned) -> Status {
    Status synced = fs_.syncFile(*box);
    Status closed = box->close();
    return !synced ? synced : closed;
  });
}

void FlushPool::takeOldest() {
  Status flushed = pool_->next();
  if (!flushed && !firstFailed_) firstFailed_ = Failed{std::move(names_.front()), std::move(flushed.error())};
  names_.pop_front();
}

Status FlushPool::finish(const std::string& before) {
  std::lock_guard lock(mu_);
  while (pool_ && pool_->inFlight() > 0) takeOldest();
  if (firstFailed_) return failWrap(before + firstFailed_->name + ": ", firstFailed_->cause);
  return {};
}

} // namespace ops
