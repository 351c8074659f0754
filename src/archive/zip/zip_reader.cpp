#include "archive/zip/zip_reader.h"

#include <algorithm>

#include "archive/zip/zip_directory.h"
#include "archive/zip/zip_format.h"
#include "archive/zip/zip_source.h"
#include "text/text.h"

namespace zip {

const char *conflictText(Conflict c) {
  switch (c) {
  case Conflict::None: return "no conflict";
  case Conflict::DuplicateName: return "another entry has the same name";
  case Conflict::LocalName: return "the local header names another file";
  case Conflict::LocalFlags: return "the local header's flags differ from the central directory";
  case Conflict::LocalMethod: return "the local header's compression method differs from the central directory";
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
  case kCreatorVfat:
    return (externalAttrs & kMsDosDirectoryAttr) != 0;
  case kCreatorUnix:
  case kCreatorOsx:
    return ((externalAttrs >> 16) & kUnixTypeMask) == kUnixTypeDirectory;
  default:
    return false;
  }
}

Reader::Reader(std::unique_ptr<Source> src) : src_(std::move(src)) {}
Reader::~Reader() = default;

Result<std::unique_ptr<Reader>> Reader::load(std::unique_ptr<Source> src) {
  std::unique_ptr<Reader> r(new Reader(std::move(src)));
  if (auto read = readDirectory(*r->src_, Directory{r->base_, r->names_, r->entries_}); !read) return fail(read.error());
  // Sorted by name, and by position among equal names, so the last of them is found.
  auto &entries = r->entries_;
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
  for (const Entry &e : entries) r->conflicts_ += e.conflict != Conflict::None;
  return r;
}

Result<std::unique_ptr<Reader>> Reader::open(const std::string &path, platform::ReadOnlyFileSystem &fs) {
  auto f = fs.openRead(path);
  if (!f) return fail(f.error());
  auto size = f->size();
  if (!size) return fail(size.error());
  return load(std::make_unique<FileSource>(std::move(*f), *size));
}

Result<std::unique_ptr<Reader>> Reader::openMemory(std::string_view bytes) {
  return load(std::make_unique<MemorySource>(bytes));
}

const Entry *Reader::find(std::string_view name) const {
  // The first position past every entry of this name; the one before it, if it bears the name,
  // is the last of them.
  auto it = std::upper_bound(index_.begin(), index_.end(), name,
                             [&](std::string_view n, uint32_t i) { return n < entries_[i].name; });
  if (it == index_.begin() || entries_[*(it - 1)].name != name) return nullptr;
  return &entries_[*(it - 1)];
}

Result<std::unique_ptr<EntryStream>> Reader::openEntry(const Entry &e) {
  if (e.conflict != Conflict::None) return zipError(ErrorKind::ZipFormat, text::quote(e.name) + ": " + conflictText(e.conflict));
  if (e.flags & 1u) return zipError(ErrorKind::ZipUnsupported, text::quote(e.name) + " is encrypted");
  if (e.method != kMethodStored && e.method != kMethodDeflate)
    return zipError(ErrorKind::ZipUnsupported, text::quote(e.name) + " uses unsupported compression method " + std::to_string(e.method));
  auto dataStart = localDataStart(*src_, base_, e);
  if (!dataStart) return fail(dataStart.error());
  if (e.compressedSize > src_->size() - *dataStart)
    return zipError(ErrorKind::ZipTruncated, "data of " + text::quote(e.name) + " runs past the end of the file");
  if (e.method == kMethodStored && e.compressedSize != e.uncompressedSize)
    return zipError(ErrorKind::ZipFormat, "stored entry " + text::quote(e.name) + " has differing sizes");
  std::unique_ptr<EntryStream> s(new EntryStream(*src_, e, *dataStart));
  if (auto r = s->init(); !r) return fail(r.error());
  return s;
}

} // namespace zip
