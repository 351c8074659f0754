#include "archive/zip/zip_reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "archive/zip/zip_directory.h"
#include "archive/zip/zip_format.h"
#include "archive/zip/zip_source.h"
#include "text/text.h"

namespace zip {
namespace {

// Entries whose local header, data and descriptor fit in this many bytes are read with one read.
constexpr uint64_t kWholeEntryRead = 64 * 1024;
// Beyond the central directory's name and extra field and the entry's data: the local header,
// room for a local extra field a little longer than the central one, and the longest descriptor.
constexpr uint64_t kWholeEntrySlack = 30 + 64 + 24;

// The bytes of one range of the archive, read once, in front of the archive itself: reads inside
// the range are served from memory, others go to the archive itself. Every range check of the
// archive's source still applies, since the range was read through it. The bytes are its own, or
// a ReadState's (which outlives the stream it serves).
class WindowSource : public Source {
public:
  WindowSource(Source& base, uint64_t start, std::vector<unsigned char> bytes)
      : base_(base), start_(start), own_(std::move(bytes)), bytes_(own_.data()), n_(own_.size()) {
    size_ = base.size();
  }
  WindowSource(Source& base, uint64_t start, const std::vector<unsigned char>* borrowed)
      : base_(base), start_(start), bytes_(borrowed->data()), n_(borrowed->size()) {
    size_ = base.size();
  }
  Result<size_t> readSome(uint64_t offset, void* buf, size_t n) override {
    if (offset < start_ || offset - start_ >= n_) return base_.readSome(offset, buf, n);
    const size_t at = static_cast<size_t>(offset - start_);
    n = std::min(n, n_ - at);
    std::memcpy(buf, bytes_ + at, n);
    return n;
  }

private:
  Source& base_;
  const uint64_t start_;
  const std::vector<unsigned char> own_;
  const unsigned char* const bytes_;
  const size_t n_;
};

// The bytes a small entry needs read at once: its local header, data and descriptor; 0 for an
// entry that is not small.
uint64_t wholeEntryBytes(const Entry& e) {
  const uint64_t want = e.compressedSize + e.name.size() + kWholeEntrySlack;
  if (e.compressedSize > kWholeEntryRead || want > kWholeEntryRead) return 0;
  return want;
}

// A small entry read with one positional read, so that opening and reading it costs one system
// call instead of three (header, data, descriptor); nullptr when it is not small or the read
// fails (the stream then reads piece by piece and meets the failure in its place). An entry whose
// bytes a ReadState holds is served from them without a read.
std::unique_ptr<Source> wholeEntry(Source& src, uint64_t base, const Entry& e, const ReadState* state) {
  const uint64_t want = wholeEntryBytes(e);
  if (want == 0) return nullptr;
  if (e.localHeaderOffset > src.size() || base > src.size() - e.localHeaderOffset) return nullptr;
  const uint64_t start = base + e.localHeaderOffset;
  if (state && start >= state->aheadStart() && start - state->aheadStart() < state->ahead().size())
    return std::make_unique<WindowSource>(src, state->aheadStart(), &state->ahead());
  std::vector<unsigned char> bytes(static_cast<size_t>(std::min(want, src.size() - start)));
  auto got = src.readSome(start, bytes.data(), bytes.size());
  if (!got || *got == 0) return nullptr;
  bytes.resize(*got);
  return std::make_unique<WindowSource>(src, start, std::move(bytes));
}

} // namespace

const char* conflictText(Conflict c) {
  switch (c) {
  case Conflict::None: return "no conflict";
  case Conflict::DuplicateName: return "another entry has the same name";
  case Conflict::LocalName: return "the local header names another file";
  case Conflict::LocalFlags: return "the local header's flags differ from the central directory";
  case Conflict::LocalMethod:
    return "the local header's compression method differs from the central directory";
  case Conflict::LocalCrc: return "the local header's CRC-32 differs from the central directory";
  case Conflict::LocalSizes: return "the local header's sizes differ from the central directory";
  case Conflict::DirectoryContent: return "a directory entry holds data";
  }
  return "conflict";
}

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

Reader::Reader(std::unique_ptr<Source> src) : src_(std::move(src)) {}
Reader::~Reader() = default;

Result<std::unique_ptr<Reader>> Reader::load(std::unique_ptr<Source> src) {
  std::unique_ptr<Reader> r(new Reader(std::move(src)));
  if (auto read = readDirectory(*r->src_, Directory{r->base_, r->names_, r->entries_}); !read)
    return fail(read.error());
  // Sorted by name, and by position among equal names, so the last of them is found.
  auto& entries = r->entries_;
  r->index_.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) r->index_[i] = static_cast<uint32_t>(i);
  std::sort(r->index_.begin(), r->index_.end(), [&](uint32_t a, uint32_t b) {
    const int c = entries[a].name.compare(entries[b].name);
    return c != 0 ? c < 0 : a < b;
  });
  for (size_t k = 1; k < r->index_.size(); ++k) {
    Entry &prev = entries[r->index_[k - 1]], &cur = entries[r->index_[k]];
    if (prev.name == cur.name) prev.conflict = cur.conflict = Conflict::DuplicateName;
  }
  for (const Entry& e : entries) r->conflicts_ += e.conflict != Conflict::None;
  return r;
}

Result<std::unique_ptr<Reader>> Reader::open(const std::string& path, platform::ReadOnlyFileSystem& fs) {
  auto f = fs.openRead(path);
  if (!f) return fail(f.error());
  auto size = f->size();
  if (!size) return fail(size.error());
  return load(std::make_unique<FileSource>(std::move(*f), *size));
}

Result<std::unique_ptr<Reader>> Reader::openMemory(std::string_view bytes) {
  return load(std::make_unique<MemorySource>(bytes));
}

const Entry* Reader::find(std::string_view name) const {
  // The first position past every entry of this name; the one before it, if it bears the name,
  // is the last of them.
  auto it = std::upper_bound(index_.begin(), index_.end(), name,
                             [&](std::string_view n, uint32_t i) { return n < entries_[i].name; });
  if (it == index_.begin() || entries_[*(it - 1)].name != name) return nullptr;
  return &entries_[*(it - 1)];
}

Result<std::unique_ptr<EntryStream>> Reader::openEntry(const Entry& e) {
  return open(e, nullptr);
}

Result<std::unique_ptr<EntryStream>> Reader::openEntry(const Entry& e, ReadState& state) {
  return open(e, &state);
}

void Reader::readAhead(const std::vector<const Entry*>& run, ReadState& state) {
  state.ahead_.clear();
  const uint64_t size = src_->size();
  uint64_t start = 0, end = 0, last = 0;
  size_t covered = 0;
  for (const Entry* e : run) {
    const uint64_t want = wholeEntryBytes(*e);
    if (want == 0 || e->localHeaderOffset > size || base_ > size - e->localHeaderOffset) break;
    const uint64_t at = base_ + e->localHeaderOffset;
    if (covered == 0) {
      start = at;
    } else if (at < last || at - start > kReadAheadBytes - want) {
      break;
    }
    last = at;
    end = std::max(end, std::min(size, at + want));
    ++covered;
  }
  if (covered < 2) return;
  state.ahead_.resize(static_cast<size_t>(end - start));
  auto got = src_->readSome(start, state.ahead_.data(), state.ahead_.size());
  if (!got) {
    state.ahead_.clear();
    return;
  }
  state.ahead_.resize(*got);
  state.aheadStart_ = start;
}

Result<std::unique_ptr<EntryStream>> Reader::open(const Entry& e, ReadState* state) {
  if (e.conflict != Conflict::None)
    return zipError(ErrorKind::ZipFormat, text::quote(e.name) + ": " + conflictText(e.conflict));
  if (e.flags & 1u) return zipError(ErrorKind::ZipUnsupported, text::quote(e.name) + " is encrypted");
  if (e.method != kMethodStored && e.method != kMethodDeflate)
    return zipError(ErrorKind::ZipUnsupported,
                    text::quote(e.name) + " uses unsupported compression method " + std::to_string(e.method));
  std::unique_ptr<Source> window = wholeEntry(*src_, base_, e, state);
  Source& src = window ? *window : *src_;
  auto dataStart = localDataStart(src, base_, e);
  if (!dataStart) return fail(dataStart.error());
  if (e.compressedSize > src_->size() - *dataStart)
    return zipError(ErrorKind::ZipTruncated,
                    "data of " + text::quote(e.name) + " runs past the end of the file");
  if (e.method == kMethodStored && e.compressedSize != e.uncompressedSize)
    return zipError(ErrorKind::ZipFormat, "stored entry " + text::quote(e.name) + " has differing sizes");
  std::unique_ptr<EntryStream> s(new EntryStream(*src_, e, *dataStart, std::move(window), state));
  if (auto r = s->init(); !r) return fail(r.error());
  return s;
}

} // namespace zip
