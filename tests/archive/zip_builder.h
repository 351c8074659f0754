// Builds ZIP archives byte by byte for the cases no archiving tool produces: duplicate names,
// lying sizes and checksums, directory entries by attributes, hostile offsets. Independent of
// the code under test: it uses zlib directly and writes every record itself.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ziptest {

struct Item {
  std::string name;
  std::string data;
  uint16_t method = 8; // 0 stored, 8 deflate, anything else is written as stored bytes
  bool descriptor = false;
  bool descriptorSignature = true;
  std::optional<uint32_t> crc;           // recorded CRC-32 (central, and local unless descriptor)
  std::optional<uint32_t> descriptorCrc; // CRC-32 in the data descriptor
  std::optional<uint64_t> usize;         // recorded uncompressed size
  uint16_t versionMadeBy = 20;           // creator MS-DOS, version 2.0
  uint32_t externalAttrs = 0;
  uint16_t flags = 0;
  bool zip64 = false;       // sizes and offset through the ZIP64 extra field in the central directory
  std::string centralExtra; // extra fields of the central record (after ZIP64's)
  std::string localExtra;   // extra fields of the local header
  std::optional<std::string> compressed; // the entry's data as stored, in place of compressing data
  std::optional<uint32_t> localCrc;      // the local header's CRC-32, also with a descriptor
};

// An Info-ZIP Unicode Path extra field naming `unicodeName` for an entry named `name`.
inline std::string unicodePathField(const std::string& name, const std::string& unicodeName);

struct Options {
  std::string comment;
  bool zip64End = false; // ZIP64 end record and locator before the ordinary end record
  std::string prefix;    // bytes in front of the archive, offsets not adjusted (a self-extractor)
};

inline void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
inline void put64(std::string& s, uint64_t v) {
  put32(s, static_cast<uint32_t>(v));
  put32(s, static_cast<uint32_t>(v >> 32));
}

inline uint32_t crcOf(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

inline std::string rawDeflate(const std::string& data, int level = 5) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string build(const std::vector<Item>& items, const Options& opt = {}) {
  std::string out;
  std::string central;
  for (const Item& it : items) {
    const uint64_t offset = out.size();
    const std::string comp = it.compressed ? *it.compressed : it.method == 8 ? rawDeflate(it.data) : it.data;
    const uint32_t crc = it.crc.value_or(crcOf(it.data));
    const uint64_t usize = it.usize.value_or(it.data.size());
    uint16_t flags = it.flags | (it.descriptor ? 8 : 0);

    out += "PK\x03\x04";
    put16(out, 20);
    put16(out, flags);
    put16(out, it.method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, it.localCrc.value_or(it.descriptor ? 0 : crc));
    put32(out, it.descriptor ? 0 : static_cast<uint32_t>(comp.size()));
    put32(out, it.descriptor ? 0 : static_cast<uint32_t>(usize));
    put16(out, static_cast<uint32_t>(it.name.size()));
    put16(out, static_cast<uint32_t>(it.localExtra.size()));
    out += it.name;
    out += it.localExtra;
    out += comp;
    if (it.descriptor) {
      if (it.descriptorSignature) out += "PK\x07\x08";
      put32(out, it.descriptorCrc.value_or(crc));
      put32(out, static_cast<uint32_t>(comp.size()));
      put32(out, static_cast<uint32_t>(usize));
    }

    std::string extra;
    if (it.zip64) {
      put16(extra, 1);
      put16(extra, 24);
      put64(extra, usize);
      put64(extra, comp.size());
      put64(extra, offset);
    }
    extra += it.centralExtra;
    central += "PK\x01\x02";
    put16(central, it.versionMadeBy);
    put16(central, it.zip64 ? 45 : 20);
    put16(central, flags);
    put16(central, it.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, it.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(comp.size()));
    put32(central, it.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(usize));
    put16(central, static_cast<uint32_t>(it.name.size()));
    put16(central, static_cast<uint32_t>(extra.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, it.externalAttrs);
    put32(central, it.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(offset));
    central += it.name;
    central += extra;
  }
  const uint64_t cdOffset = out.size();
  out += central;
  if (opt.zip64End) {
    const uint64_t recPos = out.size();
    out += "PK\x06\x06";
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, items.size());
    put64(out, items.size());
    put64(out, central.size());
    put64(out, cdOffset);
    out += "PK\x06\x07";
    put32(out, 0);
    put64(out, recPos);
    put32(out, 1);
  }
  out += "PK\x05\x06";
  put16(out, 0);
  put16(out, 0);
  put16(out, opt.zip64End ? 0xFFFF : static_cast<uint32_t>(items.size()));
  put16(out, opt.zip64End ? 0xFFFF : static_cast<uint32_t>(items.size()));
  put32(out, opt.zip64End ? 0xFFFFFFFF : static_cast<uint32_t>(central.size()));
  put32(out, opt.zip64End ? 0xFFFFFFFF : static_cast<uint32_t>(cdOffset));
  put16(out, static_cast<uint32_t>(opt.comment.size()));
  out += opt.comment;
  return opt.prefix + out;
}

inline std::string unicodePathField(const std::string& name, const std::string& unicodeName) {
  std::string f;
  put16(f, 0x7075);
  put16(f, static_cast<uint32_t>(5 + unicodeName.size()));
  f += '\x01';
  put32(f, crcOf(name));
  return f + unicodeName;
}

} // namespace ziptest
