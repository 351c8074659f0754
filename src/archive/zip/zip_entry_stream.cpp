#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "archive/zip/zip_format.h"
#include "archive/zip/zip_reader.h"
#include "archive/zip/zip_source.h"

namespace zip {
namespace {

std::string checksumText(const char* what, uint32_t got, uint32_t recorded) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s (CRC-32 %08x, recorded %08x)", what, static_cast<unsigned>(got),
                static_cast<unsigned>(recorded));
  return buf;
}

} // namespace

ReadState::~ReadState() {
  if (zInit_) inflateEnd(&z_);
}

EntryStream::EntryStream(Source& src, const Entry& e, uint64_t dataStart, std::unique_ptr<Source> window,
                         ReadState* state)
    : window_(std::move(window)), src_(window_ ? *window_ : src), method_(e.method), recordedCrc_(e.crc32),
      hasDescriptor_((e.flags & kFlagDataDescriptor) != 0), descriptorSize_(e.descriptorSize),
      usize_(e.uncompressedSize), csize_(e.compressedSize), dataEnd_(dataStart + e.compressedSize),
      pos_(dataStart) {
  if (state) {
    state_ = state;
    z_ = &state->z_;
    in_ = &state->in_;
  }
}
EntryStream::~EntryStream() {
  if (zInit_) inflateEnd(&ownZ_);
}

Status EntryStream::init() {
  if (method_ != kMethodDeflate) return {};
  if (!state_) {
    std::memset(&ownZ_, 0, sizeof ownZ_);
    if (inflateInit2(&ownZ_, kRawDeflateWindowBits) != Z_OK)
      return zipError(ErrorKind::Other, "cannot initialise inflate");
    zInit_ = true;
  } else if (!state_->zInit_) {
    std::memset(&state_->z_, 0, sizeof state_->z_);
    if (inflateInit2(&state_->z_, kRawDeflateWindowBits) != Z_OK)
      return zipError(ErrorKind::Other, "cannot initialise inflate");
    state_->zInit_ = true;
  } else if (inflateReset(&state_->z_) != Z_OK) { // a fresh stream, the window's memory kept
    return zipError(ErrorKind::Other, "cannot initialise inflate");
  }
  // A stream left half read (a failure, a stop) leaves input behind: none of it is this entry's.
  z_->next_in = nullptr;
  z_->avail_in = 0;
  // A borrowed buffer only grows: reads take no more than the entry's data from it anyway.
  const size_t need = static_cast<size_t>(std::min<uint64_t>(kChunk, dataEnd_ - pos_));
  if (!state_ || in_->size() < need) in_->resize(need);
  return {};
}

Result<size_t> EntryStream::read(void* buf, size_t n) {
  if (error_) return fail(*error_);
  if (done_ || n == 0) return size_t{0};
  auto r = method_ == kMethodStored ? readStored(buf, n) : readDeflate(buf, n);
  if (!r) error_ = r.error();
  return r;
}

Result<size_t> EntryStream::readStored(void* buf, size_t n) {
  const uint64_t remaining = usize_ - produced_;
  if (remaining == 0) return finish();
  size_t want = static_cast<size_t>(std::min<uint64_t>(n, remaining));
  auto got = src_.readSome(pos_, buf, want);
  if (!got) return fail(got.error());
  if (*got == 0) return zipError(ErrorKind::ZipTruncated, "unexpected end of file in entry data");
  pos_ += *got;
  account(buf, *got);
  return *got;
}

Result<size_t> EntryStream::readDeflate(void* buf, size_t n) {
  for (;;) {
    const uint64_t remaining = usize_ - produced_;
    // With the recorded size reached, one more byte of output proves the entry too long.
    unsigned char probe;
    auto* out = remaining == 0 ? &probe : static_cast<unsigned char*>(buf);
    size_t room = remaining == 0 ? 1 : static_cast<size_t>(std::min<uint64_t>({n, remaining, UINT_MAX}));
    if (z_->avail_in == 0 && pos_ < dataEnd_) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(in_->size(), dataEnd_ - pos_));
      auto got = src_.readSome(pos_, in_->data(), want);
      if (!got) return fail(got.error());
      if (*got == 0) return zipError(ErrorKind::ZipTruncated, "unexpected end of file in entry data");
      pos_ += *got;
      z_->next_in = in_->data();
      z_->avail_in = static_cast<uInt>(*got);
    }
    z_->next_out = out;
    z_->avail_out = static_cast<uInt>(room);
    int rc = inflate(z_, Z_NO_FLUSH);
    size_t made = room - z_->avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      return zipError(ErrorKind::ZipFormat,
                      std::string("invalid compressed data: ") + (z_->msg ? z_->msg : "inflate failed"));
    if (made > 0 && remaining == 0)
      return zipError(ErrorKind::ZipChecksum, "entry data is longer than its recorded size");
    // Bytes after the stream's last block are read by some readers as more of the file and
    // make others fail: the stream must end where the entry's compressed data ends.
    if (rc == Z_STREAM_END && (z_->avail_in > 0 || pos_ < dataEnd_))
      return zipError(ErrorKind::ZipFormat, "compressed data continues after the end of the Deflate stream");
    if (made > 0) {
      account(out, made);
      if (rc == Z_STREAM_END) streamEnded_ = true;
      return made;
    }
    if (rc == Z_STREAM_END || streamEnded_) return finish();
    if (z_->avail_in == 0 && pos_ >= dataEnd_)
      return zipError(ErrorKind::ZipTruncated, "compressed data ends unexpectedly");
  }
}

void EntryStream::account(const void* p, size_t n) {
  if (!crcFrom_) crc_ = static_cast<uint32_t>(crc32_z(crc_, static_cast<const Bytef*>(p), n));
  produced_ += n;
}

Result<size_t> EntryStream::finish() {
  if (produced_ != usize_)
    return zipError(ErrorKind::ZipChecksum, "entry data is shorter than its recorded size (" +
                                                std::to_string(produced_) + " of " + std::to_string(usize_) +
                                                " bytes)");
  if (crcFrom_) crc_ = crcFrom_();
  // A CRC-32 recorded as 0 without a descriptor may mean "not computed"; with one it is a real value.
  if ((recordedCrc_ != 0 || hasDescriptor_) && crc_ != recordedCrc_)
    return zipError(ErrorKind::ZipChecksum, checksumText("checksum error", crc_, recordedCrc_));
  if (hasDescriptor_) {
    // Its form is known from where the next record begins (see the layout check): the
    // signature or not, then the CRC-32 and both sizes in 4 bytes each, or 8.
    if (descriptorSize_ == 0) return zipError(ErrorKind::ZipFormat, "data descriptor is missing");
    unsigned char d[24];
    if (auto r = src_.readExact(dataEnd_, d, descriptorSize_); !r) return fail(r.error());
    const bool signed_ = descriptorSize_ == 16 || descriptorSize_ == 24;
    const bool wide = descriptorSize_ >= 20;
    LeCursor r(d + (signed_ ? 4 : 0), descriptorSize_ - (signed_ ? 4 : 0));
    if (r.u32() != recordedCrc_)
      return zipError(ErrorKind::ZipChecksum, "data descriptor CRC-32 differs from the central directory");
    // A reader that streams the archive takes the sizes from here: they must be the recorded ones.
    const uint64_t c = wide ? r.u64() : r.u32();
    const uint64_t u = wide ? r.u64() : r.u32();
    if (c != csize_ || u != usize_)
      return zipError(ErrorKind::ZipFormat, "data descriptor sizes differ from the central directory");
  }
  done_ = true;
  return size_t{0};
}

} // namespace zip
