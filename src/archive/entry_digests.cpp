#include "archive/entry_digests.h"

#include <chrono>
#include <limits>
#include <system_error>

#include "io_chunk.h"
#include "platform/sha256.h"
#include "text/text.h"

namespace {

// How often the waiting thread redraws the progress line.
constexpr auto kReportEvery = std::chrono::milliseconds(100);

int64_t plannedBytes(const zip::Reader& reader, const std::vector<size_t>& order) {
  uint64_t total = 0;
  for (size_t e : order) {
    const uint64_t n = reader.entries()[e].uncompressedSize;
    total = n > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + n;
  }
  return total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                             : static_cast<int64_t>(total);
}

} // namespace

Result<std::string> hashEntryContent(zip::Reader& reader, const zip::Entry& entry,
                                     const std::function<bool(size_t)>& chunk) {
  auto stream = reader.openEntry(entry);
  if (!stream) return fail(stream.error());
  platform::Sha256 sha;
  std::vector<unsigned char> buf(kIoChunkBytes);
  for (;;) {
    auto n = (*stream)->read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    sha.update(buf.data(), *n);
    if (!chunk(*n)) return fail("stopped");
  }
  return sha.hexDigest();
}

unsigned defaultHashWorkers() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

EntryDigests::EntryDigests(zip::Reader& reader, std::vector<size_t> order, unsigned workers)
    : reader_(reader), order_(std::move(order)), phase_("正在校验", plannedBytes(reader, order_)) {
  if (workers <= 1 || order_.empty()) return;
  slots_.resize(std::min(kWindow, order_.size()));
  workers = static_cast<unsigned>(std::min<size_t>(workers, order_.size()));
  for (unsigned i = 0; i < workers; ++i) {
    // Without a thread the work still gets done: by those started, or by take() itself.
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

EntryDigests::~EntryDigests() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  room_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void EntryDigests::work() {
  for (;;) {
    size_t k;
    {
      std::unique_lock lock(m_);
      room_.wait(lock, [&] {
        return stop_ || next_ >= order_.size() || (next_ < consumed_ + slots_.size() && heldBytes_ < kHeldBytes);
      });
      if (stop_ || next_ >= order_.size()) return;
      k = next_++;
    }
    auto r = hashEntryContent(reader_, reader_.entries()[order_[k]], [this](size_t n) {
      hashedBytes_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
      return !stop_.load(std::memory_order_relaxed);
    });
    {
      std::lock_guard lock(m_);
      heldBytes_ += r ? r->size() : r.error().message().size();
      slots_[k % slots_.size()] = std::move(r);
    }
    ready_.notify_one();
  }
}

void EntryDigests::report() {
  const int64_t now = hashedBytes_.load(std::memory_order_relaxed);
  if (now > reported_) phase_.advance(now - reported_);
  reported_ = now;
}

Result<std::string> EntryDigests::hashHere(size_t e) {
  return hashEntryContent(reader_, reader_.entries()[e], [this](size_t n) {
    hashedBytes_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    report();
    return true;
  });
}

Result<std::string> EntryDigests::take(size_t e) {
  phase_.item(text::displayName(reader_.entries()[e].name));
  if (taken_ >= order_.size() || order_[taken_] != e || threads_.empty()) {
    if (taken_ < order_.size() && order_[taken_] == e) ++taken_;
    return hashHere(e);
  }
  const size_t k = taken_++;
  std::optional<Result<std::string>> r;
  {
    std::unique_lock lock(m_);
    auto& slot = slots_[k % slots_.size()];
    while (!slot) {
      ready_.wait_for(lock, kReportEvery, [&] { return slot.has_value(); });
      lock.unlock();
      report();
      lock.lock();
    }
    r = std::move(slot);
    slot.reset();
    heldBytes_ -= *r ? (*r)->size() : r->error().message().size();
    consumed_ = k + 1;
  }
  room_.notify_all();
  report();
  return std::move(*r);
}
