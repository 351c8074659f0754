#include "archive/entry_digests.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <system_error>

#include <zlib.h>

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

// Entries from this size on are hashed beside their inflating.
constexpr uint64_t kHashBesideBytes = uint64_t{16} << 20;

// SHA-256 and CRC-32 on a thread of their own, fed filled buffers in order through a small
// bounded queue, so that inflating an entry's next bytes and checking its previous ones
// overlap. Used for large entries only: one of them would otherwise keep one core busy long
// after the others ran out of work.
class ShaBeside {
public:
  static constexpr size_t kBuffers = 4;

  ShaBeside() : buffers_(kBuffers, std::vector<unsigned char>(kIoChunkBytes)) {
    for (auto& b : buffers_) free_.push_back(&b);
    thread_ = std::thread([this] { run(); }); // may throw: the caller then hashes itself
  }
  ~ShaBeside() {
    {
      std::lock_guard lock(m_);
      closed_ = true;
    }
    filledCv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  ShaBeside(const ShaBeside&) = delete;
  ShaBeside& operator=(const ShaBeside&) = delete;

  std::vector<unsigned char>& freeBuffer() {
    std::unique_lock lock(m_);
    freeCv_.wait(lock, [&] { return !free_.empty(); });
    auto* b = free_.back();
    free_.pop_back();
    return *b;
  }
  void hash(std::vector<unsigned char>& b, size_t n) {
    {
      std::lock_guard lock(m_);
      filled_.push_back({&b, n});
    }
    filledCv_.notify_one();
  }
  // CRC-32 of every buffer handed over so far, once they are all hashed.
  uint32_t crc() {
    std::unique_lock lock(m_);
    freeCv_.wait(lock, [&] { return filled_.empty() && !busy_; });
    return crc_;
  }
  // Waits for every buffer handed over; call once.
  std::string digest() {
    {
      std::lock_guard lock(m_);
      closed_ = true;
    }
    filledCv_.notify_one();
    thread_.join();
    return sha_.hexDigest();
  }

private:
  void run() {
    for (;;) {
      std::pair<std::vector<unsigned char>*, size_t> job;
      {
        std::unique_lock lock(m_);
        filledCv_.wait(lock, [&] { return closed_ || !filled_.empty(); });
        if (filled_.empty()) return;
        job = filled_.front();
        filled_.pop_front();
        busy_ = true;
      }
      sha_.update(job.first->data(), job.second);
      crc_ = static_cast<uint32_t>(crc32_z(crc_, job.first->data(), job.second));
      {
        std::lock_guard lock(m_);
        free_.push_back(job.first);
        busy_ = false;
      }
      freeCv_.notify_one();
    }
  }

  // The helper thread's alone while it works on a buffer.
  platform::Sha256 sha_;
  uint32_t crc_ = 0;
  std::vector<std::vector<unsigned char>> buffers_;
  std::mutex m_;
  std::condition_variable freeCv_, filledCv_;
  std::vector<std::vector<unsigned char>*> free_;
  std::deque<std::pair<std::vector<unsigned char>*, size_t>> filled_;
  bool closed_ = false;
  bool busy_ = false; // the helper is hashing a buffer
  std::thread thread_;
};

} // namespace

Result<std::string> hashEntryContent(zip::Reader& reader, const zip::Entry& entry,
                                     const std::function<bool(size_t)>& chunk, bool hashBeside) {
  auto stream = reader.openEntry(entry);
  if (!stream) return fail(stream.error());
  std::optional<ShaBeside> beside;
  if (hashBeside && entry.uncompressedSize >= kHashBesideBytes) {
    try {
      beside.emplace();
    } catch (const std::system_error&) {
    }
  }
  if (beside) {
    (*stream)->takeCrcFrom([&] { return beside->crc(); });
    for (;;) {
      auto& buf = beside->freeBuffer();
      auto n = (*stream)->read(buf.data(), buf.size());
      if (!n) return fail(n.error()); // beside's destructor lets its thread finish and joins it
      if (*n == 0) break;
      beside->hash(buf, *n);
      if (!chunk(*n)) return fail("stopped");
    }
    return beside->digest();
  }
  platform::Sha256 sha;
  // No bigger than the entry claims to be: thousands of small entries need no 256 KiB each.
  const uint64_t claimed = entry.uncompressedSize;
  std::vector<unsigned char> buf(static_cast<size_t>(claimed < kIoChunkBytes ? claimed + 1 : kIoChunkBytes));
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
  // Each worker holds about 1.6 MiB of buffers and inflater state; sixteen stay well inside the
  // memory the verification may take on any machine.
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 16u);
}

EntryDigests::EntryDigests(zip::Reader& reader, std::vector<size_t> order, unsigned workers, ProgressReporter& progress)
    : reader_(reader), order_(std::move(order)), progress_(progress),
      phase_(progress, "正在校验", plannedBytes(reader, order_)) {
  if (workers <= 1 || order_.empty()) return;
  large_.resize(order_.size());
  for (size_t k = 0; k < order_.size(); ++k) {
    if (reader_.entries()[order_[k]].uncompressedSize < kHashBesideBytes) continue;
    large_[k] = true;
    largeFirst_.push_back(k);
  }
  // Largest first: the last large entry started decides when the work ends.
  std::stable_sort(largeFirst_.begin(), largeFirst_.end(), [&](size_t x, size_t y) {
    return reader_.entries()[order_[x]].uncompressedSize > reader_.entries()[order_[y]].uncompressedSize;
  });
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

void EntryDigests::skipLarge() {
  while (nextSmall_ < order_.size() && large_[nextSmall_]) ++nextSmall_;
}

std::optional<size_t> EntryDigests::nextJob() {
  if (nextLarge_ < largeFirst_.size()) return largeFirst_[nextLarge_++];
  skipLarge();
  if (nextSmall_ >= order_.size()) return std::nullopt;
  // The position the caller waits for always starts, whatever is held: every position before
  // it was taken, so nothing else can free room.
  if (nextSmall_ == consumed_ || (nextSmall_ < consumed_ + kWindow && heldBytes_ < kHeldBytes)) return nextSmall_++;
  return kWaitForRoom;
}

void EntryDigests::work() {
  for (;;) {
    size_t k;
    {
      std::unique_lock lock(m_);
      std::optional<size_t> job;
      room_.wait(lock, [&] {
        if (stop_) return true;
        job = nextJob();
        return job != kWaitForRoom;
      });
      if (stop_ || !job) return;
      k = *job;
    }
    Result<std::string> r = fail(kInflatedTooMuch, ErrorKind::ZipTooLarge);
    if (!overBudget())
      r = hashEntryContent(
          reader_, reader_.entries()[order_[k]],
          [this](size_t n) { return count(n) && !stop_.load(std::memory_order_relaxed); }, true);
    if (!r && overBudget()) r = fail(kInflatedTooMuch, ErrorKind::ZipTooLarge);
    {
      std::lock_guard lock(m_);
      heldBytes_ += r ? r->size() : r.error().message().size();
      done_.emplace(k, std::move(r));
    }
    ready_.notify_one();
  }
}

void EntryDigests::report() {
  const int64_t now = hashedBytes_.load(std::memory_order_relaxed);
  if (now > reported_) progress_.advance(now - reported_);
  reported_ = now;
}

bool EntryDigests::count(size_t n) {
  return hashedBytes_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed) + static_cast<int64_t>(n) <=
         kMaxInflatedBytes;
}

Result<std::string> EntryDigests::hashHere(size_t e) {
  if (overBudget()) return fail(kInflatedTooMuch, ErrorKind::ZipTooLarge);
  auto r = hashEntryContent(reader_, reader_.entries()[e], [this](size_t n) {
    const bool more = count(n);
    report();
    return more;
  }, false);
  if (!r && overBudget()) return fail(kInflatedTooMuch, ErrorKind::ZipTooLarge);
  return r;
}

Result<std::string> EntryDigests::take(size_t e) {
  progress_.item(reader_.entries()[e].name, 0);
  if (taken_ >= order_.size() || order_[taken_] != e || threads_.empty()) {
    if (taken_ < order_.size() && order_[taken_] == e) ++taken_;
    return hashHere(e);
  }
  const size_t k = taken_++;
  std::optional<Result<std::string>> r;
  {
    std::unique_lock lock(m_);
    // No worker has started it yet: this thread would only wait, so it hashes the entry
    // itself, which also spares a hand-over per small entry.
    skipLarge();
    if (k == nextSmall_) {
      ++nextSmall_;
      consumed_ = k + 1;
      lock.unlock();
      room_.notify_all();
      return hashHere(e);
    }
    auto found = done_.find(k);
    while (found == done_.end()) {
      ready_.wait_for(lock, kReportEvery);
      lock.unlock();
      report();
      lock.lock();
      found = done_.find(k);
    }
    r = std::move(found->second);
    done_.erase(found);
    heldBytes_ -= *r ? (*r)->size() : r->error().message().size();
    consumed_ = k + 1;
  }
  room_.notify_all();
  report();
  return std::move(*r);
}
