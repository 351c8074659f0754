#include "archive/entry_digests.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>

#include <zlib.h>

#include "concurrency/threads.h"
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
    total =
        n > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + n;
  }
  return total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(total);
}

// Entries from this size on are hashed beside their inflating.
constexpr uint64_t kHashBesideBytes = uint64_t{16} << 20;

// SHA-256 and CRC-32 on a thread of their own, fed filled buffers in order through a small
// bounded queue (a pool of one worker runs its jobs in order), so that inflating an entry's next
// bytes and checking its previous ones overlap. Used for large entries only: one of them would
// otherwise keep one core busy long after the others ran out of work. Without a thread the
// buffers are hashed as they are handed over: the same digests.
class ShaBeside {
public:
  static constexpr size_t kBuffers = 4;

  ShaBeside() : buffers_(kBuffers, std::vector<unsigned char>(kIoChunkBytes)), pool_(1, kBuffers) {}
  ShaBeside(const ShaBeside&) = delete;
  ShaBeside& operator=(const ShaBeside&) = delete;

  // The buffer to fill next: the oldest one handed over, once it is hashed.
  std::vector<unsigned char>& freeBuffer() {
    if (pool_.full()) (void)pool_.next(); // a hashing job cannot fail
    return buffers_[handed_ % kBuffers];
  }
  // Precondition: b is the buffer freeBuffer() gave last.
  void hash(std::vector<unsigned char>& b, size_t n) {
    ++handed_;
    pool_.submit([this, &b, n](unsigned) -> Result<bool> {
      sha_.update(b.data(), n);
      crc_ = static_cast<uint32_t>(crc32_z(crc_, b.data(), n));
      return true;
    });
  }
  // CRC-32 of every buffer handed over so far, once they are all hashed.
  uint32_t crc() {
    drain();
    return crc_;
  }
  // Waits for every buffer handed over.
  std::string digest() {
    drain();
    return sha_.hexDigest();
  }

private:
  void drain() {
    while (pool_.inFlight() > 0) (void)pool_.next();
  }

  // The worker's alone while buffers are in flight; the caller reads them once drained.
  platform::Sha256 sha_;
  uint32_t crc_ = 0;
  std::vector<std::vector<unsigned char>> buffers_;
  size_t handed_ = 0;
  concurrency::OrderedPool<bool> pool_; // last: joined before the buffers go
};

} // namespace

Result<std::string> hashEntryContent(zip::Reader& reader, const zip::Entry& entry,
                                     const std::function<bool(size_t)>& chunk, bool hashBeside,
                                     HashScratch* scratch) {
  auto stream = scratch ? reader.openEntry(entry, scratch->read) : reader.openEntry(entry);
  if (!stream) return fail(stream.error());
  std::optional<ShaBeside> beside;
  if (hashBeside && entry.uncompressedSize >= kHashBesideBytes) beside.emplace();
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
  const size_t want = static_cast<size_t>(claimed < kIoChunkBytes ? claimed + 1 : kIoChunkBytes);
  std::vector<unsigned char> own;
  std::vector<unsigned char>& buf = scratch ? scratch->buf : own;
  if (buf.size() < want) buf.resize(want);
  for (;;) {
    auto n = (*stream)->read(buf.data(), want);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    sha.update(buf.data(), *n);
    if (!chunk(*n)) return fail("stopped");
  }
  return sha.hexDigest();
}

unsigned defaultHashWorkers() {
  return concurrency::cores();
}

EntryDigests::EntryDigests(zip::Reader& reader, std::vector<size_t> order, unsigned workers,
                           ProgressReporter& progress)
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
  workers = std::min(workers, concurrency::workersFor(order_.size()));
  for (unsigned i = 0; i < workers; ++i) {
    // Without a thread the work still gets done: by those started, or by take() itself.
    if (!threads_.start([this] { work(); })) break;
  }
}

EntryDigests::~EntryDigests() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  room_.notify_all();
  threads_.joinAll();
}

void EntryDigests::skipLarge() {
  while (nextSmall_ < order_.size() && large_[nextSmall_]) ++nextSmall_;
}

std::optional<EntryDigests::Job> EntryDigests::nextJob() {
  if (nextLarge_ < largeFirst_.size()) {
    const size_t k = largeFirst_[nextLarge_++];
    return Job{.begin = k, .end = k + 1, .large = true};
  }
  skipLarge();
  if (nextSmall_ >= order_.size()) return std::nullopt;
  // The position the caller waits for always starts, whatever is held: every position before
  // it was taken, so nothing else can free room.
  if (nextSmall_ != consumed_ && (nextSmall_ >= consumed_ + kWindow || heldBytes_ >= kHeldBytes))
    return Job{.wait = true};
  Job job{.begin = nextSmall_, .end = nextSmall_};
  size_t entries = 0;
  uint64_t bytes = 0;
  while (job.end < order_.size() && entries < kBatchEntries) {
    if (large_[job.end]) {
      ++job.end;
      continue;
    }
    const uint64_t claimed = reader_.entries()[order_[job.end]].uncompressedSize;
    if (entries > 0 && claimed > kBatchBytes - bytes) break;
    bytes += std::min(claimed, kBatchBytes);
    ++entries;
    ++job.end;
  }
  nextSmall_ = job.end;
  return job;
}

Result<std::string> EntryDigests::hashOn(size_t k, HashScratch& scratch) {
  if (overBudget()) return fail(kInflatedTooMuch, ErrorKind::ZipTooLarge);
  auto r = hashEntryContent(
      reader_, reader_.entries()[order_[k]],
      [this](size_t n) { return count(n) && !stop_.load(std::memory_order_relaxed); }, true, &scratch);
  if (!r && overBudget()) return fail(kInflatedTooMuch, ErrorKind::ZipTooLarge);
  return r;
}

void EntryDigests::work() {
  HashScratch scratch;
  std::vector<const zip::Entry*> run;
  std::vector<std::pair<size_t, Result<std::string>>> results;
  for (;;) {
    Job job;
    {
      std::unique_lock lock(m_);
      std::optional<Job> next;
      room_.wait(lock, [&] {
        if (stop_) return true;
        next = nextJob();
        return !next || !next->wait;
      });
      if (stop_ || !next) return;
      job = *next;
    }
    run.clear();
    for (size_t k = job.begin; k < job.end; ++k)
      if (job.large || !large_[k]) run.push_back(&reader_.entries()[order_[k]]);
    reader_.readAhead(run, scratch.read);
    for (size_t k = job.begin; k < job.end; ++k) {
      if (!job.large && large_[k]) continue;
      // The caller is gone: what is left of the batch is never read.
      if (stop_.load(std::memory_order_relaxed)) break;
      results.emplace_back(k, hashOn(k, scratch));
    }
    {
      std::lock_guard lock(m_);
      for (auto& [k, r] : results) {
        heldBytes_ += r ? r->size() : r.error().message().size();
        done_.emplace(k, std::move(r));
      }
    }
    results.clear();
    ready_.notify_one();
  }
}

void EntryDigests::report() {
  const int64_t now = hashedBytes_.load(std::memory_order_relaxed);
  if (now > reported_) progress_.advance(now - reported_);
  reported_ = now;
}

bool EntryDigests::count(size_t n) {
  return hashedBytes_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed) +
             static_cast<int64_t>(n) <=
         kMaxInflatedBytes;
}

Result<std::string> EntryDigests::hashHere(size_t e) {
  if (overBudget()) return fail(kInflatedTooMuch, ErrorKind::ZipTooLarge);
  auto r = hashEntryContent(
      reader_, reader_.entries()[e],
      [this](size_t n) {
        const bool more = count(n);
        report();
        return more;
      },
      false, &here_);
  if (!r && overBudget()) return fail(kInflatedTooMuch, ErrorKind::ZipTooLarge);
  return r;
}

Result<std::string> EntryDigests::take(size_t e) {
  progress_.item(reader_.entries()[e].name, 0);
  if (taken_ >= order_.size() || order_[taken_] != e || threads_.size() == 0) {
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
