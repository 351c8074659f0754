// Block-parallel Deflate, as pigz does it, without changing the format: an entry's input is cut
// into blocks at fixed offsets, each block is compressed on its own with the 32 KiB before it as
// dictionary and ends on a byte boundary, so the blocks, joined in order, form one valid Deflate
// stream. Workers compress; the caller gets the blocks back in the order it handed them in.
//
// The output depends only on the input and the block boundaries, never on the number of workers
// or on timing, so one machine and another make the same archive from the same data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "archive/zip/zip_format.h"
#include "archive/zip/zip_writer.h"
#include "concurrency/threads.h"
#include "error.h"

namespace zip {

// Block size: large enough that the 32 KiB of dictionary and the per-block end cost little
// (pigz's choice), small enough that a few blocks per worker keep memory flat.
inline constexpr size_t kDeflateBlockSize = 128 * 1024;
// A block is primed with the whole window before it: less would lose matches a single stream
// finds, more could never be referred to.
inline constexpr size_t kDeflateDictionarySize = kDeflateWindowSize;

// One block of an entry's input, owned by whoever compresses it.
struct BlockInput {
  std::vector<unsigned char> dictionary; // up to the last 32 KiB of the entry's input before `data`
  std::vector<unsigned char> data;       // empty only for the final block of an empty entry
  bool last = false;                     // the entry's final block: ends the Deflate stream
};

// Compresses blocks one at a time; holds one compressor's state, reused from block to block.
class BlockCompressor {
public:
  BlockCompressor();
  ~BlockCompressor();
  BlockCompressor(const BlockCompressor&) = delete;
  BlockCompressor& operator=(const BlockCompressor&) = delete;

  Result<DeflatedBlock> compress(const BlockInput& in);

private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

// True when Deflate would gain next to nothing on these bytes (already compressed: photos,
// archives): the bytes then go into stored blocks, without a futile search for matches.
bool looksIncompressible(std::span<const unsigned char> data);

// Workers that each hold a compressor, reused from job to job, and the ordered, bounded queue
// between them and the caller: the caller submits jobs and takes the results back strictly in
// submission order. A job may be more than one block (a whole small file, read and compressed
// where it runs); at most `capacity` jobs are in flight, so memory stays flat.
//
// With no workers (none asked for, or none could be started) the caller's thread runs each job
// as it is submitted: the same bytes, no threads.
template <class T> class CompressorPool {
public:
  using Job = std::function<Result<T>(BlockCompressor&)>;

  CompressorPool(unsigned workers, size_t capacity,
                 concurrency::ThreadStarter& starter = concurrency::systemThreads())
      : pool_(workers, capacity, starter) {
    compressors_.reserve(pool_.slots());
    for (unsigned i = 0; i < pool_.slots(); ++i) compressors_.push_back(std::make_unique<BlockCompressor>());
  }
  // Drops unfinished jobs and joins the workers.
  ~CompressorPool() = default;
  CompressorPool(const CompressorPool&) = delete;
  CompressorPool& operator=(const CompressorPool&) = delete;

  // No room for another job until the oldest one is taken back with next().
  bool full() const { return pool_.full(); }
  size_t inFlight() const { return pool_.inFlight(); }
  // Precondition: !full(). A failure, even running out of memory, travels to the caller in the
  // job's turn; a worker never ends the process.
  void submit(Job job) {
    pool_.submit([this, job = std::move(job)](unsigned slot) { return job(*compressors_[slot]); });
  }
  // The oldest result not yet taken back, once its job has run. Precondition: inFlight() > 0.
  Result<T> next() { return pool_.next(); }

private:
  // One compressor per worker. Declared before the pool, so the pool's workers are joined before
  // the compressors go.
  std::vector<std::unique_ptr<BlockCompressor>> compressors_;
  concurrency::OrderedPool<T> pool_;
};

// Blocks in flight per worker: enough that a worker never waits for the reader or the writer,
// few enough that memory stays at a few MiB.
inline constexpr size_t kBlocksPerWorker = 4;

} // namespace zip
