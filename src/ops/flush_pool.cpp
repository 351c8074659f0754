#include "ops/flush_pool.h"

#include <memory>

FlushPool::FlushPool(platform::FileSystem& fs, size_t maxInFlight, concurrency::ThreadStarter& starter)
    : fs_(fs), maxInFlight_(maxInFlight == 0 ? 1 : maxInFlight), starter_(starter) {}

void FlushPool::submit(platform::File file, std::string name) {
  size_t index;
  {
    std::lock_guard lock(mu_);
    if (!pool_) pool_.emplace(concurrency::kIoWorkers, maxInFlight_, starter_);
    index = names_.size();
    names_.push_back(std::move(name));
    failures_.emplace_back();
  }
  // A job must be copyable; the file is not, so it travels in a shared box.
  auto box = std::make_shared<platform::File>(std::move(file));
  pool_->submit([this, index, box](unsigned) { flush(index, *box); });
}

void FlushPool::flush(size_t index, platform::File& file) {
  Status synced = fs_.syncFile(file);
  Status closed = file.close();
  std::lock_guard lock(mu_);
  if (!synced)
    failures_[index] = synced.error();
  else if (!closed)
    failures_[index] = closed.error();
}

Status FlushPool::finish(const std::string& before) {
  if (pool_) pool_->wait();
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < failures_.size(); ++i)
    if (failures_[i]) return failWrap(before + names_[i] + ": ", *failures_[i]);
  return {};
}
