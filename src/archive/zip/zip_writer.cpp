/*
 * Turns a sequence of entries into a ZIP archive in one forward pass, with a small buffer between
 * it and the sink. Each entry goes out as local header, Deflate data and data descriptor, while a
 * Record collects its CRC, sizes and offset for the central directory that finish() writes from
 * those records. Entry data comes in either raw, through zlib, or as ready-made Deflate pieces,
 * and feed_ tracks which. Calls run startEntry, then data, repeated per entry, then finish;
 * starting an entry or finishing closes the one before. Once a failure is recorded in failure_,
 * these calls only return it.
 */
#include "archive/zip/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "archive/zip/zip_format.h"
#include "platform/clock.h"
#include "text/text.h"

namespace zip {
namespace {

// One flag byte plus a four-byte time.
constexpr uint16_t kExtendedTimestampSize = 5;
constexpr uint8_t kExtendedTimestampModTime = 1;
constexpr uint16_t kZip64ExtraSize = 24; // uncompressed size, compressed size, local-header offset
// The headers store the name's length in 16 bits.
constexpr uint32_t kMaxNameSize = 0xFFFF;
constexpr uint32_t kRegularFileRw = kUnixTypeRegular | 0666;
constexpr uint32_t kRegularFileRo = kUnixTypeRegular | 0444;

// Little-endian record builder.
class Bytes {
public:
  Bytes& u8(uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  // Each width is two calls of half the width, low half first, so the result does not depend on
  // the host's byte order: 0x1234 becomes 0x34, 0x12.
  Bytes& u16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }
  Bytes& u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
  Bytes& u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
  Bytes& raw(const std::string& s) {
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  const unsigned char* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }

private:
  std::vector<unsigned char> b_;
};

// Names that need more than the printable ASCII range that code pages agree on ("~" and "\" are
// replaced in some East Asian ones) are flagged as UTF-8, but only when they really are UTF-8.
bool needsUtf8Flag(const std::string& name) {
  bool outsideAscii = std::any_of(name.begin(), name.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c > 0x7D || c == '\\';
  });
  return outsideAscii && text::isValidUtf8(name);
}

// MS-DOS time and date in the writer's local time zone. Years outside 1980..2107 wrap, as the
// 16-bit fields leave no room to clamp meaningfully and readers ignore times anyway.
void msDosTime(int64_t unixSeconds, uint16_t* time, uint16_t* date) {
  // Seconds are halved to fit five bits, so odd ones round down: 13:45:31 gives 15 + (45 << 5) +
  // (13 << 11) = 28079.
  platform::LocalTime t = platform::toLocalTime(unixSeconds);
  *time = static_cast<uint16_t>(t.second / 2 + (t.minute << 5) + (t.hour << 11));
  *date = static_cast<uint16_t>(t.day + (t.month << 5) + ((t.year - 1980) << 9));
}

} // namespace

// What must outlive an entry's data until the central directory is written. The CRC and both sizes
// grow as data passes and are final once completeEntry() has run.
struct Writer::Record {
  std::string name;
  uint16_t flags = 0;
  uint16_t time = 0, date = 0;
  std::optional<SourceFile> source;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint64_t offset = 0;

  // The comparison includes the marker itself, since a size equal to it would read as "look in the
  // ZIP64 field". This test picks the descriptor's width; zip64Field() also counts the offset and
  // decides on the central extra field.
  bool zip64Sizes() const { return compressed >= kZip64Marker32 || uncompressed >= kZip64Marker32; }
  bool zip64Field() const { return zip64Sizes() || offset >= kZip64Marker32; }

  // With a source the timestamp takes 2 + 2 + 1 + 4 = 9 bytes; a ZIP64 field adds 4 + 24 = 28.
  Bytes extra(bool central) const {
    Bytes e;
    if (source) {
      e.u16(kExtraExtendedTimestamp).u16(kExtendedTimestampSize).u8(kExtendedTimestampModTime);
      e.u32(static_cast<uint32_t>(source->mtime));
    }
    // Central directory only: the local header is written before the sizes are known.
    if (central && zip64Field())
      e.u16(kExtraZip64).u16(kZip64ExtraSize).u64(uncompressed).u64(compressed).u64(offset);
    return e;
  }
};

// `ready` is set only after deflateInit2 succeeded, so the destructor never ends a stream that was
// not set up.
struct Writer::Deflater {
  z_stream s{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&s);
  }
};

// The buffer gets at least 64 bytes; with a size of zero, put() would loop forever, copying
// nothing each round.
Writer::Writer(OutputSink& out, uint64_t startOffset, size_t bufferSize)
    : out_(out), buf_(std::max<size_t>(bufferSize, 64)), offset_(startOffset),
      deflater_(std::make_unique<Deflater>()) {}

// Defined here, where Record and Deflater are complete types, as destroying the members requires.
Writer::~Writer() = default;

void Writer::reserveEntries(size_t n) {
  records_.reserve(n);
}

// Keeps a copy for later calls before the error is moved out to the caller.
Status Writer::broken(Error e) {
  failure_ = e;
  return fail(std::move(e));
}

Status Writer::flushBuffer() {
  if (used_ == 0) return {};
  auto r = out_.write(buf_.data(), used_);
  // Reset even when the write failed: those bytes are not retried, as the failure ends the
  // archive.
  used_ = 0;
  if (!r) return broken(r.error());
  return {};
}

// A full buffer is flushed only when another byte needs room. With 64 bytes of buffer, 50 of them
// used, 100 bytes go in as 14, 64 and 22, with a flush before the second and third part.
Status Writer::put(const void* data, size_t n) {
  auto p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    if (used_ == buf_.size()) {
      if (auto r = flushBuffer(); !r) return r;
    }
    size_t k = std::min(n, buf_.size() - used_);
    std::memcpy(buf_.data() + used_, p, k);
    used_ += k;
    // Counts bytes as they are buffered, not as they reach the sink, so header offsets are right
    // at any moment.
    offset_ += k;
    p += k;
    n -= k;
  }
  return {};
}

// Runs the compressor with its output going straight into the free part of the write buffer.
Status Writer::deflateInto(int flushMode) {
  // The caller has set next_in and avail_in. Output is counted here in used_, offset_ and the
  // record, since it bypasses put().
  z_stream& s = deflater_->s;
  Record& rec = records_.back();
  for (;;) {
    if (used_ == buf_.size()) {
      if (auto r = flushBuffer(); !r) return r;
    }
    const size_t room = buf_.size() - used_;
    s.next_out = buf_.data() + used_;
    s.avail_out = static_cast<uInt>(std::min<size_t>(room, 1u << 30));
    const uInt before = s.avail_out;
    int rc = ::deflate(&s, flushMode);
    const size_t produced = before - s.avail_out;
    used_ += produced;
    offset_ += produced;
    rec.compressed += produced;
    if (rc == Z_STREAM_END) return {};
    // Z_BUF_ERROR only says that no progress was possible, for example when the previous round
    // filled the output exactly and nothing was left to emit.
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      return broken(Error("deflate: " + std::string(s.msg ? s.msg : "error")));
    // Without Z_FINISH the call is done once all input is taken and the output did not fill up.
    if (flushMode != Z_FINISH && s.avail_in == 0 && s.avail_out != 0) return {};
  }
}

Status Writer::completeEntry() {
  if (!inEntry_) return {};
  inEntry_ = false;
  if (feed_ == Feed::Blocks) return broken(Error("zip: entry ended without its final Deflate block"));
  // Also taken when no data came at all: an empty entry still needs a valid, empty Deflate stream.
  if (feed_ != Feed::BlocksEnded) {
    z_stream& s = deflater_->s;
    s.next_in = nullptr;
    s.avail_in = 0;
    if (auto r = deflateInto(Z_FINISH); !r) return r;
    // Readies the compressor for the next entry while keeping its memory and settings.
    deflateReset(&s);
  }

  const Record& rec = records_.back();
  Bytes dd;
  dd.u32(kDataDescriptorSig).u32(rec.crc);
  // The descriptor is 16 bytes with 32-bit sizes and 24 with 64-bit ones, compressed size first,
  // the reverse of the ZIP64 extra field.
  if (rec.zip64Sizes()) {
    dd.u64(rec.compressed).u64(rec.uncompressed);
  } else {
    dd.u32(static_cast<uint32_t>(rec.compressed)).u32(static_cast<uint32_t>(rec.uncompressed));
  }
  return put(dd.data(), dd.size());
}

Status Writer::startEntry(const NewEntry& e) {
  if (failure_) return fail(*failure_);
  if (finished_) return fail("zip: entry started after the archive was finished");
  if (auto r = completeEntry(); !r) return r;
  // Checked after the previous entry was closed. The refusal is not recorded in failure_, so the
  // caller may go on with another entry.
  if (e.name.size() > kMaxNameSize) return fail("zip: entry name longer than 65535 bytes");

  if (!deflater_->ready) {
    if (deflateInit2(&deflater_->s, kDeflateLevel, Z_DEFLATED, kRawDeflateWindowBits, kDeflateMemLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      return fail("zip: cannot initialise the compressor");
    }
    deflater_->ready = true;
  }

  Record rec;
  rec.name = e.name;
  rec.flags = kFlagDataDescriptor;
  if (needsUtf8Flag(e.name)) rec.flags |= kFlagUtf8;
  rec.source = e.source;
  if (e.source) msDosTime(e.source->mtime, &rec.time, &rec.date);
  rec.crc = static_cast<uint32_t>(crc32_z(0, nullptr, 0));
  // Taken after completeEntry(), so it points at this entry's local header, just past the previous
  // descriptor.
  rec.offset = offset_;

  // Sizes and CRC-32 are unknown until the data has passed: zero here, real values in the
  // data descriptor and the central directory.
  Bytes extra = rec.extra(false);
  Bytes h;
  // The fixed part comes to 30 bytes; name and extra field follow it.
  h.u32(kLocalHeaderSig).u16(kVersion20).u16(rec.flags).u16(kMethodDeflate).u16(rec.time).u16(rec.date);
  h.u32(0).u32(0).u32(0);
  h.u16(static_cast<uint16_t>(rec.name.size())).u16(static_cast<uint16_t>(extra.size()));
  h.raw(rec.name);
  // From here records_.back() is the current entry, which the data calls and completeEntry() rely
  // on.
  records_.push_back(std::move(rec));
  inEntry_ = true;
  feed_ = Feed::None;
  if (auto r = put(h.data(), h.size()); !r) return r;
  return put(extra.data(), extra.size());
}

Status Writer::write(const void* data, size_t n) {
  if (failure_) return fail(*failure_);
  if (!inEntry_) return fail("zip: write outside an entry");
  if (feed_ == Feed::Blocks || feed_ == Feed::BlocksEnded) return fail("zip: entry fed both ways");
  feed_ = Feed::Stream;
  Record& rec = records_.back();
  z_stream& s = deflater_->s;
  auto p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    // zlib counts in 32-bit units; feed larger blocks in parts.
    const size_t k = std::min<size_t>(n, 1u << 30);
    rec.crc = static_cast<uint32_t>(crc32_z(rec.crc, p, k));
    rec.uncompressed += k;
    // zlib's input pointer is not const by default, but deflate only reads through it.
    s.next_in = const_cast<unsigned char*>(p);
    s.avail_in = static_cast<uInt>(k);
    // Returns with the whole part consumed, so the caller's memory is no longer needed, though
    // zlib may hold back output until Z_FINISH.
    if (auto r = deflateInto(Z_NO_FLUSH); !r) return r;
    p += k;
    n -= k;
  }
  return {};
}

Status Writer::appendDeflated(const DeflatedBlock& block) {
  if (failure_) return fail(*failure_);
  if (!inEntry_) return fail("zip: write outside an entry");
  if (feed_ == Feed::Stream) return fail("zip: entry fed both ways");
  if (feed_ == Feed::BlocksEnded) return fail("zip: data after the entry's final Deflate block");
  feed_ = block.last ? Feed::BlocksEnded : Feed::Blocks;
  // The CRC of the joined input follows from both CRCs and the second length, without the input
  // itself; this is why pieces must come in input order.
  Record& rec = records_.back();
  // Blocks are far below z_off_t's range, 32 bits on Windows.
  rec.crc = static_cast<uint32_t>(crc32_combine(rec.crc, block.crc, static_cast<z_off_t>(block.inputSize)));
  rec.uncompressed += block.inputSize;
  // put() does not count towards the entry, so the compressed size is added here.
  rec.compressed += block.bytes.size();
  return put(block.bytes.data(), block.bytes.size());
}

Status Writer::finish() {
  if (failure_) return fail(*failure_);
  if (finished_) return fail("zip: archive finished twice");
  if (auto r = completeEntry(); !r) return r;
  finished_ = true;

  const uint64_t cdStart = offset_;
  for (const Record& rec : records_) {
    const bool z64 = rec.zip64Field();
    Bytes extra = rec.extra(true);
    Bytes c;
    // The Unix creator tells readers that the upper half of the external attributes holds a file
    // mode; the low half keeps the MS-DOS attributes.
    const uint8_t creator = rec.source ? kCreatorUnix : kCreatorMsDos;
    uint32_t external = 0;
    if (rec.source) {
      external = (rec.source->readOnly ? kRegularFileRo : kRegularFileRw) << 16;
      if (rec.source->readOnly) external |= kMsDosReadOnlyAttr;
    }
    c.u32(kCentralHeaderSig).u16(static_cast<uint16_t>(creator << 8 | kVersion20));
    c.u16(rec.zip64Sizes() ? kVersion45 : kVersion20).u16(rec.flags).u16(kMethodDeflate);
    c.u16(rec.time).u16(rec.date).u32(rec.crc);
    // The ZIP64 field always carries both sizes first, so both size fields hold the marker that
    // sends a reader there, even when only the offset needed it.
    c.u32(z64 ? kZip64Marker32 : static_cast<uint32_t>(rec.compressed));
    c.u32(z64 ? kZip64Marker32 : static_cast<uint32_t>(rec.uncompressed));
    c.u16(static_cast<uint16_t>(rec.name.size())).u16(static_cast<uint16_t>(extra.size()));
    c.u16(0).u16(0).u16(0); // comment length, disk number start, internal attributes
    c.u32(external);
    // Saturates instead of truncating: an offset of 0x100000010 would otherwise be stored as 0x10.
    c.u32(static_cast<uint32_t>(std::min<uint64_t>(rec.offset, kZip64Marker32)));
    c.raw(rec.name);
    if (auto r = put(c.data(), c.size()); !r) return r;
    if (auto r = put(extra.data(), extra.size()); !r) return r;
  }
  const uint64_t cdEnd = offset_;
  uint64_t count = records_.size();
  uint64_t cdSize = cdEnd - cdStart;
  uint64_t cdOffset = cdStart;

  Bytes end;
  // One value out of range is enough to add the ZIP64 records, and all three plain fields then
  // hold markers.
  if (count >= kZip64Marker16 || cdSize >= kZip64Marker32 || cdOffset >= kZip64Marker32) {
    end.u32(kZip64EndOfCentralDirSig).u64(kZip64EndOfCentralDirSize - 12); // size of what follows
    end.u16(kVersion45).u16(kVersion45).u32(0).u32(0);
    end.u64(count).u64(count).u64(cdSize).u64(cdOffset);
    // The ZIP64 end record starts right behind the directory, so cdEnd is its position.
    end.u32(kZip64LocatorSig).u32(0).u64(cdEnd).u32(1);
    count = kZip64Marker16;
    cdSize = kZip64Marker32;
    cdOffset = kZip64Marker32;
  }
  end.u32(kEndOfCentralDirSig).u16(0).u16(0);
  end.u16(static_cast<uint16_t>(count)).u16(static_cast<uint16_t>(count));
  end.u32(static_cast<uint32_t>(cdSize)).u32(static_cast<uint32_t>(cdOffset)).u16(0);
  if (auto r = put(end.data(), end.size()); !r) return r;
  // The archive's tail may still sit in the buffer; without this the sink would miss it.
  return flushBuffer();
}

} // namespace zip
