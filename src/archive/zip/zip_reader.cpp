#include "archive/zip/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <limits>
#include <optional>

#include "archive/zip/zip_format.h"
#include "console/text.h"
#include "io_chunk.h"
#include "platform/fs.h"

namespace zip {
namespace {

// Compressed input is read in chunks of kIoChunkBytes; the central directory through a window of it.
constexpr size_t kChunk = kIoChunkBytes;

uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Reads one record's fields in their order, little-endian, so each layout is written once as a
// sequence of reads. Reading past the end yields zeros and marks the cursor short, so a record
// shorter than its layout can never be read beyond its bytes.
class LeCursor {
public:
  LeCursor(const unsigned char* p, size_t n) : p_(p), n_(n) {}
  uint16_t u16() { return static_cast<uint16_t>(take(2)); }
  uint32_t u32() { return static_cast<uint32_t>(take(4)); }
  uint64_t u64() { return take(8); }
  void skip(size_t n) { (void)sub(n); }
  // The next n bytes as a cursor of their own.
  LeCursor sub(size_t n) {
    if (n > n_) {
      short_ = true;
      n = n_;
    }
    LeCursor c(p_, n);
    p_ += n;
    n_ -= n;
    return c;
  }
  const unsigned char* data() const { return p_; }
  size_t left() const { return n_; }
  bool isShort() const { return short_; }

private:
  uint64_t take(size_t width) {
    if (width > n_) {
      short_ = true;
      n_ = 0;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(p_[i]) << (8 * i);
    p_ += width;
    n_ -= width;
    return v;
  }

  const unsigned char* p_;
  size_t n_;
  bool short_ = false;
};

std::unexpected<Error> zipError(std::string_view what) { return fail(std::string("zip: ") + std::string(what)); }

std::string checksumText(const char* what, uint32_t got, uint32_t recorded) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s (CRC-32 %08x, recorded %08x)", what, static_cast<unsigned>(got),
                static_cast<unsigned>(recorded));
  return buf;
}

// Random access to the archive's bytes. The size is taken once when the archive is opened;
// every range is checked against it before it is read.
class Source {
public:
  virtual ~Source() = default;
  uint64_t size() const { return size_; }
  // Up to n bytes at offset; 0 at or past the end.
  virtual Result<size_t> readSome(uint64_t offset, void* buf, size_t n) = 0;

  // Exactly n bytes, or a failure; a short file is a failure, never a partial buffer.
  Status readExact(uint64_t offset, void* buf, size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
      auto got = readSome(offset, p, n);
      if (!got) return fail(got.error());
      if (*got == 0) return zipError("unexpected end of file");
      p += *got;
      offset += *got;
      n -= *got;
    }
    return {};
  }

protected:
  uint64_t size_ = 0;
};

class FileSource : public Source {
public:
  explicit FileSource(platform::File f, uint64_t size) : file_(std::move(f)) { size_ = size; }
  Result<size_t> readSome(uint64_t offset, void* buf, size_t n) override {
    if (offset >= size_) return size_t{0};
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    return file_.readAt(offset, buf, n);
  }

private:
  platform::File file_;
};

class MemorySource : public Source {
public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) { size_ = bytes.size(); }
  Result<size_t> readSome(uint64_t offset, void* buf, size_t n) override {
    if (offset >= size_) return size_t{0};
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    std::memcpy(buf, bytes_.data() + offset, n);
    return n;
  }

private:
  std::string_view bytes_;
};

// Sequential reads over one region of the source through a bounded window, so a central
// directory is parsed without ever being held whole.
class RegionCursor {
public:
  RegionCursor(Source& src, uint64_t begin, uint64_t end) : src_(src), pos_(begin), end_(end) {}
  uint64_t left() const { return end_ - pos_; }
  // Pointer to the next n bytes (n <= the window can hold), or nullptr when the region is shorter.
  Result<const unsigned char*> take(size_t n) {
    if (n > left()) return static_cast<const unsigned char*>(nullptr);
    if (winPos_ > pos_ || pos_ + n > winPos_ + win_.size()) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(n, kChunk), left()));
      win_.resize(want);
      if (auto r = src_.readExact(pos_, win_.data(), want); !r) return fail(r.error());
      winPos_ = pos_;
    }
    const unsigned char* p = win_.data() + (pos_ - winPos_);
    pos_ += n;
    return p;
  }

private:
  Source& src_;
  uint64_t pos_;
  uint64_t end_;
  std::vector<unsigned char> win_;
  uint64_t winPos_ = 0;
};

struct EndRecord {
  uint64_t entryCount = 0;
  uint64_t cdSize = 0;
  uint64_t cdOffset = 0;
  uint64_t cdEnd = 0; // where the central directory must end: the ZIP64 record or the end record
};

Result<EndRecord> findEndRecord(Source& src) {
  const uint64_t size = src.size();
  if (size < kEndOfCentralDirSize) return zipError("not a valid zip file (too short)");
  const size_t tailLen = static_cast<size_t>(std::min<uint64_t>(size, kEndOfCentralDirSize + kMaxCommentSize));
  const uint64_t tailStart = size - tailLen;
  std::vector<unsigned char> tail(tailLen);
  if (auto r = src.readExact(tailStart, tail.data(), tailLen); !r) return fail(r.error());

  // The record closest to the end whose comment reaches exactly to the end of the file is the
  // real one; a comment may itself contain the signature. Failing that, accept trailing bytes.
  size_t found = SIZE_MAX;
  size_t fallback = SIZE_MAX;
  for (size_t p = tailLen - kEndOfCentralDirSize + 1; p-- > 0;) {
    LeCursor r(&tail[p], kEndOfCentralDirSize);
    if (r.u32() != kEndOfCentralDirSig) continue;
    r.skip(16);
    size_t end = p + kEndOfCentralDirSize + r.u16(); // comment length
    if (end == tailLen) {
      found = p;
      break;
    }
    if (end < tailLen && fallback == SIZE_MAX) fallback = p;
  }
  if (found == SIZE_MAX) found = fallback;
  if (found == SIZE_MAX) return zipError("not a valid zip file (end of central directory not found)");

  const uint64_t eocdPos = tailStart + found;
  LeCursor e(&tail[found], kEndOfCentralDirSize);
  e.skip(4); // signature
  uint32_t diskNumber = e.u16();
  uint32_t cdDisk = e.u16();
  EndRecord rec;
  e.skip(2); // entries on this disk
  rec.entryCount = e.u16();
  rec.cdSize = e.u32();
  rec.cdOffset = e.u32();
  rec.cdEnd = eocdPos;

  // The ZIP64 record supplies a value only where the ordinary record defers to it with a
  // marker. A locator is still honoured for where the directory ends, but bytes that merely look
  // like one in front of a record whose values all fit (the tail of the last directory record)
  // must not make a sound archive unreadable.
  const bool needCount = rec.entryCount == kZip64Marker16;
  const bool needSize = rec.cdSize == kZip64Marker32;
  const bool needOffset = rec.cdOffset == kZip64Marker32;
  const bool needed = needCount || needSize || needOffset || diskNumber == kZip64Marker16 || cdDisk == kZip64Marker16;
  if (eocdPos >= kZip64LocatorSize) {
    unsigned char loc[kZip64LocatorSize];
    const uint64_t locPos = eocdPos - kZip64LocatorSize;
    if (auto r = src.readExact(locPos, loc, sizeof loc); !r) return fail(r.error());
    LeCursor l(loc, sizeof loc);
    if (l.u32() == kZip64LocatorSig) {
      uint32_t recDisk = l.u32();
      uint64_t recPos = l.u64();
      uint32_t totalDisks = l.u32();
      // With bytes in front of the archive the recorded position is short by their length;
      // the record then sits right before the locator.
      unsigned char z[kZip64EndOfCentralDirSize];
      auto recordAt = [&](uint64_t pos) {
        return pos <= locPos && locPos - pos >= kZip64EndOfCentralDirSize && src.readExact(pos, z, sizeof z) &&
               le32(z) == kZip64EndOfCentralDirSig;
      };
      bool located = recDisk == 0 && totalDisks <= 1 && recordAt(recPos);
      if (!located && recDisk == 0 && totalDisks <= 1) {
        recPos = locPos >= kZip64EndOfCentralDirSize ? locPos - kZip64EndOfCentralDirSize : locPos;
        located = recordAt(recPos);
      }
      if (located) {
        LeCursor r(z, sizeof z);
        r.skip(4 + 8 + 2 + 2); // signature, record size, versions made by and needed
        diskNumber = r.u32();
        cdDisk = r.u32();
        r.skip(8); // entries on this disk
        const uint64_t count64 = r.u64(), size64 = r.u64(), offset64 = r.u64();
        if (needCount) rec.entryCount = count64;
        if (needSize) rec.cdSize = size64;
        if (needOffset) rec.cdOffset = offset64;
        rec.cdEnd = recPos;
      } else if (needed) {
        if (recDisk != 0 || totalDisks > 1) return zipError("multi-disk archives are not supported");
        return zipError("zip64 end of central directory record not found");
      }
    }
  }
  if (diskNumber != 0 || cdDisk != 0) return zipError("multi-disk archives are not supported");
  if (rec.cdSize > rec.cdEnd) return zipError("central directory size is invalid");
  return rec;
}

// Reads the values the ZIP64 extra field holds for the fields that carry the marker.
Status applyZip64Extra(LeCursor extra, Entry& e, bool needUsize, bool needCsize, bool needOffset) {
  if (!needUsize && !needCsize && !needOffset) return {};
  while (extra.left() >= 4) {
    const uint16_t id = extra.u16();
    const uint16_t size = extra.u16();
    if (size > extra.left()) break;
    LeCursor field = extra.sub(size);
    if (id != kExtraZip64) continue;
    // Only the fields that carry the marker are present, in this order.
    if (needUsize) e.uncompressedSize = field.u64();
    if (needCsize) e.compressedSize = field.u64();
    if (needOffset) e.localHeaderOffset = field.u64();
    if (field.isShort()) return zipError("zip64 extra field of " + text::quote(e.name) + " is too short");
    return {};
  }
  return zipError("zip64 extra field of " + text::quote(e.name) + " is missing");
}

class Stream : public EntryStream {
public:
  Stream(Source& src, const Entry& e, uint64_t dataStart)
      : src_(src), method_(e.method), recordedCrc_(e.crc32), hasDescriptor_((e.flags & kFlagDataDescriptor) != 0),
        usize_(e.uncompressedSize), dataEnd_(dataStart + e.compressedSize), pos_(dataStart) {}
  ~Stream() override {
    if (zInit_) inflateEnd(&z_);
  }

  Status init() {
    if (method_ != kMethodDeflate) return {};
    std::memset(&z_, 0, sizeof z_);
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) return zipError("cannot initialise inflate");
    zInit_ = true;
    in_.resize(static_cast<size_t>(std::min<uint64_t>(kChunk, dataEnd_ - pos_)));
    return {};
  }

  Result<size_t> read(void* buf, size_t n) override {
    if (error_) return fail(*error_);
    if (done_ || n == 0) return size_t{0};
    auto r = method_ == kMethodStored ? readStored(buf, n) : readDeflate(buf, n);
    if (!r) error_ = r.error();
    return r;
  }

private:
  Result<size_t> readStored(void* buf, size_t n) {
    const uint64_t remaining = usize_ - produced_;
    if (remaining == 0) return finish();
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, remaining));
    auto got = src_.readSome(pos_, buf, want);
    if (!got) return fail(got.error());
    if (*got == 0) return zipError("unexpected end of file in entry data");
    pos_ += *got;
    account(buf, *got);
    return *got;
  }

  Result<size_t> readDeflate(void* buf, size_t n) {
    for (;;) {
      const uint64_t remaining = usize_ - produced_;
      // With the recorded size reached, one more byte of output proves the entry too long.
      unsigned char probe;
      auto* out = remaining == 0 ? &probe : static_cast<unsigned char*>(buf);
      size_t room = remaining == 0 ? 1 : static_cast<size_t>(std::min<uint64_t>({n, remaining, UINT_MAX}));
      if (z_.avail_in == 0 && pos_ < dataEnd_) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(in_.size(), dataEnd_ - pos_));
        auto got = src_.readSome(pos_, in_.data(), want);
        if (!got) return fail(got.error());
        if (*got == 0) return zipError("unexpected end of file in entry data");
        pos_ += *got;
        z_.next_in = in_.data();
        z_.avail_in = static_cast<uInt>(*got);
      }
      z_.next_out = out;
      z_.avail_out = static_cast<uInt>(room);
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t made = room - z_.avail_out;
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return zipError(std::string("invalid compressed data: ") + (z_.msg ? z_.msg : "inflate failed"));
      if (made > 0 && remaining == 0) return zipError("entry data is longer than its recorded size");
      if (made > 0) {
        account(out, made);
        if (rc == Z_STREAM_END) streamEnded_ = true;
        return made;
      }
      if (rc == Z_STREAM_END || streamEnded_) return finish();
      if (z_.avail_in == 0 && pos_ >= dataEnd_) return zipError("compressed data ends unexpectedly");
    }
  }

  void account(const void* p, size_t n) {
    crc_ = static_cast<uint32_t>(crc32_z(crc_, static_cast<const Bytef*>(p), n));
    produced_ += n;
  }

  Result<size_t> finish() {
    if (produced_ != usize_)
      return zipError("entry data is shorter than its recorded size (" + std::to_string(produced_) + " of " +
                      std::to_string(usize_) + " bytes)");
    // A CRC-32 recorded as 0 without a descriptor may mean "not computed"; with one it is a real value.
    if ((recordedCrc_ != 0 || hasDescriptor_) && crc_ != recordedCrc_)
      return zipError(checksumText("checksum error", crc_, recordedCrc_));
    if (hasDescriptor_) {
      unsigned char d[8];
      size_t got = 0;
      while (got < sizeof d) {
        auto r = src_.readSome(dataEnd_ + got, d + got, sizeof d - got);
        if (!r) return fail(r.error());
        if (*r == 0) break;
        got += *r;
      }
      // The descriptor's signature is optional, so its CRC-32 sits in the first or second word.
      LeCursor r(d, got);
      const uint32_t first = r.u32(), second = r.u32();
      bool match = (got >= 4 && first == recordedCrc_) ||
                   (got >= 8 && first == kDataDescriptorSig && second == recordedCrc_);
      // Where the next record begins right after the data, there is no descriptor at all.
      const bool nextRecord = got >= 4 && first != recordedCrc_ &&
                              (first == kLocalHeaderSig || first == kCentralHeaderSig ||
                               first == kEndOfCentralDirSig || first == kZip64EndOfCentralDirSig);
      if (got < 4 || nextRecord) return zipError("data descriptor is missing");
      if (!match) return zipError("data descriptor CRC-32 differs from the central directory");
    }
    done_ = true;
    return size_t{0};
  }

  Source& src_;
  uint16_t method_;
  uint32_t recordedCrc_;
  bool hasDescriptor_;
  uint64_t usize_;
  uint64_t dataEnd_;
  uint64_t pos_;
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  bool streamEnded_ = false;
  bool done_ = false;
  std::optional<Error> error_;
  z_stream z_{};
  bool zInit_ = false;
  std::vector<unsigned char> in_;
};

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class ReaderImpl : public Reader {
public:
  explicit ReaderImpl(std::unique_ptr<Source> src) : src_(std::move(src)) {}

  Status load() {
    auto end = findEndRecord(*src_);
    if (!end) return fail(end.error());
    const uint64_t cdStart = end->cdEnd - end->cdSize;
    // An archive with bytes in front of it (a self-extractor stub) has offsets relative to
    // its own start; the central directory's real position reveals by how much.
    if (end->cdOffset > cdStart) return zipError("central directory offset is out of bounds");
    base_ = 0;
    if (end->cdOffset != cdStart && !centralSignatureAt(end->cdOffset)) base_ = cdStart - end->cdOffset;
    const uint64_t begin = base_ + end->cdOffset;
    if (auto r = parseCentralDirectory(begin, begin + end->cdSize, end->entryCount); !r) return r;
    if (auto r = checkOverlap(); !r) return r;
    for (const Entry& e : entries_) index_.insert_or_assign(std::string_view(e.name), &e);
    return {};
  }

  const std::vector<Entry>& entries() const override { return entries_; }

  const Entry* find(std::string_view name) const override {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : it->second;
  }

  Result<std::unique_ptr<EntryStream>> openEntry(const Entry& e) override {
    if (e.flags & 1u) return zipError(text::quote(e.name) + " is encrypted");
    if (e.method != kMethodStored && e.method != kMethodDeflate)
      return zipError(text::quote(e.name) + " uses unsupported compression method " + std::to_string(e.method));
    auto dataStart = localDataStart(e);
    if (!dataStart) return fail(dataStart.error());
    if (e.compressedSize > src_->size() - *dataStart)
      return zipError("data of " + text::quote(e.name) + " runs past the end of the file");
    if (e.method == kMethodStored && e.compressedSize != e.uncompressedSize)
      return zipError("stored entry " + text::quote(e.name) + " has differing sizes");
    auto s = std::make_unique<Stream>(*src_, e, *dataStart);
    if (auto r = s->init(); !r) return fail(r.error());
    return std::unique_ptr<EntryStream>(std::move(s));
  }

private:
  // Where an entry's data begins: after its local header's own name and extra field, which
  // need not be as long as the central directory's.
  Result<uint64_t> localDataStart(const Entry& e) {
    const uint64_t size = src_->size();
    if (e.localHeaderOffset > size || base_ > size - e.localHeaderOffset ||
        size - e.localHeaderOffset - base_ < kLocalHeaderSize)
      return zipError("local header of " + text::quote(e.name) + " is out of bounds");
    const uint64_t start = base_ + e.localHeaderOffset;
    unsigned char h[kLocalHeaderSize];
    if (auto r = src_->readExact(start, h, sizeof h); !r) return fail(r.error());
    LeCursor r(h, sizeof h);
    if (r.u32() != kLocalHeaderSig) return zipError("local header of " + text::quote(e.name) + " is invalid");
    r.skip(2 + 2 + 2 + 2 + 2 + 4 + 4 + 4); // versions, flags, method, time, date, CRC-32, sizes
    const uint16_t nameLen = r.u16(), extraLen = r.u16();
    const uint64_t dataStart = start + kLocalHeaderSize + nameLen + extraLen;
    if (dataStart > size) return zipError("local header of " + text::quote(e.name) + " runs past the end of the file");
    return dataStart;
  }

  // The shortest length the entry's data descriptor can have: none without the flag or where
  // the next record begins right after the data; with its signature 16 bytes, else 12 (CRC-32
  // and two 32-bit sizes).
  uint64_t descriptorLength(const Entry& e, uint64_t dataStart) {
    if (!(e.flags & kFlagDataDescriptor) || e.compressedSize > src_->size() - dataStart) return 0;
    unsigned char sig[4];
    if (!src_->readExact(dataStart + e.compressedSize, sig, sizeof sig)) return 0;
    const uint32_t word = le32(sig);
    if (word == kDataDescriptorSig) return 16;
    if (word == kLocalHeaderSig || word == kCentralHeaderSig || word == kEndOfCentralDirSig) return 0;
    return 12;
  }

  bool centralSignatureAt(uint64_t offset) {
    unsigned char sig[4];
    return src_->readExact(offset, sig, sizeof sig) && le32(sig) == kCentralHeaderSig;
  }

  Status parseCentralDirectory(uint64_t begin, uint64_t end, uint64_t count) {
    if (end > src_->size()) return zipError("central directory runs past the end of the file");
    RegionCursor cur(*src_, begin, end);
    // No reserve(count): the count is read from the file; each record read is real bytes.
    for (uint64_t i = 0; i < count; ++i) {
      auto fixed = cur.take(kCentralHeaderSize);
      if (!fixed) return fail(fixed.error());
      const unsigned char* h = *fixed;
      if (!h) return zipError("central directory holds fewer than the " + std::to_string(count) + " entries it declares");
      LeCursor c(h, kCentralHeaderSize);
      if (c.u32() != kCentralHeaderSig) return zipError("central directory record " + std::to_string(i) + " is invalid");
      Entry e;
      e.versionMadeBy = c.u16();
      c.skip(2); // version needed
      e.flags = c.u16();
      e.method = c.u16();
      c.skip(4); // time and date
      e.crc32 = c.u32();
      e.compressedSize = c.u32();
      e.uncompressedSize = c.u32();
      const size_t nameLen = c.u16();
      const size_t extraLen = c.u16();
      const size_t commentLen = c.u16();
      c.skip(2 + 2); // disk number, internal attributes
      e.externalAttrs = c.u32();
      e.localHeaderOffset = c.u32();
      auto var = cur.take(nameLen + extraLen + commentLen);
      if (!var) return fail(var.error());
      if (!*var) return zipError("central directory record " + std::to_string(i) + " runs past the directory");
      e.name.assign(reinterpret_cast<const char*>(*var), nameLen);
      if (auto r = applyZip64Extra(LeCursor(*var + nameLen, extraLen), e, e.uncompressedSize == kZip64Marker32,
                                   e.compressedSize == kZip64Marker32, e.localHeaderOffset == kZip64Marker32);
          !r)
        return r;
      entries_.push_back(std::move(e));
    }
    return {};
  }

  // Entries whose bytes are shared are the mark of a zip bomb (one compressed stream counted
  // many times); no archive writer produces them. Each entry occupies its real local header
  // (name and extra field as long as the local header says), its compressed data and its data
  // descriptor when there is one (at least its shortest form; a descriptor that is missing is
  // left to reading the entry, which names it). An entry whose local header cannot be read can
  // never be read at all, so it takes part in nothing.
  Status checkOverlap() {
    struct Span {
      uint64_t start, end;
    };
    std::vector<Span> spans;
    spans.reserve(entries_.size());
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (const Entry& e : entries_) {
      auto dataStart = localDataStart(e);
      if (!dataStart) continue;
      const uint64_t tail = e.compressedSize > kMax - 16 ? kMax : e.compressedSize + descriptorLength(e, *dataStart);
      const uint64_t end = *dataStart > kMax - tail ? kMax : *dataStart + tail;
      spans.push_back({base_ + e.localHeaderOffset, end});
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    for (size_t i = 1; i < spans.size(); ++i)
      if (spans[i].start < spans[i - 1].end) return zipError("entries overlap (possible zip bomb)");
    return {};
  }

  std::unique_ptr<Source> src_;
  uint64_t base_ = 0;
  std::vector<Entry> entries_;
  std::unordered_map<std::string_view, const Entry*, NameHash, std::equal_to<>> index_;
};

Result<std::unique_ptr<Reader>> openSource(std::unique_ptr<Source> src) {
  auto r = std::make_unique<ReaderImpl>(std::move(src));
  if (auto s = r->load(); !s) return fail(s.error());
  return std::unique_ptr<Reader>(std::move(r));
}

} // namespace

bool Entry::isDirectory() const {
  if (!name.empty() && name.back() == '/') return true;
  switch (static_cast<uint8_t>(versionMadeBy >> 8)) {
  case kCreatorMsDos:
  case kCreatorNtfs:
  case kCreatorVfat: return (externalAttrs & kMsDosDirectoryAttr) != 0;
  case kCreatorUnix:
  case kCreatorOsx: return ((externalAttrs >> 16) & kUnixTypeMask) == kUnixTypeDirectory;
  default: return false;
  }
}

Result<std::unique_ptr<Reader>> Reader::open(const std::string& path) {
  auto f = platform::File::open(path, platform::File::Mode::Read);
  if (!f) return fail(f.error());
  auto size = f->size();
  if (!size) return fail(size.error());
  return openSource(std::make_unique<FileSource>(std::move(*f), *size));
}

Result<std::unique_ptr<Reader>> Reader::openMemory(std::string_view bytes) {
  return openSource(std::make_unique<MemorySource>(bytes));
}

} // namespace zip
