#include "archive/entry_digests.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <limits>

#include <zlib.h>

#include "concurrency/threads.h"
#include "io_chunk.h"
#include "platform/sha256.h"
#include "text/text.h"

namespace archive {

namespace {

// How often the waiting thread redraws the progress line.
constexpr auto kVerifyReportEvery = std::chrono::milliseconds(100);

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
    // Any other buffer could be one a job in flight still hashes.
    assert(&b == &buffers_[handed_ % kBuffers] && "ShaBeside::hash of a buffer not given last");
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
      if (!chunk(*n)) return fail("stopped", ErrorKind::Stopped);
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
    if (!chunk(*n)) return fail("stopped", ErrorKind::Stopped);
  }
  return sha.hexDigest();
}

unsigned defaultHashWorkers() {
  return concurrency::cores();
}

EntryDigests::EntryDigests(zip::Reader& reader, std::vector<size_t> order, unsigned workers,
                           ProgressReporter& progress, int64_t budget)
    : reader_(reader), order_(std::move(order)), progress_(progress),
      phase_(progress, "正在校验", plannedBytes(reader, order_), PhaseUnit::Bytes,
             static_cast<int64_t>(order_.size())),
      budget_(budget) {
  if (workers <= 1 || order_.empty()) return;
  concurrency::PullPlan plan;
  plan.positions = order_.size();
  plan.window = kWindow;
  plan.heldWeight = kHeldBytes;
  large_.resize(order_.size());
  for (size_t k = 0; k < order_.size(); ++k) {
    if (reader_.entries()[order_[k]].uncompressedSize < kHashBesideBytes) continue;
    large_[k] = true;
    plan.aloneFirst.push_back(k);
  }
  // Largest first: the last large entry started decides when the work ends. Equal sizes keep
  // their order.
  std::sort(plan.aloneFirst.begin(), plan.aloneFirst.end(), [&](size_t x, size_t y) {
    const uint64_t sx = reader_.entries()[order_[x]].uncompressedSize;
    const uint64_t sy = reader_.entries()[order_[y]].uncompressedSize;
    return sx != sy ? sx > sy : x < y;
  });
  plan.batchEnd = [this](size_t begin) { return batchEnd(begin); };
  workers = std::min(workers, concurrency::workersFor(order_.size()));
  for (unsigned i = 0; i < workers; ++i) scratch_.push_back(std::make_unique<WorkerScratch>());
  ahead_.emplace(
      std::move(plan), workers,
      [this](unsigned slot, size_t begin, size_t end, bool alone, Ahead::Results& out) {
        work(slot, begin, end, alone, out);
      },
      [](const Result<std::string>& r) { return r ? r->size() : r.error().message().size(); });
}

EntryDigests::~EntryDigests() {
  stop_.store(true, std::memory_order_relaxed);
  ahead_.reset();
}

// At most kHashBatchEntries small entries and kHashBatchBytes of their claimed content; an entry that
// claims more goes alone. The large entries in between are skipped, not counted.
size_t EntryDigests::batchEnd(size_t begin) const {
  size_t end = begin, entries = 0;
  uint64_t bytes = 0;
  while (end < order_.size() && entries < kHashBatchEntries) {
    if (large_[end]) {
      ++end;
      continue;
    }
    const uint64_t claimed = reader_.entries()[order_[end]].uncompressedSize;
    if (entries > 0 && claimed > kHashBatchBytes - bytes) break;
    bytes += std::min(claimed, kHashBatchBytes);
    ++entries;
    ++end;
  }
  return end;
}

void EntryDigests::work(unsigned slot, size_t begin, size_t end, bool alone, Ahead::Results& out) {
  WorkerScratch& scratch = *scratch_[slot];
  scratch.run.clear();
  for (size_t k = begin; k < end; ++k)
    if (alone || !large_[k]) scratch.run.push_back(&reader_.entries()[order_[k]]);
  reader_.readAhead(scratch.run, scratch.hash.read);
  for (size_t k = begin; k < end; ++k) {
    if (!alone && large_[k]) continue;
    // The caller is gone: what is left of the batch is never read.
    if (stop_.load(std::memory_order_relaxed)) break;
    out.emplace_back(k, hashOn(k, scratch.hash));
  }
}

Result<std::string> EntryDigests::hashWithinBudget(const zip::Entry& entry,
                                                   const std::function<bool(size_t)>& chunk, bool hashBeside,
                                                   HashScratch& scratch) {
  if (overBudget()) return fail(kInflatedTooMuch, ErrorKind::InflateBudgetSpent);
  auto r = hashEntryContent(reader_, entry, chunk, hashBeside, &scratch);
  if (!r && overBudget()) return fail(kInflatedTooMuch, ErrorKind::InflateBudgetSpent);
  return r;
}

Result<std::string> EntryDigests::hashOn(size_t k, HashScratch& scratch) {
  return hashWithinBudget(
      reader_.entries()[order_[k]],
      [this](size_t n) { return count(n) && !stop_.load(std::memory_order_relaxed); }, true, scratch);
}

void EntryDigests::report() {
  const int64_t now = hashedBytes_.load(std::memory_order_relaxed);
  if (now > reported_) progress_.advance(now - reported_);
  reported_ = now;
}

bool EntryDigests::count(size_t n) {
  return hashedBytes_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed) +
             static_cast<int64_t>(n) <=
         budget_;
}

Result<std::string> EntryDigests::hashHere(size_t e) {
  return hashWithinBudget(
      reader_.entries()[e],
      [this](size_t n) {
        const bool more = count(n);
        report();
        return more;
      },
      false, here_);
}

Result<std::string> EntryDigests::take(size_t e) {
  progress_.item(reader_.entries()[e].name, 0);
  if (taken_ >= order_.size() || order_[taken_] != e || !ahead_) {
    if (taken_ < order_.size() && order_[taken_] == e) ++taken_;
    return hashHere(e);
  }
  // Nothing when no worker has started it yet: this thread would only wait, so it hashes the
  // entry itself, which also spares a hand-over per small entry.
  auto r = ahead_->take(taken_++, [this] { report(); }, kVerifyReportEvery);
  if (!r) return hashHere(e);
  report();
  return std::move(*r);
}

} // namespace archive
