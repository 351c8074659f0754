// Reading side of the ZIP container, over zlib. Faces hostile input: it never reads outside the
// file and never allocates in proportion to a number read from the file rather than to the
// file's real size. Knows nothing about manifests.
//
// Every reader of this system reads an archive through this one class, so what the verifier
// checked is what a restore extracts. Where another careful ZIP reader could see other files or
// other bytes (a local header that says something else than the central directory, two entries
// of one name, a directory with content), the entry is marked with a Conflict and can never be
// opened; shapes that leave the whole archive ambiguous fail opening it.
#pragma once

#include <cstdint>
#include <zlib.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/fs.h"

namespace zip {

// Limits on what one archive may hold, far above any real data directory, so that the reader's
// memory stays small whatever the central directory claims. An archive above them is refused
// when its end record is read, before anything is allocated for its entries.
inline constexpr uint64_t kMaxEntries = uint64_t{1} << 18;          // 262144 entries
inline constexpr uint64_t kMaxNamesTotalBytes = uint64_t{16} << 20; // all names together

// Why an entry can't be trusted to read the same in every ZIP reader.
enum class Conflict : uint8_t {
  None,
  DuplicateName,    // another entry bears the same name
  LocalName,        // the local header names another file
  LocalFlags,       // encryption, data descriptor or UTF-8 flag differ from the central record
  LocalMethod,      // compression method differs
  LocalCrc,         // CRC-32 in the local header differs
  LocalSizes,       // compressed or uncompressed size in the local header differs
  DirectoryContent, // a directory entry that holds data
};

// A short English description, for the reader's own error messages.
const char* conflictText(Conflict c);

// Fixed-size record; the name points into the reader's name arena, so an Entry lives as long
// as its reader.
struct Entry {
  std::string_view name; // bytes as stored; never altered or rejected here
  uint16_t versionMadeBy = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  Conflict conflict = Conflict::None;
  // Length of the data descriptor found after the data: 12 or 20 bytes without its signature,
  // 16 or 24 with it; 0 for none.
  uint8_t descriptorSize = 0;
  uint32_t crc32 = 0;
  uint32_t externalAttrs = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t localHeaderOffset = 0;

  // A name ending in "/", or attributes marking a directory under the entry's creator system.
  bool isDirectory() const;
};
static_assert(sizeof(Entry) <= 56, "entries are held by the hundred thousand");

class Source;

// What one thread keeps from one entry to the next when it reads many small entries in turn:
// the inflater (reset, not made anew), its input buffer, and a run of the archive's bytes read
// ahead at once (Reader::readAhead). Belongs to one thread; a stream opened with it must be
// gone before the next readAhead or the next stream opened with it.
class ReadState {
public:
  ReadState() = default;
  ~ReadState();
  ReadState(const ReadState&) = delete;
  ReadState& operator=(const ReadState&) = delete;

  const std::vector<unsigned char>& ahead() const { return ahead_; }
  uint64_t aheadStart() const { return aheadStart_; }

private:
  friend class Reader;
  friend class EntryStream;
  z_stream z_{};
  bool zInit_ = false;
  std::vector<unsigned char> in_;
  std::vector<unsigned char> ahead_; // the archive's bytes from aheadStart_ on
  uint64_t aheadStart_ = 0;
};

// Decompressed data of one entry. At the end of the data it checks the recorded uncompressed
// size and CRC-32; a mismatch, data running past the recorded size (found at its first byte),
// a Deflate stream that ends before the entry's compressed data does, or a data descriptor
// that is missing or differs (CRC-32 or sizes), is a read failure. Reads through the
// reader's source, which must outlive it.
class EntryStream {
public:
  ~EntryStream();
  EntryStream(const EntryStream&) = delete;
  EntryStream& operator=(const EntryStream&) = delete;
  // Up to n bytes; 0 means the entry ended and passed its checks.
  Result<size_t> read(void* buf, size_t n);
  // For a reader that runs every byte read through CRC-32 itself (on another thread): the
  // stream then leaves the CRC-32 out and, at the end of the data, checks the one `computed`
  // gives, at the same point and with the same message as its own.
  void takeCrcFrom(std::function<uint32_t()> computed) { crcFrom_ = std::move(computed); }

private:
  friend class Reader;
  EntryStream(Source& src, const Entry& e, uint64_t dataStart, std::unique_ptr<Source> window,
              ReadState* state);
  Status init();
  Result<size_t> readStored(void* buf, size_t n);
  Result<size_t> readDeflate(void* buf, size_t n);
  void account(const void* p, size_t n);
  Result<size_t> finish();

  std::unique_ptr<Source> window_; // a small entry's bytes, read at once (see Reader::openEntry)
  Source& src_;
  uint16_t method_;
  uint32_t recordedCrc_;
  bool hasDescriptor_;
  uint8_t descriptorSize_;
  uint64_t usize_;
  uint64_t csize_;
  uint64_t dataEnd_;
  uint64_t pos_;
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  std::function<uint32_t()> crcFrom_;
  bool streamEnded_ = false;
  bool done_ = false;
  std::optional<Error> error_;
  z_stream ownZ_{};
  bool zInit_ = false; // ownZ_ is set up (a borrowed inflater is its ReadState's to end)
  std::vector<unsigned char> ownIn_;
  ReadState* state_ = nullptr;
  z_stream* z_ = &ownZ_;                     // ownZ_, or the ReadState's
  std::vector<unsigned char>* in_ = &ownIn_; // likewise
};

// Threads: once open() has returned, a Reader changes no more, and every member may be called
// from several threads at once (the verification hashes entries on many workers through one
// reader): the entries and the name index are only read, and every read of the archive is a
// positional read of the one file (or of the bytes in memory), which moves no shared offset.
// What a call hands out belongs to the thread that asked: an EntryStream is read by one thread
// at a time, and a ReadState is one thread's. The reader must outlive its streams.
class Reader {
public:
  static Result<std::unique_ptr<Reader>> open(const std::string& path, platform::ReadOnlyFileSystem& fs);
  // The same over bytes in memory, which must outlive the reader (the fuzzer's way in).
  static Result<std::unique_ptr<Reader>> openMemory(std::string_view bytes);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Central-directory order.
  const std::vector<Entry>& entries() const { return entries_; }
  // The name index: exact bytes as key; when several entries share a name the last one is
  // found (all of them are marked Conflict::DuplicateName and none can be opened).
  const Entry* find(std::string_view name) const;
  // Entries marked with a conflict, in central-directory order.
  size_t conflicts() const { return conflicts_; }
  // The stream reads through this reader, which must outlive it. An entry with a conflict
  // fails to open.
  Result<std::unique_ptr<EntryStream>> openEntry(const Entry& e);
  // The same with a thread's ReadState: its inflater is reused, and an entry whose bytes it
  // read ahead is served from them. Every check is the one above.
  Result<std::unique_ptr<EntryStream>> openEntry(const Entry& e, ReadState& state);
  // Reads into `state`, with one read, the bytes of the leading entries of `run` (the entries
  // about to be opened with it, in that order) that are small and lie in rising order close
  // together in the archive, at most kReadAheadBytes. Reads nothing for fewer than two such
  // entries; a failed read is forgotten, left for each entry to meet when it is opened.
  void readAhead(const std::vector<const Entry*>& run, ReadState& state);
  static constexpr uint64_t kReadAheadBytes = 256 * 1024;

private:
  explicit Reader(std::unique_ptr<Source> src);
  Result<std::unique_ptr<EntryStream>> open(const Entry& e, ReadState* state);
  static Result<std::unique_ptr<Reader>> load(std::unique_ptr<Source> src);

  std::unique_ptr<Source> src_; // the one seam: a file, or bytes in memory
  uint64_t base_ = 0;
  std::string names_; // every entry's name, back to back
  std::vector<Entry> entries_;
  std::vector<uint32_t> index_; // positions in entries_, by name, then position
  size_t conflicts_ = 0;
};

} // namespace zip
