#include "archive/zip/zip_directory.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "archive/zip/zip_format.h"
#include "text/text.h"

namespace zip {
namespace {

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

// A file that begins as a ZIP archive does, with a local header, but has no end record was most
// likely cut short (a download or a copy that stopped), rather than never an archive at all.
ErrorKind kindWithoutEndRecord(Source& src) {
  unsigned char head[4];
  if (src.size() >= sizeof head && src.readExact(0, head, sizeof head) && le32(head) == kLocalHeaderSig)
    return ErrorKind::ZipTruncated;
  return ErrorKind::ZipFormat;
}

Result<EndRecord> findEndRecord(Source& src) {
  const uint64_t size = src.size();
  if (size < kEndOfCentralDirSize)
    return zipError(kindWithoutEndRecord(src), "not a valid zip file (too short)");
  const size_t tailLen =
      static_cast<size_t>(std::min<uint64_t>(size, kEndOfCentralDirSize + kMaxCommentSize));
  const uint64_t tailStart = size - tailLen;
  std::vector<unsigned char> tail(tailLen);
  if (auto r = src.readExact(tailStart, tail.data(), tailLen); !r) return fail(r.error());

  // The last signature with a whole record after it is the end record, as every other reader
  // takes it (zip, 7-Zip, bsdtar and Python's zipfile all search from the end). An earlier
  // record found instead, because this one's comment runs past the end of the file, would give
  // a second reading of the same bytes: such an archive is refused, not read another way.
  // Bytes after the comment are tolerated, as by the others.
  size_t found = SIZE_MAX;
  for (size_t p = tailLen - kEndOfCentralDirSize + 1; p-- > 0;) {
    if (le32(&tail[p]) == kEndOfCentralDirSig) {
      found = p;
      break;
    }
  }
  if (found == SIZE_MAX)
    return zipError(kindWithoutEndRecord(src), "not a valid zip file (end of central directory not found)");
  {
    LeCursor r(&tail[found], kEndOfCentralDirSize);
    r.skip(20);
    if (found + kEndOfCentralDirSize + r.u16() > tailLen)
      return zipError(ErrorKind::ZipFormat,
                      "the comment of the end of central directory record runs past the end of the file");
  }

  const uint64_t eocdPos = tailStart + found;
  LeCursor e(&tail[found], kEndOfCentralDirSize);
  e.skip(4); // signature
  uint32_t diskNumber = e.u16();
  uint32_t cdDisk = e.u16();
  EndRecord rec;
  const uint32_t entriesHere = e.u16();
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
  const bool needed =
      needCount || needSize || needOffset || diskNumber == kZip64Marker16 || cdDisk == kZip64Marker16;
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
        return pos <= locPos && locPos - pos >= kZip64EndOfCentralDirSize &&
               src.readExact(pos, z, sizeof z) && le32(z) == kZip64EndOfCentralDirSig;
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
        if (recDisk != 0 || totalDisks > 1)
          return zipError(ErrorKind::ZipUnsupported, "multi-disk archives are not supported");
        return zipError(ErrorKind::ZipFormat, "zip64 end of central directory record not found");
      }
    }
  }
  if (diskNumber != 0 || cdDisk != 0) {
    // A real part of a split archive is a later disk that holds part of the directory; anything
    // else is a damaged record.
    if (cdDisk <= diskNumber && entriesHere <= rec.entryCount && diskNumber != kZip64Marker16)
      return zipError(ErrorKind::ZipUnsupported, "multi-disk archives are not supported");
    return zipError(ErrorKind::ZipFormat, "end of central directory record is damaged (disk numbers " +
                                              std::to_string(diskNumber) + " and " + std::to_string(cdDisk) +
                                              ")");
  }
  if (rec.cdSize > rec.cdEnd) return zipError(ErrorKind::ZipFormat, "central directory size is invalid");
  if (rec.entryCount > kMaxEntries)
    return zipError(ErrorKind::ZipTooLarge, "the archive declares " + std::to_string(rec.entryCount) +
                                                " entries, more than the " + std::to_string(kMaxEntries) +
                                                " this tool reads");
  // Every record takes at least its fixed part, so a count the directory cannot hold is
  // refused before room is made for it.
  if (rec.entryCount > rec.cdSize / kCentralHeaderSize)
    return zipError(ErrorKind::ZipFormat, "central directory holds fewer than the " +
                                              std::to_string(rec.entryCount) + " entries it declares");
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
    if (field.isShort())
      return zipError(ErrorKind::ZipFormat, "zip64 extra field of " + text::quote(e.name) + " is too short");
    return {};
  }
  return zipError(ErrorKind::ZipFormat, "zip64 extra field of " + text::quote(e.name) + " is missing");
}

// The shortest length the entry's data descriptor can have: none without the flag or where
// the next record begins right after the data; with its signature 16 bytes, else 12 (CRC-32
// and two 32-bit sizes).
uint64_t descriptorLength(Source& src, const Entry& e, uint64_t dataStart) {
  if (!(e.flags & kFlagDataDescriptor) || e.compressedSize > src.size() - dataStart) return 0;
  unsigned char sig[4];
  if (!src.readExact(dataStart + e.compressedSize, sig, sizeof sig)) return 0;
  const uint32_t word = le32(sig);
  if (word == kDataDescriptorSig) return 16;
  if (word == kLocalHeaderSig || word == kCentralHeaderSig || word == kEndOfCentralDirSig) return 0;
  return 12;
}

bool centralSignatureAt(Source& src, uint64_t offset) {
  unsigned char sig[4];
  return src.readExact(offset, sig, sizeof sig) && le32(sig) == kCentralHeaderSig;
}

Status parseCentralDirectory(Source& src, uint64_t begin, uint64_t end, uint64_t count, Directory& dir) {
  if (end > src.size())
    return zipError(ErrorKind::ZipTruncated, "central directory runs past the end of the file");
  RegionCursor cur(src, begin, end);
  // The count is bounded by kMaxEntries and by the directory's real size (findEndRecord), the
  // names by the directory's size and kMaxNameBytes, so both are allocated once.
  std::vector<Entry>& out = dir.entries;
  out.reserve(static_cast<size_t>(count));
  dir.names.reserve(
      static_cast<size_t>(std::min<uint64_t>(end - begin - count * kCentralHeaderSize, kMaxNameBytes)));
  std::vector<uint32_t> nameAt;
  nameAt.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    auto fixed = cur.take(kCentralHeaderSize);
    if (!fixed) return fail(fixed.error());
    const unsigned char* h = *fixed;
    if (!h)
      return zipError(ErrorKind::ZipFormat, "central directory holds fewer than the " +
                                                std::to_string(count) + " entries it declares");
    LeCursor c(h, kCentralHeaderSize);
    if (c.u32() != kCentralHeaderSig)
      return zipError(ErrorKind::ZipFormat, "central directory record " + std::to_string(i) + " is invalid");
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
    if (!*var)
      return zipError(ErrorKind::ZipFormat,
                      "central directory record " + std::to_string(i) + " runs past the directory");
    if (nameLen > kMaxNameBytes - dir.names.size())
      return zipError(ErrorKind::ZipTooLarge, "the names of the archive's entries take more than " +
                                                  std::to_string(kMaxNameBytes >> 20) + " MiB together");
    nameAt.push_back(static_cast<uint32_t>(dir.names.size()));
    dir.names.append(reinterpret_cast<const char*>(*var), nameLen);
    e.name = std::string_view(reinterpret_cast<const char*>(*var), nameLen); // until the arena is final
    if (auto r = applyZip64Extra(LeCursor(*var + nameLen, extraLen), e, e.uncompressedSize == kZip64Marker32,
                                 e.compressedSize == kZip64Marker32, e.localHeaderOffset == kZip64Marker32);
        !r)
      return r;
    out.push_back(e);
  }
  for (size_t i = 0; i < out.size(); ++i)
    out[i].name = std::string_view(dir.names).substr(nameAt[i], out[i].name.size());
  return {};
}

// What a local header says about its entry.
struct LocalHeader {
  uint16_t flags = 0, method = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0, uncompressedSize = 0;
  bool sizesKnown = true; // false: the 32-bit fields defer to a ZIP64 field that is not there
  uint64_t dataStart = 0;
};

// Flags that change what a reader does with the entry: encryption (0, 6), data descriptor (3),
// UTF-8 names (11), masked local headers (13). The others only describe how it was compressed.
constexpr uint16_t kComparedFlags = 0x0001 | 0x0008 | 0x0040 | 0x0800 | 0x2000;

Result<LocalHeader> readLocalHeader(Source& src, uint64_t base, const Entry& e, std::string* nameOut) {
  const uint64_t size = src.size();
  if (e.localHeaderOffset > size || base > size - e.localHeaderOffset ||
      size - e.localHeaderOffset - base < kLocalHeaderSize)
    return zipError(ErrorKind::ZipFormat, "local header of " + text::quote(e.name) + " is out of bounds");
  const uint64_t start = base + e.localHeaderOffset;
  unsigned char h[kLocalHeaderSize];
  if (auto r = src.readExact(start, h, sizeof h); !r) return fail(r.error());
  LeCursor r(h, sizeof h);
  if (r.u32() != kLocalHeaderSig)
    return zipError(ErrorKind::ZipFormat, "local header of " + text::quote(e.name) + " is invalid");
  LocalHeader l;
  r.skip(2); // version needed
  l.flags = r.u16();
  l.method = r.u16();
  r.skip(4); // time and date
  l.crc32 = r.u32();
  l.compressedSize = r.u32();
  l.uncompressedSize = r.u32();
  const uint16_t nameLen = r.u16(), extraLen = r.u16();
  l.dataStart = start + kLocalHeaderSize + nameLen + extraLen;
  if (l.dataStart > size)
    return zipError(ErrorKind::ZipTruncated,
                    "local header of " + text::quote(e.name) + " runs past the end of the file");
  if (!nameOut) return l;
  std::string var(size_t{nameLen} + extraLen, '\0');
  if (auto rd = src.readExact(start + kLocalHeaderSize, var.data(), var.size()); !rd) return fail(rd.error());
  nameOut->assign(var, 0, nameLen);
  if (l.compressedSize == kZip64Marker32 || l.uncompressedSize == kZip64Marker32) {
    // In a local header the ZIP64 field holds both sizes, uncompressed first.
    LeCursor extra(reinterpret_cast<const unsigned char*>(var.data()) + nameLen, extraLen);
    l.sizesKnown = false;
    while (extra.left() >= 4) {
      const uint16_t id = extra.u16(), len = extra.u16();
      if (len > extra.left()) break;
      LeCursor field = extra.sub(len);
      if (id != kExtraZip64 || len < 16) continue;
      l.uncompressedSize = field.u64();
      l.compressedSize = field.u64();
      l.sizesKnown = true;
      break;
    }
  }
  return l;
}

// Where the local header contradicts the central record, another reader that trusts the local
// header (a streaming one, or one that checks the two against each other) reads other bytes
// or refuses. CRC-32 and sizes deferred to a data descriptor may be 0 in the local header.
Conflict compareLocal(const Entry& e, const LocalHeader& l, std::string_view localName) {
  if (localName != e.name) return Conflict::LocalName;
  if ((l.flags & kComparedFlags) != (e.flags & kComparedFlags)) return Conflict::LocalFlags;
  if (l.method != e.method) return Conflict::LocalMethod;
  const bool deferred = (l.flags & kFlagDataDescriptor) != 0;
  if (l.crc32 != e.crc32 && !(deferred && l.crc32 == 0)) return Conflict::LocalCrc;
  if (l.sizesKnown) {
    auto differs = [&](uint64_t local, uint64_t central) {
      return local != central && !(deferred && local == 0);
    };
    if (differs(l.compressedSize, e.compressedSize) || differs(l.uncompressedSize, e.uncompressedSize))
      return Conflict::LocalSizes;
  }
  return Conflict::None;
}

// Small reads at rising offsets (the local headers, in the order of the archive's bytes) served
// from one read of kReadAhead bytes where they lie close together: one system call for a run of
// small entries rather than three for each. A read the window does not hold refills it from
// there, so the windows never overlap and all of them together read the archive at most once;
// every read still goes through the archive's source and its range checks. A window that cannot
// be read leaves the read to the archive itself, which meets the failure where it really is.
class ReadAheadSource : public Source {
public:
  static constexpr size_t kReadAhead = 64 * 1024;

  explicit ReadAheadSource(Source& base) : base_(base) { size_ = base.size(); }
  Result<size_t> readSome(uint64_t offset, void* buf, size_t n) override {
    if (offset >= size_) return size_t{0};
    if (n >= kReadAhead) return base_.readSome(offset, buf, n);
    if (offset < start_ || offset - start_ >= window_.size()) {
      window_.resize(static_cast<size_t>(std::min<uint64_t>(kReadAhead, size_ - offset)));
      auto got = base_.readSome(offset, window_.data(), window_.size());
      if (!got) {
        window_.clear();
        return base_.readSome(offset, buf, n);
      }
      window_.resize(*got);
      start_ = offset;
      if (*got == 0) return size_t{0};
    }
    const size_t at = static_cast<size_t>(offset - start_);
    n = std::min(n, window_.size() - at);
    std::memcpy(buf, window_.data() + at, n);
    return n;
  }

private:
  Source& base_;
  uint64_t start_ = 0;
  std::vector<unsigned char> window_;
};

// Every entry's bytes: its real local header (name and extra field as long as the local header
// says), its compressed data and its data descriptor when there is one (at least its shortest
// form; a descriptor that is missing is left to reading the entry, which names it). Entries
// whose bytes are shared are the mark of a zip bomb (one compressed stream counted many times);
// data that reaches into the central directory or the end records is read as one thing by
// this reader and as another by a reader that walks the local headers. No writer produces
// either. An entry whose local header cannot be read can never be read at all, so it takes part
// in nothing.
Status checkLayout(Source& archive, Directory& dir, uint64_t reservedFrom) {
  struct Span {
    uint64_t start, end;
    size_t entry;
  };
  std::vector<Span> spans;
  spans.reserve(dir.entries.size());
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  std::string localName;
  // In the order of the archive's bytes, whatever the central directory's order, so that the
  // read-ahead serves the headers of neighbouring entries from one read.
  std::vector<uint32_t> byOffset(dir.entries.size());
  for (size_t i = 0; i < byOffset.size(); ++i) byOffset[i] = static_cast<uint32_t>(i);
  std::sort(byOffset.begin(), byOffset.end(), [&](uint32_t a, uint32_t b) {
    const uint64_t x = dir.entries[a].localHeaderOffset, y = dir.entries[b].localHeaderOffset;
    return x != y ? x < y : a < b;
  });
  ReadAheadSource src(archive);
  for (const uint32_t i : byOffset) {
    Entry& e = dir.entries[i];
    auto local = readLocalHeader(src, dir.base, e, &localName);
    if (!local) continue;
    e.conflict = compareLocal(e, *local, localName);
    if (e.conflict == Conflict::None && e.isDirectory() &&
        (e.uncompressedSize > 0 || (e.method == kMethodStored && e.compressedSize > 0)))
      e.conflict = Conflict::DirectoryContent;
    const uint64_t tail =
        e.compressedSize > kMax - 16 ? kMax : e.compressedSize + descriptorLength(src, e, local->dataStart);
    const uint64_t end = local->dataStart > kMax - tail ? kMax : local->dataStart + tail;
    spans.push_back({dir.base + e.localHeaderOffset, end, i});
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i > 0 && spans[i].start < spans[i - 1].end)
      return zipError(ErrorKind::ZipFormat, "entries overlap (possible zip bomb)");
    if (spans[i].end > src.size())
      return zipError(ErrorKind::ZipTruncated, "data of " + text::quote(dir.entries[spans[i].entry].name) +
                                                   " runs past the end of the file");
    if (spans[i].end > reservedFrom)
      return zipError(ErrorKind::ZipFormat, "data of " + text::quote(dir.entries[spans[i].entry].name) +
                                                " overlaps the central directory or the end records");
  }
  return {};
}

} // namespace

Result<uint64_t> localDataStart(Source& src, uint64_t base, const Entry& e) {
  auto l = readLocalHeader(src, base, e, nullptr);
  if (!l) return fail(l.error());
  return l->dataStart;
}

Status readDirectory(Source& src, Directory dir) {
  auto end = findEndRecord(src);
  if (!end) return fail(end.error());
  const uint64_t cdStart = end->cdEnd - end->cdSize;
  // An archive with bytes in front of it (a self-extractor stub) has offsets relative to
  // its own start; the central directory's real position reveals by how much.
  if (end->cdOffset > cdStart)
    return zipError(ErrorKind::ZipFormat, "central directory offset is out of bounds");
  if (end->cdOffset != cdStart && !centralSignatureAt(src, end->cdOffset)) dir.base = cdStart - end->cdOffset;
  const uint64_t begin = dir.base + end->cdOffset;
  if (auto r = parseCentralDirectory(src, begin, begin + end->cdSize, end->entryCount, dir); !r)
    return fail(r.error());
  // The central directory, the ZIP64 end records and the end record: no entry's bytes belong
  // there.
  return checkLayout(src, dir, std::min(begin, end->cdEnd));
}

} // namespace zip
