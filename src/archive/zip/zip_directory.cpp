#include "archive/zip/zip_directory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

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
  // Where the ZIP64 end record really is, less where the locator says it is: the length of the
  // bytes in front of the archive as the ZIP64 records see it (none without them).
  std::optional<uint64_t> zip64Base;
};

std::unexpected<Error> endRecordsDisagree(const char* field, uint64_t classic, uint64_t wide) {
  return zipError(ErrorKind::ZipFormat, std::string("the end record and the zip64 end record disagree (") +
                                            field + " " + std::to_string(classic) + " and " +
                                            std::to_string(wide) + ")");
}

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
  // takes it (zip, 7-Zip, bsdtar and Python's zipfile all search from the end). Its comment
  // must end where the file ends: an earlier record found instead, because this one's comment
  // runs past the end, would give a second reading of the same bytes, and bytes after the
  // comment are a place for another archive that some reader finds.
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
    const size_t recordEnd = found + kEndOfCentralDirSize + r.u16();
    if (recordEnd > tailLen)
      return zipError(ErrorKind::ZipFormat,
                      "the comment of the end of central directory record runs past the end of the file");
    if (recordEnd < tailLen)
      return zipError(ErrorKind::ZipFormat, std::to_string(tailLen - recordEnd) +
                                                " bytes follow the end of central directory record");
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
  const uint64_t classicHere = entriesHere, classicCount = rec.entryCount, classicSize = rec.cdSize,
                 classicOffset = rec.cdOffset;

  // A locator right before the end record brings in the ZIP64 record, which must end where the
  // locator begins. Bytes that merely look like a locator, with no ZIP64 record where it
  // points, are the tail of the last directory record when the end record needs no ZIP64
  // values.
  const bool needCount = rec.entryCount == kZip64Marker16 || entriesHere == kZip64Marker16;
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
      const uint64_t recordedPos = l.u64();
      uint32_t totalDisks = l.u32();
      // With bytes in front of the archive the recorded position is short by their length;
      // the record then sits right before the locator.
      unsigned char z[kZip64EndOfCentralDirSize];
      auto recordAt = [&](uint64_t pos) {
        if (pos > locPos || locPos - pos < kZip64EndOfCentralDirSize || !src.readExact(pos, z, sizeof z) ||
            le32(z) != kZip64EndOfCentralDirSig)
          return false;
        LeCursor r(z + 4, 8);
        const uint64_t recordSize = r.u64(); // what follows this field
        return recordSize >= kZip64EndOfCentralDirSize - 12 && recordSize == locPos - pos - 12;
      };
      uint64_t recPos = recordedPos;
      bool located = recDisk == 0 && totalDisks <= 1 && recordAt(recPos);
      if (!located && recDisk == 0 && totalDisks <= 1 && locPos >= kZip64EndOfCentralDirSize) {
        recPos = locPos - kZip64EndOfCentralDirSize;
        located = recPos > recordedPos && recordAt(recPos);
      }
      if (located) {
        LeCursor r(z, sizeof z);
        r.skip(4 + 8 + 2 + 2); // signature, record size, versions made by and needed
        diskNumber = r.u32();
        cdDisk = r.u32();
        const uint64_t here64 = r.u64(), count64 = r.u64(), size64 = r.u64(), offset64 = r.u64();
        // Every value the end record gives itself (not a marker) is one another reader may
        // take instead of the ZIP64 one: the two must be the same.
        if (here64 != count64) return endRecordsDisagree("entries on this disk", here64, count64);
        if (classicHere != kZip64Marker16 && classicHere != here64)
          return endRecordsDisagree("entries on this disk", classicHere, here64);
        if (classicCount != kZip64Marker16 && classicCount != count64)
          return endRecordsDisagree("entries", classicCount, count64);
        if (classicSize != kZip64Marker32 && classicSize != size64)
          return endRecordsDisagree("directory size", classicSize, size64);
        if (classicOffset != kZip64Marker32 && classicOffset != offset64)
          return endRecordsDisagree("directory offset", classicOffset, offset64);
        rec.entryCount = count64;
        rec.cdSize = size64;
        rec.cdOffset = offset64;
        rec.cdEnd = recPos;
        rec.zip64Base = recPos - recordedPos;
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
  if (!rec.zip64Base && entriesHere != rec.entryCount)
    return zipError(ErrorKind::ZipFormat, "end of central directory record is damaged (entry counts " +
                                              std::to_string(entriesHere) + " and " +
                                              std::to_string(rec.entryCount) + ")");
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

// An extra block is fields back to back, each a 4-byte header (id, size) and exactly `size`
// bytes, up to the block's very end. Where a field runs past the end, or bytes too few for a
// header are left over, readers part ways: Python's zipfile refuses the archive, bsdtar extracts
// nothing, and a reader that steps over what it cannot read may find a Unicode Path or ZIP64
// field inside or after the broken one that this reader never sees. `record` says which record
// the block belongs to.
Status checkExtraBlock(LeCursor extra, std::string_view name, const char* record) {
  while (extra.left() >= 4) {
    const uint16_t id = extra.u16();
    const uint16_t size = extra.u16();
    if (size > extra.left()) {
      char idText[8];
      std::snprintf(idText, sizeof idText, "0x%04x", static_cast<unsigned>(id));
      return zipError(ErrorKind::ZipFormat, std::string("the extra field ") + idText + " of " +
                                                text::quote(name) + " in the " + record + " runs " +
                                                std::to_string(size - extra.left()) +
                                                " bytes past the end of the extra block");
    }
    extra.skip(size);
  }
  if (extra.left() > 0)
    return zipError(ErrorKind::ZipFormat, "the extra block of " + text::quote(name) + " in the " + record +
                                              " ends in " + std::to_string(extra.left()) +
                                              " bytes that are no whole field");
  return {};
}

// Calls visit(id, field) for each field of an extra block in order, until visit returns false.
// The block has passed checkExtraBlock; a field that would run past it still ends the walk.
template <class Visit> void forEachExtraField(LeCursor extra, Visit visit) {
  while (extra.left() >= 4) {
    const uint16_t id = extra.u16();
    const uint16_t size = extra.u16();
    if (size > extra.left()) return;
    if (!visit(id, extra.sub(size))) return;
  }
}

// Reads the values the ZIP64 extra field holds for the fields that carry the marker.
Status applyZip64Extra(LeCursor extra, Entry& e, bool needUsize, bool needCsize, bool needOffset) {
  if (!needUsize && !needCsize && !needOffset) return {};
  std::optional<bool> whole; // unset: no ZIP64 field
  forEachExtraField(extra, [&](uint16_t id, LeCursor field) {
    if (id != kExtraZip64) return true;
    // Only the fields that carry the marker are present, in this order.
    if (needUsize) e.uncompressedSize = field.u64();
    if (needCsize) e.compressedSize = field.u64();
    if (needOffset) e.localHeaderOffset = field.u64();
    whole = !field.isShort();
    return false;
  });
  if (!whole)
    return zipError(ErrorKind::ZipFormat, "zip64 extra field of " + text::quote(e.name) + " is missing");
  if (!*whole)
    return zipError(ErrorKind::ZipFormat, "zip64 extra field of " + text::quote(e.name) + " is too short");
  return {};
}

// An Info-ZIP Unicode Path field (in the local header or the central record) is the name that
// unzip, 7-Zip and bsdtar extract the entry under, in place of the name field and without a
// word: it must say exactly what the name field says, or the entry is another file to them.
// The Unicode Comment field (0x6375) only replaces an entry comment, which no reader of this
// system uses and no reader extracts, so it is left alone.
Status checkUnicodePath(LeCursor extra, std::string_view name) {
  bool another = false;
  forEachExtraField(extra, [&](uint16_t id, LeCursor field) {
    if (id != kExtraUnicodePath) return true;
    // Version (1 byte), CRC-32 of the name field, then the name.
    const size_t size = field.left();
    another = size < 5 || std::string_view(reinterpret_cast<const char*>(field.data()) + 5, size - 5) != name;
    return !another;
  });
  if (another)
    return zipError(ErrorKind::ZipFormat,
                    "the Unicode Path extra field of " + text::quote(name) + " names another file");
  return {};
}

Status parseCentralDirectory(Source& src, uint64_t begin, uint64_t end, uint64_t count, Directory& dir) {
  if (end > src.size())
    return zipError(ErrorKind::ZipTruncated, "central directory runs past the end of the file");
  RegionCursor cur(src, begin, end);
  // The count is bounded by kMaxEntries and by the directory's real size (findEndRecord), the
  // names by the directory's size and kMaxNamesTotalBytes, so both are allocated once.
  std::vector<Entry>& out = dir.entries;
  out.reserve(static_cast<size_t>(count));
  dir.names.reserve(
      static_cast<size_t>(std::min<uint64_t>(end - begin - count * kCentralHeaderSize, kMaxNamesTotalBytes)));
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
    if (nameLen > kMaxNamesTotalBytes - dir.names.size())
      return zipError(ErrorKind::ZipTooLarge, "the names of the archive's entries take more than " +
                                                  std::to_string(kMaxNamesTotalBytes >> 20) +
                                                  " MiB together");
    nameAt.push_back(static_cast<uint32_t>(dir.names.size()));
    dir.names.append(reinterpret_cast<const char*>(*var), nameLen);
    e.name = std::string_view(reinterpret_cast<const char*>(*var), nameLen); // until the arena is final
    if (auto r = checkExtraBlock(LeCursor(*var + nameLen, extraLen), e.name, "central directory"); !r)
      return r;
    if (auto r = applyZip64Extra(LeCursor(*var + nameLen, extraLen), e, e.uncompressedSize == kZip64Marker32,
                                 e.compressedSize == kZip64Marker32, e.localHeaderOffset == kZip64Marker32);
        !r)
      return r;
    if (auto r = checkUnicodePath(LeCursor(*var + nameLen, extraLen), e.name); !r) return r;
    out.push_back(e);
  }
  // The declared count fills the declared size exactly: records beyond the count are read by
  // readers that walk the directory to its end.
  if (cur.left() > 0)
    return zipError(ErrorKind::ZipFormat, "central directory holds " + std::to_string(cur.left()) +
                                              " bytes after the " + std::to_string(count) +
                                              " entries it declares");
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
  // Why the extra block does not tile, left for the layout check to report once it knows the
  // entry's bytes do not overlap another's (which says more about such an archive).
  std::optional<Error> extraBroken;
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
  if (auto x =
          checkExtraBlock(LeCursor(reinterpret_cast<const unsigned char*>(var.data()) + nameLen, extraLen),
                          e.name, "local header");
      !x) {
    l.extraBroken = x.error();
    return l;
  }
  if (auto u = checkUnicodePath(
          LeCursor(reinterpret_cast<const unsigned char*>(var.data()) + nameLen, extraLen), *nameOut);
      !u)
    return fail(u.error());
  if (l.compressedSize == kZip64Marker32 || l.uncompressedSize == kZip64Marker32) {
    // In a local header the ZIP64 field holds both sizes, uncompressed first.
    LeCursor extra(reinterpret_cast<const unsigned char*>(var.data()) + nameLen, extraLen);
    l.sizesKnown = false;
    forEachExtraField(extra, [&](uint16_t id, LeCursor field) {
      if (id != kExtraZip64 || field.left() < 16) return true;
      l.uncompressedSize = field.u64();
      l.compressedSize = field.u64();
      l.sizesKnown = true;
      return false;
    });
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

std::unexpected<Error> strayBytes(uint64_t from, uint64_t to) {
  return zipError(ErrorKind::ZipFormat, std::to_string(to - from) + " bytes at offset " +
                                            std::to_string(from) + " belong to no entry");
}

// Where in [from, to) the first signature that `wanted` takes begins, read once in chunks;
// nullopt for none.
template <class Wanted>
Result<std::optional<uint64_t>> findSignature(Source& src, uint64_t from, uint64_t to, Wanted wanted) {
  std::vector<unsigned char> buf;
  uint64_t at = from;
  while (to - at > 3) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, to - at));
    buf.resize(n);
    if (auto r = src.readExact(at, buf.data(), n); !r) return fail(r.error());
    // Every signature begins with 'P': memchr leaps from one to the next.
    const unsigned char* const begin = buf.data();
    const unsigned char* const last = begin + n - 3; // past the last place a signature can begin
    for (const unsigned char* p = begin; p < last; ++p) {
      p = static_cast<const unsigned char*>(std::memchr(p, 'P', static_cast<size_t>(last - p)));
      if (!p) break;
      if (wanted(le32(p))) return std::optional<uint64_t>(at + static_cast<uint64_t>(p - begin));
    }
    if (n == to - at) break;
    at += n - 3; // a signature across two chunks is found in the second
  }
  return std::optional<uint64_t>();
}

// Bytes in front of the first entry (a self-extractor's program) are skipped by every reader
// that goes by the central directory; one that walks the file from its start, or searches it
// for records, takes a local or central record found there for an entry.
Status checkLeadingBytes(Source& src, uint64_t length) {
  auto found = findSignature(src, 0, length,
                             [](uint32_t sig) { return sig == kLocalHeaderSig || sig == kCentralHeaderSig; });
  if (!found) return fail(found.error());
  if (*found)
    return zipError(ErrorKind::ZipFormat,
                    "the " + std::to_string(length) +
                        " bytes in front of the first entry hold a ZIP record at offset " +
                        std::to_string(**found));
  return {};
}

// Stored data has no end of its own, so where its sizes follow it in a data descriptor a reader
// that streams the archive (one that reads the local headers alone) takes the first descriptor
// signature in the data for the end of the entry: the entry is cut there and the rest of its
// bytes read as further records. A descriptor without its signature gives such a reader no end
// to find at all. Data followed by a signed descriptor and holding no signature of its own ends
// in one place for every reader.
Status checkStoredWithDescriptor(Source& src, const Entry& e, uint64_t dataStart, bool signedDescriptor) {
  if (!signedDescriptor)
    return zipError(ErrorKind::ZipUnsupported,
                    "stored entry " + text::quote(e.name) +
                        " has its sizes in a data descriptor without the descriptor's signature, so a "
                        "reader that streams the archive cannot find where it ends");
  auto found = findSignature(src, dataStart, dataStart + e.compressedSize,
                             [](uint32_t sig) { return sig == kDataDescriptorSig; });
  if (!found) return fail(found.error());
  if (*found)
    return zipError(ErrorKind::ZipUnsupported, "stored entry " + text::quote(e.name) +
                                                   " has its sizes in a data descriptor, and its data "
                                                   "holds a data descriptor signature at byte " +
                                                   std::to_string(**found - dataStart) +
                                                   ", where a reader that streams the archive would end it");
  return {};
}

// The bytes every other reader can reach through the local headers, read once in their order.
// An entry's bytes are its local header, its data and its data descriptor; the entries must lie
// back to back from the first one to the central directory, so that a reader walking the local
// headers (a streaming one, or one that repairs) meets exactly the entries the directory lists
// and nothing else: no gap where another local record may hide, no two entries sharing bytes
// (the mark of a zip bomb, one compressed stream counted many times), no data reaching into
// the directory. Each header is read only once the one before it is known to end where it
// begins, so overlapping entries are refused before any header is read a second time.
Status checkLayout(Source& archive, Directory& dir, uint64_t cdStart) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  std::vector<uint32_t> byOffset(dir.entries.size());
  for (size_t i = 0; i < byOffset.size(); ++i) byOffset[i] = static_cast<uint32_t>(i);
  std::sort(byOffset.begin(), byOffset.end(), [&](uint32_t a, uint32_t b) {
    const uint64_t x = dir.entries[a].localHeaderOffset, y = dir.entries[b].localHeaderOffset;
    return x != y ? x < y : a < b;
  });
  auto startOf = [&](const Entry& e) {
    return e.localHeaderOffset > kMax - dir.base ? kMax : dir.base + e.localHeaderOffset;
  };
  const uint64_t first = byOffset.empty() ? cdStart : startOf(dir.entries[byOffset[0]]);
  if (first > cdStart)
    return zipError(ErrorKind::ZipFormat,
                    "local header of " + text::quote(dir.entries[byOffset[0]].name) + " is out of bounds");
  if (auto r = checkLeadingBytes(archive, first); !r) return r;

  ReadAheadSource src(archive);
  std::string localName;
  uint64_t pos = first;
  for (size_t k = 0; k < byOffset.size(); ++k) {
    Entry& e = dir.entries[byOffset[k]];
    const uint64_t start = startOf(e);
    if (start < pos) return zipError(ErrorKind::ZipFormat, "entries overlap (possible zip bomb)");
    if (start > pos) return strayBytes(pos, start);
    auto local = readLocalHeader(src, dir.base, e, &localName);
    if (!local) return fail(local.error());
    e.conflict = compareLocal(e, *local, localName);
    if (e.conflict == Conflict::None && e.isDirectory() &&
        (e.uncompressedSize > 0 || (e.method == kMethodStored && e.compressedSize > 0)))
      e.conflict = Conflict::DirectoryContent;
    const uint64_t dataEnd =
        e.compressedSize > kMax - local->dataStart ? kMax : local->dataStart + e.compressedSize;
    if (dataEnd > src.size())
      return zipError(ErrorKind::ZipTruncated,
                      "data of " + text::quote(e.name) + " runs past the end of the file");
    if (dataEnd > cdStart)
      return zipError(ErrorKind::ZipFormat, "data of " + text::quote(e.name) +
                                                " overlaps the central directory or the end records");
    const uint64_t next =
        k + 1 < byOffset.size() ? std::min(startOf(dir.entries[byOffset[k + 1]]), cdStart) : cdStart;
    if (next < dataEnd) return zipError(ErrorKind::ZipFormat, "entries overlap (possible zip bomb)");
    if (local->extraBroken) return fail(*local->extraBroken);
    // What lies between the data and the next record is the data descriptor, whose length says
    // its form: 12 or 20 bytes without its signature, 16 or 24 with it (32- or 64-bit sizes).
    // None at all is left to reading the entry, which names the descriptor missing.
    const uint64_t gap = next - dataEnd;
    if (gap == 0) {
      pos = next;
      continue;
    }
    if (!(e.flags & kFlagDataDescriptor) || (gap != 12 && gap != 16 && gap != 20 && gap != 24))
      return strayBytes(dataEnd + ((e.flags & kFlagDataDescriptor) ? std::min<uint64_t>(gap, 24) : 0), next);
    if (gap == 16 || gap == 24) {
      unsigned char sig[4];
      if (auto r = src.readExact(dataEnd, sig, sizeof sig); !r) return fail(r.error());
      if (le32(sig) != kDataDescriptorSig) return strayBytes(dataEnd, next);
    }
    e.descriptorSize = static_cast<uint8_t>(gap);
    if (e.method == kMethodStored)
      if (auto r = checkStoredWithDescriptor(src, e, local->dataStart, gap == 16 || gap == 24); !r) return r;
    pos = next;
  }
  if (pos < cdStart) return strayBytes(pos, cdStart);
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
  // The central directory stands right before the end records. An archive with bytes in front
  // of it (a self-extractor stub) has offsets relative to its own start; the directory's real
  // position reveals by how much.
  const uint64_t cdStart = end->cdEnd - end->cdSize;
  if (end->cdOffset > cdStart)
    return zipError(ErrorKind::ZipFormat, "central directory offset is out of bounds");
  dir.base = cdStart - end->cdOffset;
  if (end->zip64Base && *end->zip64Base != dir.base)
    return zipError(ErrorKind::ZipFormat, "the zip64 end of central directory locator points elsewhere than "
                                          "the end records say the archive starts");
  if (auto r = parseCentralDirectory(src, cdStart, end->cdEnd, end->entryCount, dir); !r)
    return fail(r.error());
  return checkLayout(src, dir, cdStart);
}

} // namespace zip
