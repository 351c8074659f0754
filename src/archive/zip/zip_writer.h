// Writing side of the ZIP container, over zlib: one streaming pass that never seeks back, so every
// entry is Deflate-compressed with its CRC-32 and sizes in a data descriptor behind the data.
// Knows nothing about manifests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "platform/fs.h"

namespace zip {

// Where the archive's bytes go. The writer does its own buffering, so a sink sees few, large writes.
class OutputSink {
public:
  virtual ~OutputSink() = default;
  virtual Status write(const void* data, size_t n) = 0;
};

class FileOutput : public OutputSink {
public:
  explicit FileOutput(platform::File& file) : file_(file) {}
  Status write(const void* data, size_t n) override { return file_.writeAll(data, n); }

private:
  platform::File& file_;
};

// What the archive records of a data file besides its bytes.
struct SourceFile {
  int64_t mtime = 0; // seconds since 1970-01-01 UTC; stored as local MS-DOS time and as 0x5455
  bool readOnly = false;
};

struct NewEntry {
  std::string name;
  // Absent for an entry that is not a copy of a file (the manifest): MS-DOS creator, time and
  // date 0, no extended timestamp, attributes 0.
  std::optional<SourceFile> source;
};

// A piece of an entry's Deflate stream compressed elsewhere (see deflate_pool.h): it ends on a byte
// boundary, so pieces are joined by appending them.
struct DeflatedBlock {
  std::vector<unsigned char> bytes;
  uint32_t crc = 0;       // CRC-32 of the input the piece stands for
  uint64_t inputSize = 0; // length of that input
  bool last = false;      // ends the Deflate stream (final-block flag set)
};

inline constexpr size_t kDefaultWriteBuffer = 4096;
// The compressor's settings, the same for the streaming writer and the block compressor:
// level 5, and zlib's default memory level.
inline constexpr int kDeflateLevel = 5;
inline constexpr int kDeflateMemLevel = 8;

class Writer {
public:
  // startOffset: where the archive's first byte lies in the output file (non-zero when the archive
  // follows other data); offsets in the headers count from the start of the file.
  explicit Writer(OutputSink& out, uint64_t startOffset = 0, size_t bufferSize = kDefaultWriteBuffer);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Completes the entry before it (its data descriptor), then writes the new local header.
  Status startEntry(const NewEntry& e);
  // Compresses data into the current entry.
  Status write(const void* data, size_t n);
  // Appends already compressed data to the current entry, in input order; the entry's last piece
  // must be `last`. An entry takes either write() or appendDeflated(), never both.
  Status appendDeflated(const DeflatedBlock& block);
  // Completes the last entry, writes the central directory and the end records and hands every
  // buffered byte to the sink. Does not make them durable: that is the file owner's job.
  Status finish();

  // Room for this many entries' central-directory records, for a caller that knows the count: a
  // list grown one entry at a time holds up to twice its size.
  void reserveEntries(size_t n);

  // Position in the output file of the next byte, counting bytes still in the buffer.
  uint64_t offset() const { return offset_; }

private:
  struct Record;
  Status completeEntry();
  Status put(const void* data, size_t n);
  Status flushBuffer();
  Status deflateInto(int flushMode);
  Status broken(Error e);

  OutputSink& out_;
  std::vector<unsigned char> buf_;
  size_t used_ = 0;
  uint64_t offset_ = 0;
  std::vector<Record> records_;
  bool inEntry_ = false;
  enum class Feed { None, Stream, Blocks, BlocksEnded };
  Feed feed_ = Feed::None; // how the current entry's data arrives
  bool finished_ = false;
  std::optional<Error> failure_; // a sink failure poisons every later call
  struct Deflater;
  std::unique_ptr<Deflater> deflater_;
};

} // namespace zip
