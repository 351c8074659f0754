// SHA-256 digests of archive entries, computed by worker threads ahead of the thread that uses
// them, handed back in the order that thread asks for them.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/manifest.h"
#include "archive/reporters.h"
#include "archive/zip/zip_reader.h"
#include "concurrency/pulled_in_order.h"
#include "error.h"

namespace archive {

// The bytes one verification may inflate in all. The entries hashed are the data files, whose
// sizes together may not pass maxTotalBytes: an archive whose files inflate to more is over that
// limit whatever it claims, so the budget is that limit, and raising the one raises the other.
// Past it the hashing stops, each entry then failing with kInflatedTooMuch (kind
// InflateBudgetSpent).
inline constexpr int64_t kMaxInflatedBytes = maxTotalBytes;
inline constexpr const char* kInflatedTooMuch = "inflated data passed the archive limit";

// What one hashing thread keeps from one entry to the next: the reader's state (the inflater,
// the archive's bytes read ahead for a run of small entries) and the output buffer.
struct HashScratch {
  zip::ReadState read;
  std::vector<unsigned char> buf;
};

// SHA-256 of an entry's content, streamed; `chunk` hears of every chunk read and stops the
// hashing (with a failure nobody reads) by returning false. With hashBeside a large entry's
// SHA-256 and CRC-32 run on a thread of their own while the calling thread inflates it. With
// `scratch` (the calling thread's) nothing is set up or allocated anew for a small entry.
Result<std::string> hashEntryContent(zip::Reader& reader, const zip::Entry& entry,
                                     const std::function<bool(size_t)>& chunk, bool hashBeside,
                                     HashScratch* scratch = nullptr);

// One hashing thread per core (each holds about 1.6 MiB of buffers and inflater state); within
// that, EntryDigests starts no more than it has entries.
unsigned defaultHashWorkers();

// Each worker owns its entry stream (its own inflater and buffers) and reads the archive by
// offset, so workers share nothing but the read-only reader and the results below. Small
// entries are handed out in batches of consecutive positions (at most kHashBatchEntries entries and
// kHashBatchBytes of claimed content; an entry that claims more goes alone), read ahead with one
// read where they lie together in the archive, and their results handed back together: one
// hand-over per batch, not per entry. Work in flight is bounded: one batch or large entry per
// worker, and a batch starts only while fewer than kWindow results wait unused, so memory stays
// at a few buffers per worker whatever the sizes of the entries. The progress line ("正在校验")
// is drawn from the calling thread, which alone may touch it, while it waits.
class EntryDigests {
public:
  // `order`: the entries take() will be asked for, each once, in that order. With one worker
  // no thread is started and take() hashes on the calling thread.
  // `budget`: the bytes it may inflate in all (kMaxInflatedBytes but in tests).
  EntryDigests(zip::Reader& reader, std::vector<size_t> order, unsigned workers, ProgressReporter& progress,
               int64_t budget = kMaxInflatedBytes);
  // Stops the workers (an entry half hashed is abandoned at its next chunk) and joins them all.
  ~EntryDigests();
  EntryDigests(const EntryDigests&) = delete;
  EntryDigests& operator=(const EntryDigests&) = delete;

  // The digest of entry e, or the failure hashing it met, exactly as hashing it here would give.
  // Normally e is the next entry of `order`; any other is hashed here and now.
  Result<std::string> take(size_t e);

  static constexpr size_t kWindow = 4096;               // small results waiting, at most
  static constexpr size_t kHeldBytes = size_t{4} << 20; // and their messages' bytes, roughly
  static constexpr size_t kHashBatchEntries = 64;
  static constexpr uint64_t kHashBatchBytes = uint64_t{1} << 20;

private:
  // What one worker keeps from one batch to the next.
  struct WorkerScratch {
    HashScratch hash;
    std::vector<const zip::Entry*> run;
  };
  using Ahead = concurrency::PulledInOrder<Result<std::string>>;
  // Positions [begin, end) of order_, on a worker: one large entry (alone), or a batch of small
  // ones (the large entries among them are not its to hash).
  void work(unsigned slot, size_t begin, size_t end, bool alone, Ahead::Results& out);
  size_t batchEnd(size_t begin) const;
  Result<std::string> hashOn(size_t k, HashScratch& scratch);
  void report();
  Result<std::string> hashHere(size_t e);
  // hashEntryContent of one entry, failing with the budget's own kind once the budget is spent
  // (before the entry, or by it).
  Result<std::string> hashWithinBudget(const zip::Entry& entry, const std::function<bool(size_t)>& chunk,
                                       bool hashBeside, HashScratch& scratch);
  HashScratch here_; // the calling thread's
  // Counts n more bytes inflated; false once the verification passed its budget.
  bool count(size_t n);
  bool overBudget() const { return hashedBytes_.load(std::memory_order_relaxed) > budget_; }

  zip::Reader& reader_;
  const std::vector<size_t> order_;
  ProgressReporter& progress_;
  PhaseScope phase_;
  size_t taken_ = 0;     // calling thread only
  int64_t reported_ = 0; // calling thread only
  const int64_t budget_;
  std::atomic<int64_t> hashedBytes_{0};
  std::atomic<bool> stop_{false}; // the workers abandon what they hash

  // Large entries (hashed beside their inflating) start first, largest first, so that one of
  // them does not run on alone at the end; the others start in order, at most kWindow ahead
  // of the caller.
  std::vector<bool> large_;                             // by position
  std::vector<std::unique_ptr<WorkerScratch>> scratch_; // by worker slot
  std::optional<Ahead> ahead_; // last: its workers are joined before the rest goes; none with one worker
};

} // namespace archive
