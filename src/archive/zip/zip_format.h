// Signatures, record sizes and field values of the ZIP container (PKWARE APPNOTE with ZIP64),
// shared by the reader and the writer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zip {

inline constexpr uint32_t kLocalHeaderSig = 0x04034b50;
inline constexpr uint32_t kCentralHeaderSig = 0x02014b50;
inline constexpr uint32_t kDataDescriptorSig = 0x08074b50;
inline constexpr uint32_t kEndOfCentralDirSig = 0x06054b50;
inline constexpr uint32_t kZip64EndOfCentralDirSig = 0x06064b50;
inline constexpr uint32_t kZip64LocatorSig = 0x07064b50;

// Fixed parts of the records, before their variable-length fields.
inline constexpr uint32_t kLocalHeaderSize = 30;
inline constexpr uint32_t kCentralHeaderSize = 46;
inline constexpr uint32_t kEndOfCentralDirSize = 22;
inline constexpr uint32_t kZip64EndOfCentralDirSize = 56;
inline constexpr uint32_t kZip64LocatorSize = 20;
inline constexpr uint32_t kMaxCommentSize = 0xFFFF;

// A 32-bit size or offset field holding this value defers to the ZIP64 extra field;
// an entry count of 0xFFFF to the ZIP64 end record.
inline constexpr uint32_t kZip64Marker32 = 0xFFFFFFFF;
inline constexpr uint16_t kZip64Marker16 = 0xFFFF;

inline constexpr uint16_t kExtraZip64 = 0x0001;
inline constexpr uint16_t kExtraExtendedTimestamp = 0x5455;
// Info-ZIP: the entry's name in UTF-8 (version, CRC-32 of the name field, name).
inline constexpr uint16_t kExtraUnicodePath = 0x7075;

inline constexpr uint16_t kFlagDataDescriptor = 1u << 3;
inline constexpr uint16_t kFlagUtf8 = 1u << 11;

inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflate = 8;

// Deflate (RFC 1951) refers back at most 32 KiB, so that much of the input before a point is
// all the data after it can depend on. zlib takes the window as its base-2 logarithm, negated for
// raw Deflate: a ZIP entry holds the stream without zlib's header and trailer.
inline constexpr int kDeflateWindowBits = 15;
inline constexpr size_t kDeflateWindowSize = size_t{1} << kDeflateWindowBits;
inline constexpr int kRawDeflateWindowBits = -kDeflateWindowBits;

inline constexpr uint16_t kVersion20 = 20; // deflate, data descriptor
inline constexpr uint16_t kVersion45 = 45; // ZIP64

// Creator systems (high byte of "version made by").
inline constexpr uint8_t kCreatorMsDos = 0;
inline constexpr uint8_t kCreatorUnix = 3;
inline constexpr uint8_t kCreatorNtfs = 11;
inline constexpr uint8_t kCreatorVfat = 14;
inline constexpr uint8_t kCreatorOsx = 19;

inline constexpr uint32_t kMsDosDirectoryAttr = 0x10;
inline constexpr uint32_t kMsDosReadOnlyAttr = 0x01;
inline constexpr uint32_t kUnixTypeMask = 0170000;
inline constexpr uint32_t kUnixTypeDirectory = 0040000;
inline constexpr uint32_t kUnixTypeRegular = 0100000;

} // namespace zip
