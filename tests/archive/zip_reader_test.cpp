#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "archive/zip/zip_reader.h"
#include "archive_test_support.h"
#include "io_chunk.h"
#include "platform/fs.h"
#include "zip_builder.h"

namespace {
// The real file system, for the calls that take one.
platform::RealFileSystem realFs;
} // namespace

using ziptest::Item;

namespace {

Result<std::string> readAll(zip::Reader& r, const zip::Entry& e, size_t chunk = 4096) {
  auto s = r.openEntry(e);
  if (!s) return fail(s.error());
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto n = (*s)->read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// Reads the named entry of an in-memory archive; the archive must open.
Result<std::string> readEntry(const std::string& zipBytes, const std::string& name) {
  auto r = zip::Reader::openMemory(zipBytes);
  if (!r) return fail(Error("open failed: " + r.error().message()));
  const zip::Entry* e = (*r)->find(name);
  if (!e) return fail(Error("no entry " + name));
  return readAll(**r, *e);
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245 + 12345;
    s[i] = static_cast<char>((i % 3 == 0) ? (x >> 16) : 'a' + i % 7);
  }
  return s;
}

} // namespace

TEST(ZipReader, ReadsStoredAndDeflatedEntriesWithAndWithoutDescriptors) {
  const std::string big = pattern(700000);
  std::vector<Item> items = {
      {.name = "stored", .data = big, .method = 0},
      {.name = "deflated", .data = big},
      {.name = "deflated+dd", .data = big, .descriptor = true},
      {.name = "stored+dd", .data = big, .method = 0, .descriptor = true},
      {.name = "empty stored+dd", .data = "", .method = 0, .descriptor = true},
      {.name = "dd-no-signature", .data = big, .descriptor = true, .descriptorSignature = false},
      {.name = "empty", .data = ""},
      {.name = "empty+dd", .data = "", .descriptor = true},
  };
  archivetest::TempDir dir;
  archivetest::writeFile(dir.file("a.zip"), ziptest::build(items));
  auto r = zip::Reader::open(dir.file("a.zip"), realFs);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ((*r)->entries().size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const zip::Entry& e = (*r)->entries()[i];
    EXPECT_EQ(e.name, items[i].name);
    for (size_t chunk : {size_t{1} << 20, size_t{7}}) {
      auto got = readAll(**r, e, chunk);
      ASSERT_TRUE(got.has_value()) << e.name << ": " << got.error().message();
      EXPECT_TRUE(*got == items[i].data) << e.name;
    }
  }
}

TEST(ZipReader, FindsTheEndRecordBehindCommentsPrefixesAndZip64Records) {
  const std::string data = pattern(5000);
  struct Case {
    const char* what;
    std::vector<Item> items;
    ziptest::Options opt;
  } cases[] = {
      {"comment", {{.name = "a", .data = data}}, {.comment = "a comment"}},
      {"longest comment", {{.name = "a", .data = data}}, {.comment = std::string(65535, 'c')}},
      {"zip64 end record and extra field", {{.name = "a", .data = data, .zip64 = true}}, {.zip64End = true}},
      {"bytes in front (self-extractor)", {{.name = "a", .data = data}}, {.prefix = std::string(1000, 'M')}},
      {"bytes in front with zip64",
       {{.name = "a", .data = data, .zip64 = true}},
       {.zip64End = true, .prefix = "stub"}},
  };
  for (const auto& c : cases) {
    auto got = readEntry(ziptest::build(c.items, c.opt), "a");
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
    EXPECT_TRUE(*got == data) << c.what;
  }
}

TEST(ZipReader, EmptyArchiveOpensWithNoEntries) {
  std::string bytes = ziptest::build({});
  auto r = zip::Reader::openMemory(bytes);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE((*r)->entries().empty());
  EXPECT_EQ((*r)->find("manifest.json"), nullptr);
}

TEST(ZipReader, EndOfEntryChecksOfSizeAndChecksum) {
  const std::string data = pattern(100000);
  const uint32_t crc = ziptest::crcOf(data);
  // kind: what the failure says it was (Other: the entry reads whole).
  const struct {
    const char* what;
    Item item;
    bool ok;
    ErrorKind kind;
  } cases[] = {
      {"wrong CRC-32", {.data = data, .crc = crc ^ 1}, false, ErrorKind::ZipChecksum},
      {"wrong CRC-32, stored", {.data = data, .method = 0, .crc = crc ^ 1}, false, ErrorKind::ZipChecksum},
      {"CRC-32 recorded as 0 is not tested", {.data = data, .crc = 0}, true, ErrorKind::Other},
      {"CRC-32 recorded as 0 with a descriptor is tested",
       {.data = data, .descriptor = true, .crc = 0},
       false,
       ErrorKind::ZipChecksum},
      {"descriptor CRC-32 differs from the central one",
       {.data = data, .descriptor = true, .descriptorCrc = crc ^ 0x100},
       false,
       ErrorKind::ZipChecksum},
      {"recorded size too large", {.data = data, .usize = data.size() + 1}, false, ErrorKind::ZipChecksum},
      {"recorded size too small", {.data = data, .usize = data.size() - 1}, false, ErrorKind::ZipChecksum},
      {"recorded size 0", {.data = data, .usize = 0}, false, ErrorKind::ZipChecksum},
      {"unsupported method", {.data = data, .method = 12}, false, ErrorKind::ZipUnsupported},
      {"encrypted", {.data = data, .flags = 1}, false, ErrorKind::ZipUnsupported},
  };
  for (const auto& c : cases) {
    Item it = c.item;
    it.name = "e";
    auto got = readEntry(ziptest::build({it}), "e");
    EXPECT_EQ(got.has_value(), c.ok) << c.what << (got ? "" : ": " + got.error().message());
    if (got)
      EXPECT_TRUE(*got == data) << c.what;
    else
      EXPECT_TRUE(got.error().is(c.kind)) << c.what << ": " << got.error().message();
  }
}

TEST(ZipReader, DataPastTheRecordedSizeFailsBeforeItIsDelivered) {
  // A small recorded size over a large stream: the reader must stop at the recorded size,
  // not inflate everything first (the zip bomb case).
  const std::string data(50u << 20, 'z');
  std::string bytes = ziptest::build({{.name = "bomb", .data = data, .usize = 1000}});
  ASSERT_LT(bytes.size(), 200000u);
  auto r = zip::Reader::openMemory(bytes);
  ASSERT_TRUE(r.has_value());
  auto s = (*r)->openEntry((*r)->entries()[0]);
  ASSERT_TRUE(s.has_value());
  std::string buf(1 << 20, '\0');
  size_t delivered = 0;
  for (;;) {
    auto n = (*s)->read(buf.data(), buf.size());
    if (!n) break;
    ASSERT_NE(*n, 0u) << "the entry passed its checks";
    delivered += *n;
  }
  EXPECT_EQ(delivered, 1000u);
  // The failure sticks.
  EXPECT_FALSE((*s)->read(buf.data(), buf.size()).has_value());
}

TEST(ZipReader, NameIndexKeepsNamesAsStoredAndTheLastDuplicateWins) {
  std::string bytes = ziptest::build({
      {.name = "dup", .data = "first"},
      {.name = "../evil", .data = "x"},
      {.name = "C:\\win\\path", .data = "y"},
      {.name = "/abs", .data = "z"},
      {.name = "dup", .data = "second"},
      {.name = "Dup", .data = "case"},
  });
  auto r = zip::Reader::openMemory(bytes);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ((*r)->entries().size(), 6u);
  for (const char* n : {"../evil", "C:\\win\\path", "/abs", "Dup"}) EXPECT_NE((*r)->find(n), nullptr) << n;
  const zip::Entry* dup = (*r)->find("dup");
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup, &(*r)->entries()[4]);
  // Neither of two entries of one name can be read: other readers take the first, or both.
  for (const zip::Entry* e : {&(*r)->entries()[0], dup}) {
    EXPECT_EQ(e->conflict, zip::Conflict::DuplicateName);
    EXPECT_FALSE(readAll(**r, *e));
  }
  EXPECT_EQ((*r)->conflicts(), 2u);
  EXPECT_EQ((*r)->find("DUP"), nullptr);
}

TEST(ZipReader, DirectoryByNameOrByCreatorSystemAndAttributes) {
  const struct {
    const char* name;
    uint16_t madeBy;
    uint32_t attrs;
    bool dir;
  } cases[] = {
      {"d/", 20, 0, true},
      {"d", 0 << 8 | 20, 0x10, true},                     // MS-DOS
      {"d", 11 << 8 | 20, 0x10, true},                    // NTFS
      {"d", 14 << 8 | 20, 0x10, true},                    // VFAT
      {"d", 3 << 8 | 20, 0040755u << 16, true},           // UNIX
      {"d", 19 << 8 | 20, 0040755u << 16, true},          // OS X
      {"f", 3 << 8 | 20, (0100644u << 16) | 0x10, false}, // UNIX ignores the MS-DOS bit
      {"f", 0 << 8 | 20, 0040755u << 16, false},          // MS-DOS ignores the mode word
      {"f", 10 << 8 | 20, 0x10, false},                   // other systems: only the name counts
      {"f", 3 << 8 | 20, 0120777u << 16, false},          // a symbolic link is not a directory
  };
  for (const auto& c : cases) {
    zip::Entry e;
    e.name = c.name;
    e.versionMadeBy = c.madeBy;
    e.externalAttrs = c.attrs;
    EXPECT_EQ(e.isDirectory(), c.dir)
        << c.name << " madeBy=" << (c.madeBy >> 8) << " attrs=" << std::hex << c.attrs;
  }
}

namespace {

// Offsets inside an archive built from one item without comment or prefix.
size_t eocdAt(const std::string& z) {
  return z.size() - 22;
}
void patch32(std::string& z, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) z[at + i] = static_cast<char>(v >> (8 * i));
}
void patch64(std::string& z, size_t at, uint64_t v) {
  patch32(z, at, static_cast<uint32_t>(v));
  patch32(z, at + 4, static_cast<uint32_t>(v >> 32));
}
void patch16(std::string& z, size_t at, uint16_t v) {
  z[at] = static_cast<char>(v);
  z[at + 1] = static_cast<char>(v >> 8);
}

} // namespace

// Where other readers take the last end record and read something else (or nothing), the
// archive is refused instead of read another way; so are bytes after the last record, where
// another archive could stand.
TEST(ZipReader, OnlyTheLastEndRecordIsRead) {
  const std::string data = pattern(3000);
  const std::string one = ziptest::build({{.name = "a", .data = data}});
  // A comment holding what looks like an end record whose own comment runs past the file.
  auto fake = zip::Reader::openMemory(ziptest::build(
      {{.name = "a", .data = data}}, {.comment = std::string("xPK\x05\x06", 5) + std::string(30, '\x01')}));
  ASSERT_FALSE(fake);
  EXPECT_TRUE(fake.error().is(ErrorKind::ZipFormat)) << fake.error().message();
  // The last record's comment cut short: the earlier, hidden record is not used.
  std::string cut = one + one.substr(one.size() - 22);
  patch16(cut, cut.size() - 2, 100);
  auto hidden = zip::Reader::openMemory(cut);
  ASSERT_FALSE(hidden);
  EXPECT_NE(hidden.error().message().find("comment"), std::string::npos) << hidden.error().message();
  auto trailing = zip::Reader::openMemory(one + "trailing bytes");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(), "zip: 14 bytes follow the end of central directory record");
  // Garbage where the disk numbers stand is a damaged record, not a split archive.
  std::string damaged = one;
  patch16(damaged, eocdAt(damaged) + 4, 0x4b50);
  patch16(damaged, eocdAt(damaged) + 6, 0xFFFF);
  auto bad = zip::Reader::openMemory(damaged);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrorKind::ZipFormat)) << bad.error().message();
  EXPECT_EQ(bad.error().message().find("multi-disk"), std::string::npos);
}

TEST(ZipReader, HostileStructuresFailCleanly) {
  const std::string data = pattern(3000);
  const std::string one = ziptest::build({{.name = "a", .data = data}});
  const std::string one64 = ziptest::build({{.name = "a", .data = data, .zip64 = true}}, {.zip64End = true});
  const size_t rec64 = one64.size() - 22 - 20 - 56; // the ZIP64 end record
  struct Case {
    const char* what;
    std::string bytes;
    bool opens; // false: open fails; true: open succeeds and reading "a" fails
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, std::string z, bool opens) {
    cases.push_back({what, std::move(z), opens});
  };
  {
    std::string z = one;
    patch16(z, eocdAt(z) + 8, 65535);
    patch16(z, eocdAt(z) + 10, 65535);
    add("end record claims 65535 entries", z, false);
  }
  {
    std::string z = one64;
    patch64(z, rec64 + 24, 4000000000u);
    patch64(z, rec64 + 32, 4000000000u);
    add("zip64 record claims 4 billion entries", z, false);
  }
  {
    std::string z = one64;
    patch64(z, rec64 + 40, UINT64_MAX);
    add("zip64 directory size near 2^64", z, false);
  }
  {
    std::string z = one64;
    patch64(z, rec64 + 48, UINT64_MAX - 10);
    add("zip64 directory offset near 2^64", z, false);
  }
  {
    std::string z = one64;
    patch64(z, z.size() - 22 - 20 + 8, UINT64_MAX);
    z[rec64] = 'X';
    add("locator points past the end, no record before it", z, false);
  }
  {
    std::string z = one;
    patch32(z, eocdAt(z) + 16, static_cast<uint32_t>(z.size()));
    add("directory offset past the end", z, false);
  }
  {
    std::string z = one;
    patch16(z, eocdAt(z) + 4, 1);
    add("multi-disk", z, false);
  }
  {
    std::string z = one;
    const size_t cd = z.size() - 22 - (46 + 1);
    patch16(z, cd + 28, 5000);
    add("central record name runs past the directory", z, false);
  }
  {
    std::string z = one;
    patch16(z, 26, 60000);
    add("local header name length runs past the end", z, false);
  }
  {
    std::string z = one;
    const size_t cd = z.size() - 22 - (46 + 1);
    patch32(z, cd + 42, 0xFFFFFFF0);
    add("local header offset past the end", z, false);
  }
  {
    std::string z = one;
    const size_t cd = z.size() - 22 - (46 + 1);
    patch32(z, cd + 20, 0xFFFFFFF0);
    add("compressed size past the end", z, false);
  }
  {
    std::string z = one64;
    const size_t cd = rec64 - (46 + 1 + 28);
    patch64(z, cd + 46 + 1 + 4 + 8, UINT64_MAX - 5); // compressed size in the zip64 extra
    add("zip64 compressed size near 2^64", z, false);
  }
  {
    std::string z = one64;
    const size_t cd = rec64 - (46 + 1 + 28);
    patch16(z, cd + 46 + 1 + 2, 8); // zip64 extra too short for the three values it must hold
    add("zip64 extra field too short", z, false);
  }
  {
    std::string z = one;
    z[0] = 'X';
    add("local header signature", z, false);
  }
  {
    std::string z = one;
    z[40] ^= 0x55; // inside the deflate stream
    add("corrupt deflate data", z, true);
  }
  add("not a zip at all", std::string(100, 'x'), false);
  add("shorter than an end record", "PK\x05\x06", false);
  for (const auto& c : cases) {
    auto r = zip::Reader::openMemory(c.bytes);
    ASSERT_EQ(r.has_value(), c.opens) << c.what << (r ? "" : ": " + r.error().message());
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with("zip: ")) << r.error().message();
      continue;
    }
    const zip::Entry* e = (*r)->find("a");
    ASSERT_NE(e, nullptr) << c.what;
    EXPECT_FALSE(readAll(**r, *e).has_value()) << c.what;
  }
}

// A ZIP64 value counts only where its 32-bit field holds the marker. Our writer's field for an
// entry of 4 GiB or more always carries all three values, while the offset field holds the real
// offset when it is below 4 GiB; a third value that disagrees must not be used.
TEST(ZipReader, Zip64ValuesCountOnlyWhereTheirFieldDefersToThem) {
  const std::string data = pattern(3000);
  const std::string one64 = ziptest::build({{.name = "a", .data = data, .zip64 = true}}, {.zip64End = true});
  const size_t eocd = one64.size() - 22;
  const size_t rec64 = eocd - 20 - 56;
  const size_t cd = rec64 - (46 + 1 + 28);
  const size_t extra = cd + 46 + 1;
  std::vector<std::pair<const char*, std::string>> cases;
  {
    std::string z = one64;
    patch32(z, cd + 42, 0);                 // the real offset in its own field
    patch64(z, extra + 4 + 16, 0x7FFFFFFF); // and a wrong one in the field's third place
    cases.emplace_back("sizes deferred, offset in its own field (our writer's 4 GiB entry)", z);
  }
  {
    std::string z = one64;
    patch32(z, eocd + 12, 46 + 1 + 28);               // directory size and offset in their own fields,
    patch32(z, eocd + 16, static_cast<uint32_t>(cd)); // only the count deferred (as Python and 7-Zip write)
    cases.emplace_back("only the entry count deferred to the ZIP64 record", z);
  }
  {
    // The last directory record's name ends in bytes that look like a ZIP64 locator pointing
    // nowhere; the end record's values all fit, so nothing is looked up.
    std::string tail = std::string("PK\x06\x07", 4) + std::string(4, '\0');
    ziptest::put64(tail, 12345);
    ziptest::put32(tail, 1);
    cases.emplace_back("a locator look-alike before a plain end record",
                       ziptest::build({{.name = "x", .data = "x"}, {.name = "a" + tail, .data = data}}));
  }
  for (const auto& [what, z] : cases) {
    auto r = zip::Reader::openMemory(z);
    ASSERT_TRUE(r.has_value()) << what << ": " << r.error().message();
    const zip::Entry* e = nullptr;
    for (const auto& x : (*r)->entries())
      if (x.name.starts_with("a")) e = &x;
    ASSERT_NE(e, nullptr) << what;
    auto got = readAll(**r, *e);
    ASSERT_TRUE(got.has_value()) << what << ": " << got.error().message();
    EXPECT_TRUE(*got == data) << what;
  }
}

// Python writes the ZIP64 end records only above 65535 entries, with the count deferred and the
// directory's size and offset in their own fields.
TEST(ZipReader, ArchiveOfPythonWithMoreThan65535Entries) {
  archivetest::TempDir dir;
  const std::string zipPath = dir.file("many.zip");
  const std::string cmd = "python3 -c \"import zipfile,sys\n"
                          "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                          "  [z.writestr('f%d' % i, str(i)) for i in range(65537)]\" '" +
                          zipPath + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto r = zip::Reader::open(zipPath, realFs);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ((*r)->entries().size(), 65537u);
  for (const char* name : {"f0", "f65535", "f65536"}) {
    const zip::Entry* e = (*r)->find(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(*readAll(**r, *e), std::string(name + 1));
  }
}

TEST(ZipReader, OverlappingEntriesAreRejected) {
  // Two central records naming one local entry: the classic way to count one compressed
  // stream many times.
  std::string z = ziptest::build({{.name = "a", .data = pattern(3000)}, {.name = "b", .data = "b"}});
  const size_t cdB = z.size() - 22 - (46 + 1);
  patch32(z, cdB + 42, 0);
  auto r = zip::Reader::openMemory(z);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("overlap"), std::string::npos);
  EXPECT_TRUE(r.error().is(ErrorKind::ZipFormat));
}

// The kinds of failure a caller can ask about, apart from the message text.
TEST(ZipReader, FailuresSayWhatKindTheyAre) {
  std::string cutShort = ziptest::build({{.name = "a", .data = pattern(3000), .method = 0}});
  patch32(cutShort, cutShort.size() - 22 - (46 + 1) + 20, 1u << 30); // compressed size past the end
  patch32(cutShort, cutShort.size() - 22 - (46 + 1) + 24, 1u << 30);
  auto truncated = zip::Reader::openMemory(cutShort);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().is(ErrorKind::ZipTruncated)) << truncated.error().message();
  // A copy or a download that stopped: the file begins as an archive, its end is missing.
  const std::string whole = ziptest::build({{.name = "a", .data = pattern(3000)}});
  for (size_t len : {size_t{10}, whole.size() / 2, whole.size() - 1}) {
    auto cut = zip::Reader::openMemory(whole.substr(0, len));
    ASSERT_FALSE(cut) << len;
    EXPECT_TRUE(cut.error().is(ErrorKind::ZipTruncated)) << len << ": " << cut.error().message();
  }

  auto notZip = zip::Reader::openMemory("this is not a zip archive at all, just text");
  ASSERT_FALSE(notZip);
  EXPECT_TRUE(notZip.error().is(ErrorKind::ZipFormat)) << notZip.error().message();
  EXPECT_FALSE(notZip.error().is(ErrorKind::ZipChecksum));
}

TEST(ZipReader, EveryTruncationFailsWithoutReadingOutsideTheFile) {
  const std::string z = ziptest::build({{.name = "a", .data = pattern(2000), .descriptor = true},
                                        {.name = "b", .data = pattern(300), .method = 0}},
                                       {.comment = "c"});
  for (size_t len = 0; len < z.size(); ++len) {
    const std::string cut = z.substr(0, len); // its own allocation, so ASan sees any overrun
    auto r = zip::Reader::openMemory(cut);
    if (!r) continue;
    bool allOk = true;
    for (const auto& e : (*r)->entries()) allOk = allOk && readAll(**r, e).has_value();
    EXPECT_FALSE(allOk) << "truncated to " << len;
  }
}

// The records must tile the file in the one order the format describes: leading bytes holding
// no record, local entries back to back, the central directory of exactly the declared count
// and size, the ZIP64 records, the end record. Every other shape is read differently by some
// other reader (an entry it alone extracts, other bytes for a listed name), so it fails opening
// with a cause that names what is wrong.
TEST(ZipReader, TheRecordsTileTheFileOrOpeningFails) {
  const std::string data = pattern(3000);
  const std::string one = ziptest::build({{.name = "a", .data = data}});
  const std::string two = ziptest::build({{.name = "a", .data = data}, {.name = "b", .data = "bb"}});
  const std::string one64 = ziptest::build({{.name = "a", .data = data, .zip64 = true}}, {.zip64End = true});
  const size_t cdOne = one.size() - 22 - (46 + 1);
  const size_t rec64 = one64.size() - 22 - 20 - 56;
  struct Case {
    std::string what;
    std::string bytes;
    std::string error; // empty: opens, and "a" reads whole
  };
  std::vector<Case> cases;
  cases.push_back({"a stub whose offsets are relative to the archive", std::string(1000, 'M') + one, ""});
  {
    // The stub holds a whole local record of another file.
    const std::string other = ziptest::build({{.name = "x", .data = "EVIL!"}});
    const std::string local = other.substr(0, other.size() - 22 - (46 + 1));
    cases.push_back({"a stub holding a local record", local + one,
                     "zip: the " + std::to_string(local.size()) +
                         " bytes in front of the first entry hold a ZIP record at offset 0"});
    // The same bytes as a gap: the offsets count them.
    std::string z = local + one;
    patch32(z, local.size() + cdOne + 42, static_cast<uint32_t>(local.size()));
    patch32(z, z.size() - 22 + 16, static_cast<uint32_t>(local.size() + cdOne));
    cases.push_back({"a local record in a gap before the first entry", z,
                     "zip: the " + std::to_string(local.size()) +
                         " bytes in front of the first entry hold a ZIP record at offset 0"});
  }
  {
    // The central record says the data is one byte shorter than it is.
    std::string z = ziptest::build({{.name = "a", .data = data, .method = 0}, {.name = "b", .data = "bb"}});
    const size_t cdA = z.size() - 22 - 2 * (46 + 1);
    patch32(z, cdA + 20, 2999);
    patch32(z, cdA + 24, 2999);
    cases.push_back({"a byte between two entries", z, "zip: 1 bytes at offset 3030 belong to no entry"});
  }
  {
    // Both local entries, then only the first one's central record.
    const size_t locals = two.size() - 22 - 2 * (46 + 1);
    std::string z = two.substr(0, locals + 47) + two.substr(two.size() - 22);
    patch16(z, z.size() - 22 + 8, 1);
    patch16(z, z.size() - 22 + 10, 1);
    patch32(z, z.size() - 22 + 12, 47);
    const size_t endOfA = 30 + 1 + ziptest::rawDeflate(data).size();
    cases.push_back({"an entry between the last one listed and the directory", z,
                     "zip: " + std::to_string(locals - endOfA) + " bytes at offset " +
                         std::to_string(endOfA) + " belong to no entry"});
  }
  {
    std::string z = two;
    patch16(z, z.size() - 22 + 8, 1);
    patch16(z, z.size() - 22 + 10, 1);
    cases.push_back({"a directory record beyond the declared count", z,
                     "zip: central directory holds 47 bytes after the 1 entries it declares"});
  }
  {
    // The end record points at a first directory; a second one stands right before it.
    const std::string evil = ziptest::build({{.name = "a", .data = "EVIL!", .method = 0}});
    std::string z = one.substr(0, cdOne) + one.substr(cdOne, 47) + evil.substr(evil.size() - 22 - 47, 47) +
                    one.substr(one.size() - 22);
    patch32(z, z.size() - 22 + 16, static_cast<uint32_t>(cdOne));
    cases.push_back({"two central directories", z,
                     "zip: the 47 bytes in front of the first entry hold a ZIP record at offset 0"});
  }
  {
    std::string z = one64;
    patch16(z, z.size() - 22 + 8, 1);
    patch16(z, z.size() - 22 + 10, 1);
    patch64(z, rec64 + 24, 2);
    patch64(z, rec64 + 32, 2);
    cases.push_back({"a zip64 record counting one more entry than the end record", z,
                     "zip: the end record and the zip64 end record disagree (entries on this disk 1 and 2)"});
  }
  {
    std::string z = one64;
    patch32(z, z.size() - 22 + 16, static_cast<uint32_t>(rec64 - (46 + 1 + 28)));
    patch64(z, rec64 + 48, 7);
    cases.push_back({"a zip64 record disagreeing with the end record's directory offset", z,
                     "zip: the end record and the zip64 end record disagree (directory offset " +
                         std::to_string(rec64 - (46 + 1 + 28)) + " and 7)"});
  }
  cases.push_back(
      {"a Unicode Path field naming another file (central)",
       ziptest::build({{.name = "a", .data = data, .centralExtra = ziptest::unicodePathField("a", "../b")}}),
       "zip: the Unicode Path extra field of \"a\" names another file"});
  cases.push_back(
      {"a Unicode Path field naming another file (local)",
       ziptest::build({{.name = "a", .data = data, .localExtra = ziptest::unicodePathField("a", "b")}}),
       "zip: the Unicode Path extra field of \"a\" names another file"});
  cases.push_back({"a Unicode Path field naming the entry itself",
                   ziptest::build({{.name = "a",
                                    .data = data,
                                    .centralExtra = ziptest::unicodePathField("a", "a"),
                                    .localExtra = ziptest::unicodePathField("a", "a")}}),
                   ""});
  for (const auto& c : cases) {
    auto r = zip::Reader::openMemory(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      auto got = readAll(**r, *(*r)->find("a"));
      ASSERT_TRUE(got) << c.what << ": " << got.error().message();
      EXPECT_TRUE(*got == data) << c.what;
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
}

// What the local header and the data say must end where the central record says.
TEST(ZipReader, LocalHeaderAndDataEndAgreeWithTheCentralRecord) {
  const std::string data = pattern(3000);
  const uint32_t crc = ziptest::crcOf(data);
  // With the descriptor flag a local CRC-32 or size of 0 defers to the descriptor; any other
  // value is one more claim that must be the central one.
  {
    auto r = zip::Reader::openMemory(
        ziptest::build({{.name = "a", .data = data, .descriptor = true, .localCrc = crc ^ 1}}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->find("a")->conflict, zip::Conflict::LocalCrc);
    auto same = zip::Reader::openMemory(
        ziptest::build({{.name = "a", .data = data, .descriptor = true, .localCrc = crc}}));
    ASSERT_TRUE(same) << same.error().message();
    EXPECT_EQ((*same)->find("a")->conflict, zip::Conflict::None);
  }
  // Bytes after the Deflate stream's last block, inside the compressed size.
  auto extra = readEntry(
      ziptest::build({{.name = "a", .data = data, .compressed = ziptest::rawDeflate(data) + "EVIL!"}}), "a");
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message(), "zip: compressed data continues after the end of the Deflate stream");
  // A descriptor of the wrong length for its form is no descriptor.
  std::string z =
      ziptest::build({{.name = "a", .data = data, .descriptor = true}, {.name = "b", .data = "b"}});
  const std::string comp = ziptest::rawDeflate(data);
  z[30 + 1 + comp.size()] = 'X'; // the descriptor's signature
  auto broken = zip::Reader::openMemory(z);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "zip: 16 bytes at offset " + std::to_string(30 + 1 + comp.size()) + " belong to no entry");
}

// Each field of an extra block is a 4-byte header and exactly the bytes it declares, up to the
// block's end, in the central record and in the local header alike: a reader that steps over a
// broken field may find a field this reader never sees, inside or after it.
TEST(ZipReader, ExtraFieldsTileTheirBlock) {
  const std::string data = pattern(3000);
  auto field = [](uint16_t id, const std::string& body, size_t declared) {
    std::string f;
    ziptest::put16(f, id);
    ziptest::put16(f, static_cast<uint32_t>(declared));
    return f + body;
  };
  const std::string stamp = field(0x5455, std::string(5, '\1'), 5);
  const std::string evilPath = ziptest::unicodePathField("a", "../evil");
  std::string zip64Field;
  ziptest::put64(zip64Field, 7);
  zip64Field = field(0x0001, zip64Field, 8);
  struct Case {
    std::string what;
    std::string extra;
    std::string error; // after "the extra ..." of "a" in the <record>; empty: opens and reads
  };
  const std::vector<Case> cases = {
      {"fields back to back", stamp + ziptest::unicodePathField("a", "a") + field(0xCAFE, "", 0), ""},
      {"the last field runs past the end", stamp + field(0x000A, "1234", 32),
       "field 0x000a of \"a\" in the RECORD runs 28 bytes past the end of the extra block"},
      {"a Unicode Path field inside a cut field", field(0xCAFE, evilPath, evilPath.size() + 1),
       "field 0xcafe of \"a\" in the RECORD runs 1 bytes past the end of the extra block"},
      {"a Unicode Path field after the content of a cut field",
       field(0x5455, std::string(5, '\1'), 0xFFFF) + evilPath,
       "field 0x5455 of \"a\" in the RECORD runs " + std::to_string(0xFFFF - 5 - evilPath.size()) +
           " bytes past the end of the extra block"},
      {"a ZIP64 field after the content of a cut field", field(0x5455, std::string(5, '\1'), 40) + zip64Field,
       "field 0x5455 of \"a\" in the RECORD runs 23 bytes past the end of the extra block"},
      {"a header cut after its id", stamp + "\x75\x70",
       "block of \"a\" in the RECORD ends in 2 bytes that are no whole field"},
      {"one byte left over", std::string(1, '\0'),
       "block of \"a\" in the RECORD ends in 1 bytes that are no whole field"},
  };
  for (const auto& c : cases) {
    for (const char* record : {"central directory", "local header"}) {
      const bool central = record[0] == 'c';
      const std::string z = ziptest::build({{.name = "a",
                                             .data = data,
                                             .centralExtra = central ? c.extra : "",
                                             .localExtra = central ? "" : c.extra}});
      auto r = zip::Reader::openMemory(z);
      if (c.error.empty()) {
        ASSERT_TRUE(r) << c.what << ", " << record << ": " << r.error().message();
        auto got = readAll(**r, (*r)->entries()[0]);
        ASSERT_TRUE(got) << c.what << ", " << record << ": " << got.error().message();
        EXPECT_TRUE(*got == data) << c.what << ", " << record;
        continue;
      }
      ASSERT_FALSE(r) << c.what << ", " << record;
      std::string want = "zip: the extra " + c.error;
      want.replace(want.find("RECORD"), 6, record);
      EXPECT_EQ(r.error().message(), want) << c.what;
      EXPECT_EQ(r.error().kind(), ErrorKind::ZipFormat) << c.what;
    }
  }
}

// Stored data ends where its recorded size says; with the sizes in a data descriptor after it, a
// reader that streams the archive ends it at the first descriptor signature instead, so one in
// the data, or a descriptor without the signature, fails opening. Otherwise such an entry reads.
TEST(ZipReader, StoredEntriesWithADescriptorEndWhereEveryReaderEndsThem) {
  const std::string data = pattern(3000);
  const std::string sig = "PK\x07\x08";
  auto stored = [](const std::string& bytes, bool signature = true) {
    return ziptest::build(
        {{.name = "a", .data = bytes, .method = 0, .descriptor = true, .descriptorSignature = signature},
         {.name = "b", .data = "bb"}});
  };
  {
    const std::string z = stored(data);
    auto r = zip::Reader::openMemory(z);
    ASSERT_TRUE(r) << r.error().message();
    auto got = readAll(**r, *(*r)->find("a"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == data);
  }
  // "PK\x07" alone, and the signature's bytes in another order, are no signature.
  EXPECT_TRUE(zip::Reader::openMemory(stored("PK\x07" + data + "\x08PK\x07")));
  EXPECT_TRUE(zip::Reader::openMemory(stored("KP\x08\x07" + data)));
  // The data is searched in chunks: a signature across two of them, and at either end.
  std::string across = pattern(kIoChunkBytes + 100);
  across.replace(kIoChunkBytes - 2, 4, sig);
  struct Case {
    std::string what;
    std::string bytes;
    std::string error;
  };
  const std::string at =
      "zip: stored entry \"a\" has its sizes in a data descriptor, and its data holds a data "
      "descriptor signature at byte ";
  const std::string where = ", where a reader that streams the archive would end it";
  const std::vector<Case> cases = {
      {"a signature at the start", stored(sig + data), at + "0" + where},
      {"a signature in the middle", stored(data.substr(0, 100) + sig + data), at + "100" + where},
      {"a signature as the last bytes", stored(data + sig), at + "3000" + where},
      {"a signature across two chunks", stored(across), at + std::to_string(kIoChunkBytes - 2) + where},
      {"a descriptor without its signature", stored(data, false),
       "zip: stored entry \"a\" has its sizes in a data descriptor without the descriptor's signature, so a "
       "reader that streams the archive cannot find where it ends"},
  };
  for (const auto& c : cases) {
    auto r = zip::Reader::openMemory(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
    EXPECT_EQ(r.error().kind(), ErrorKind::ZipUnsupported) << c.what;
  }
  // Deflated data has an end of its own: the signature in its bytes (a stored block's) is of no
  // account.
  const std::string comp = ziptest::rawDeflate(sig + data, 0);
  ASSERT_NE(comp.find(sig), std::string::npos);
  const std::string z =
      ziptest::build({{.name = "a", .data = sig + data, .descriptor = true, .compressed = comp}});
  auto deflated = zip::Reader::openMemory(z);
  ASSERT_TRUE(deflated) << deflated.error().message();
  auto got = readAll(**deflated, (*deflated)->entries()[0]);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == sig + data);
}
