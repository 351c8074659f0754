#include "archive/zip/zip_reader.h"

#include "archive/zip/zip_directory.h"
#include "archive/zip/zip_format.h"
#include "archive/zip/zip_source.h"
#include "text/text.h"

namespace zip {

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
  auto dir = readDirectory(*src);
  if (!dir) return fail(dir.error());
  std::unique_ptr<Reader> r(new Reader(std::move(src)));
  r->base_ = dir->base;
  r->entries_ = std::move(dir->entries);
  for (const Entry &e : r->entries_)
    r->index_.insert_or_assign(std::string_view(e.name), &e);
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
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : it->second;
}

Result<std::unique_ptr<EntryStream>> Reader::openEntry(const Entry &e) {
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
