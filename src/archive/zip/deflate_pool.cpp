#include "archive/zip/deflate_pool.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace zip {
namespace {

// Stored Deflate block (RFC 1951, 3.2.4): a 3-bit header (final flag, type 00) padded to the byte
// boundary, LEN and its one's complement NLEN, then LEN bytes as they are.
constexpr size_t kStoredMax = 0xFFFF;
constexpr unsigned char kStoredHeader = 0x00;
constexpr unsigned char kStoredHeaderFinal = 0x01;
constexpr size_t kStoredOverhead = 5; // header byte, LEN, NLEN

// Order-0 entropy above which Huffman coding alone would save under 1 % (7.92 of 8 bits), and
// input as random as that seldom has matches for LZ77 either. Cost: one pass over the block.
constexpr double kIncompressibleBitsPerByte = 7.92;

void appendStored(std::vector<unsigned char>& out, std::span<const unsigned char> data, bool last) {
  out.reserve(out.size() + data.size() + kStoredOverhead * (data.size() / kStoredMax + 1));
  size_t pos = 0;
  do {
    const size_t n = std::min(kStoredMax, data.size() - pos);
    const bool final = last && pos + n == data.size();
    out.push_back(final ? kStoredHeaderFinal : kStoredHeader);
    out.push_back(static_cast<unsigned char>(n));
    out.push_back(static_cast<unsigned char>(n >> 8));
    out.push_back(static_cast<unsigned char>(~n));
    out.push_back(static_cast<unsigned char>(~n >> 8));
    out.insert(out.end(), data.begin() + static_cast<ptrdiff_t>(pos),
               data.begin() + static_cast<ptrdiff_t>(pos + n));
    pos += n;
  } while (pos < data.size());
}

} // namespace

bool looksIncompressible(std::span<const unsigned char> data) {
  if (data.empty()) return false;
  size_t count[256] = {};
  for (unsigned char c : data) ++count[c];
  const double n = static_cast<double>(data.size());
  double bits = 0;
  for (size_t c : count) {
    if (c != 0) bits -= static_cast<double>(c) * std::log2(static_cast<double>(c) / n);
  }
  return bits / n > kIncompressibleBitsPerByte;
}

struct BlockCompressor::Stream {
  z_stream s{};
  bool ready = false;
  std::vector<unsigned char> scratch;
  ~Stream() {
    if (ready) deflateEnd(&s);
  }
};

BlockCompressor::BlockCompressor() : stream_(std::make_unique<Stream>()) {}
BlockCompressor::~BlockCompressor() = default;

Result<DeflatedBlock> BlockCompressor::compress(const BlockInput& in) {
  DeflatedBlock out;
  out.inputSize = in.data.size();
  out.crc = static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), in.data.data(), in.data.size()));
  out.last = in.last;
  if (looksIncompressible(in.data)) {
    appendStored(out.bytes, in.data, in.last);
    return out;
  }

  z_stream& s = stream_->s;
  if (!stream_->ready) {
    if (deflateInit2(&s, kDeflateLevel, Z_DEFLATED, kRawDeflateWindowBits, kDeflateMemLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      return fail("zip: cannot initialise the compressor");
    }
    stream_->ready = true;
  } else {
    deflateReset(&s);
  }
  // Every block starts from a fresh state primed with the input before it: its bytes then depend
  // on nothing but that input, whichever worker compresses it.
  if (!in.dictionary.empty() &&
      deflateSetDictionary(&s, in.dictionary.data(), static_cast<uInt>(in.dictionary.size())) != Z_OK) {
    return fail("deflate: cannot set the dictionary");
  }
  // A sync flush ends the block on a byte boundary (with an empty stored block) so the next
  // block's bytes can simply follow; the entry's final block ends the stream instead.
  const int flush = in.last ? Z_FINISH : Z_SYNC_FLUSH;
  s.next_in = const_cast<unsigned char*>(in.data.data());
  s.avail_in = static_cast<uInt>(in.data.size());
  // Output goes to the compressor's own scratch buffer, kept from block to block, and only the
  // bytes produced are copied out.
  std::vector<unsigned char>& scratch = stream_->scratch;
  scratch.resize(std::max<size_t>(scratch.size(), deflateBound(&s, static_cast<uLong>(in.data.size())) + 16));
  size_t produced = 0;
  for (;;) {
    s.next_out = scratch.data() + produced;
    s.avail_out = static_cast<uInt>(scratch.size() - produced);
    const int rc = ::deflate(&s, flush);
    produced = scratch.size() - s.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return fail("deflate: " + std::string(s.msg ? s.msg : "error"));
    if (!in.last && s.avail_in == 0 && s.avail_out != 0) break; // flushed, all input taken
    scratch.resize(scratch.size() * 2);
  }
  out.bytes.assign(scratch.begin(), scratch.begin() + static_cast<ptrdiff_t>(produced));
  return out;
}

} // namespace zip
