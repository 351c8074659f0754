#include "ops/flush_pool.h"

#include <system_error>

FlushPool::FlushPool(platform::FileSystem& fs, size_t workers, size_t maxInFlight)
    : fs_(fs), workers_(workers == 0 ? 1 : workers), maxInFlight_(maxInFlight == 0 ? 1 : maxInFlight) {}

FlushPool::~FlushPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void FlushPool::submit(platform::File file, std::string name) {
  std::unique_lock<std::mutex> lock(mu_);
  if (threads_.size() < workers_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No thread to be had: the file is flushed right here, as one worker would.
    }
  }
  changed_.wait(lock, [this] { return queue_.size() < maxInFlight_; });
  const size_t index = names_.size();
  names_.push_back(std::move(name));
  failures_.emplace_back();
  if (threads_.empty()) {
    lock.unlock();
    Status synced = fs_.syncFile(file);
    Status closed = file.close();
    lock.lock();
    if (!synced) failures_[index] = synced.error();
    else if (!closed) failures_[index] = closed.error();
    ++done_;
    return;
  }
  queue_.push_back(Job{index, std::move(file)});
  changed_.notify_all();
}

void FlushPool::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    lock.unlock();
    Status synced = fs_.syncFile(job.file);
    Status closed = job.file.close();
    lock.lock();
    if (!synced) failures_[job.index] = synced.error();
    else if (!closed) failures_[job.index] = closed.error();
    ++done_;
    changed_.notify_all();
  }
}

Status FlushPool::finish(const std::string& before) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return done_ == names_.size(); });
  for (size_t i = 0; i < failures_.size(); ++i)
    if (failures_[i]) return failWrap(before + names_[i] + ": ", *failures_[i]);
  return {};
}
