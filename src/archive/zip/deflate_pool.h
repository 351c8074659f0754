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
#include <memory>
#include <span>
#include <vector>

#include "archive/zip/zip_writer.h"
#include "concurrency/threads.h"
#include "error.h"

namespace zip {

// Block size: large enough that the 32 KiB of dictionary and the per-block end cost little
// (pigz's choice), small enough that a few blocks per worker keep memory flat.
inline constexpr size_t kDeflateBlockSize = 128 * 1024;
// Deflate's window: a block sees this much of the input before it.
inline constexpr size_t kDeflateDictionarySize = 32 * 1024;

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

// The workers and the ordered, bounded queue between them and the caller. The caller submits
// blocks and takes the results back strictly in submission order; at most a few blocks per
// worker are in flight, so memory stays flat whatever the size of the input.
//
// With no workers (none asked for, or none could be started) the caller's thread compresses each
// block as it is submitted: the same bytes, no threads.
class DeflatePool {
public:
  explicit DeflatePool(unsigned workers, concurrency::ThreadStarter& starter = concurrency::systemThreads());
  // Drops unfinished blocks and joins the workers.
  ~DeflatePool();
  DeflatePool(const DeflatePool&) = delete;
  DeflatePool& operator=(const DeflatePool&) = delete;

  // No room for another block until the oldest one is taken back with next().
  bool full() const { return pool_.full(); }
  size_t inFlight() const { return pool_.inFlight(); }
  // Precondition: !full().
  void submit(BlockInput in);
  // The oldest block not yet taken back, once it is compressed. Precondition: inFlight() > 0.
  Result<DeflatedBlock> next() { return pool_.next(); }

private:
  // One compressor per worker, reused from block to block. Declared before the pool, so the
  // pool's workers are joined before the compressors go.
  std::vector<std::unique_ptr<BlockCompressor>> compressors_;
  concurrency::OrderedPool<DeflatedBlock> pool_;
};

} // namespace zip
