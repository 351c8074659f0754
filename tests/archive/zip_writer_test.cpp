/*
 * Tests zip::Writer by writing small archives to temporary files and comparing the parsed headers
 * with values computed here. writeArchive() streams a list of Items through a Writer into an
 * FdSink, inspectZip() turns the finished file into a JSON document, and extraOf(), hexLe() and
 * hexOf() help compare its raw fields as hex text. The cases cover name flags, timestamps, the
 * limits where ZIP64 takes over, and entries the writer must refuse. An archive has to be finished
 * before it is inspected, because the end records are checked too.
 */
#include "archive/zip/zip_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

#include "archive/writer_test_support.h"

namespace {

using namespace writer_test;

// Writes the archive into a file, optionally behind a hole of `startOffset` bytes (a sparse file),
// which is how an archive past 4 GiB is tested without writing 4 GiB.
class FdSink : public zip::OutputSink {
public:
  // A failed open is not reported here: fd_ stays -1 and the first write() returns the error.
  // Seeking past the end does not grow the file by itself; the hole appears once the first byte is
  // written behind it.
  FdSink(const std::string& path, uint64_t startOffset) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd_ >= 0 && startOffset > 0) ::lseek(fd_, static_cast<off_t>(startOffset), SEEK_SET);
  }
  ~FdSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Status write(const void* data, size_t n) override {
    // A partial write counts as a failure and is not resumed. The cast keeps the comparison
    // signed, so a result of -1 differs from every expected size.
    if (::write(fd_, data, n) != static_cast<ssize_t>(n)) return fail("short write");
    return {};
  }

private:
  int fd_ = -1;
};

struct Item {
  std::string name;
  std::optional<zip::SourceFile> source;
  std::string data;
};

// The same startOffset goes to the sink and to the writer, so the offsets the writer records agree
// with real file positions. The ASSERT macros need a void function and leave only this helper, so
// a caller still runs on after a failure here.
void writeArchive(const std::string& path, const std::vector<Item>& items, uint64_t startOffset = 0) {
  FdSink sink(path, startOffset);
  zip::Writer w(sink, startOffset);
  for (const Item& it : items) {
    ASSERT_TRUE(w.startEntry({it.name, it.source})) << it.name;
    ASSERT_TRUE(w.write(it.data.data(), it.data.size())) << it.name;
  }
  ASSERT_TRUE(w.finish());
}

// Returns the data of the first extra field with this id, or nullptr if the header has none. The
// pointer refers into the parsed document, which must outlive it.
const rapidjson::Value* extraOf(const rapidjson::Value& header, int id) {
  for (const auto& e : header["extras"].GetArray()) {
    if (e["id"].GetInt() == id) return &e["data"];
  }
  return nullptr;
}

// Formats the low `bytes` bytes of v, lowest byte first, as they lie in a ZIP header:
// hexLe(0x1234, 2) gives "3412". `bytes` may be at most 8, since a larger shift of a 64-bit value
// is undefined.
std::string hexLe(uint64_t v, int bytes) {
  std::string s;
  char b[3];
  for (int i = 0; i < bytes; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>((v >> (8 * i)) & 0xFF));
    s += b;
  }
  return s;
}

std::string hexOf(const std::string& s) {
  std::string h;
  for (unsigned char c : s) h += hexLe(c, 1);
  return h;
}

TEST(ZipWriter, Utf8FlagOnlyForValidNamesOutsidePrintableAscii) {
  // The edges matter here: '}' (0x7D) goes unflagged while '~' (0x7E) and the backslash are
  // flagged, although both are printable ASCII. The last two names are not valid UTF-8, one with a
  // stray byte and one cut inside a three-byte character, so they must not claim to be.
  const struct {
    std::string name;
    bool flag;
  } cases[] = {
      {"data/plain-ASCII_name (1).txt", false},
      {"data/brace}", false},
      {"data/~lock", true},
      {"data/中文.txt", true},
      {"data/a\\b", true},
      {"data/del\x7F", true},
      {"data/tab\t", true},
      {"data/bad\xFF", false},
      {"data/cut\xE4\xB8", false},
  };
  TempDir t;
  std::vector<Item> items;
  for (const auto& c : cases) items.push_back({c.name, zip::SourceFile{1700000000, false}, "x"});
  writeArchive(t.str("a.zip"), items);
  auto d = inspectZip(t.str("a.zip"));
  EXPECT_EQ(problemsOf(d), "");
  const auto& entries = d["entries"];
  ASSERT_EQ(entries.Size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& e = entries[static_cast<rapidjson::SizeType>(i)];
    EXPECT_EQ(e["nameHex"].GetString(), hexOf(cases[i].name));
    // Bit 3 (0x08) says a data descriptor follows the data, and bit 11 (0x800) says the name is
    // UTF-8. A flagged name therefore gives 0x808, in both headers.
    const int want = 0x08 | (cases[i].flag ? 0x800 : 0);
    EXPECT_EQ(e["cd"]["flags"].GetInt(), want) << cases[i].name;
    EXPECT_EQ(e["local"]["flags"].GetInt(), want) << cases[i].name;
  }
}

TEST(ZipWriter, ModificationTimeAsLocalMsDosTimeAndExtendedTimestamp) {
  // Odd seconds (halved), a leap day, the last second of a year, and times before 1980 and
  // before 1970, whose MS-DOS year wraps in its 7 bits and whose 32-bit timestamp wraps.
  const int64_t times[] = {1709214359, 1704067199, 315532800, 86400 * 2, -86400 * 400};
  TempDir t;
  std::vector<Item> items;
  for (int64_t tm : times) items.push_back({"data/f" + std::to_string(tm), zip::SourceFile{tm, false}, ""});
  writeArchive(t.str("a.zip"), items);
  auto d = inspectZip(t.str("a.zip"));
  EXPECT_EQ(problemsOf(d), "");
  ASSERT_EQ(d["entries"].Size(), std::size(times));
  for (size_t i = 0; i < std::size(times); ++i) {
    const auto& e = d["entries"][static_cast<rapidjson::SizeType>(i)];
    time_t tt = static_cast<time_t>(times[i]);
    struct tm lt{};
    ::localtime_r(&tt, &lt);
    // Seconds are halved into the low 5 bits, minutes start at bit 5 and hours at bit 11. In UTC
    // the first time is 13:45:59, giving 29 + 45 * 32 + 13 * 2048 = 28093.
    const auto wantTime = static_cast<uint16_t>(lt.tm_sec / 2 + lt.tm_min * 32 + lt.tm_hour * 2048);
    // The day takes the low 5 bits, the month starts at bit 5 and the years since 1980 at bit 9.
    // 29 February 2024 gives 29 + 64 + 44 * 512 = 22621. For 1970 the year term is -10, which the
    // cast to 16 bits turns into 118.
    const auto wantDate =
        static_cast<uint16_t>(lt.tm_mday + (lt.tm_mon + 1) * 32 + (lt.tm_year + 1900 - 1980) * 512);
    for (const char* h : {"cd", "local"}) {
      EXPECT_EQ(e[h]["time"].GetInt(), wantTime) << times[i] << " " << h;
      EXPECT_EQ(e[h]["date"].GetInt(), wantDate) << times[i] << " " << h;
      const auto* ts = extraOf(e[h], 0x5455);
      ASSERT_NE(ts, nullptr) << h;
      // The leading 01 says that only the modification time is present; four little-endian bytes
      // follow. For -34560000 they wrap to 0xFDF0A800, so the text is "0100a8f0fd".
      EXPECT_EQ(ts->GetString(), "01" + hexLe(static_cast<uint32_t>(times[i]), 4)) << times[i] << " " << h;
      EXPECT_EQ(e[h]["extras"].Size(), 1u) << h;
    }
  }
  expectIndependentReadersAccept(t.str("a.zip"));
}

// 65535 entries is where the 16-bit counts run out: from there on the ZIP64 end records carry them.
TEST(ZipWriter, SlowZip64EndRecordsFrom65535Entries) {
  // 65535 is 0xFFFF, the very value that sends a reader to the ZIP64 record, so 65534 is the
  // largest count the classic end record can state.
  for (uint64_t n : {uint64_t{65534}, uint64_t{65535}}) {
    TempDir t;
    const std::string zip = t.str("many.zip");
    {
      // The inner scope destroys the writer and then closes the file before it is inspected.
      FdSink sink(zip, 0);
      zip::Writer w(sink);
      for (uint64_t i = 0; i < n; ++i) {
        ASSERT_TRUE(w.startEntry({"data/" + std::to_string(i), zip::SourceFile{1700000000, false}}));
      }
      ASSERT_TRUE(w.finish());
    }
    auto d = inspectZip(zip, true);
    EXPECT_EQ(problemsOf(d), "") << n;
    EXPECT_EQ(d["count"].GetUint64(), n);
    const auto& eocd = d["eocd"];
    if (n < 65535) {
      EXPECT_TRUE(d["zip64eocd"].IsNull());
      EXPECT_EQ(eocd["entries"].GetUint64(), n);
      EXPECT_EQ(eocd["entriesDisk"].GetUint64(), n);
    } else {
      ASSERT_TRUE(d["zip64eocd"].IsObject()) << n;
      const auto& z = d["zip64eocd"];
      // The record size leaves out the signature and the size field itself: 56 - 12 = 44. Version
      // 45 stands for 4.5, the first with ZIP64.
      EXPECT_EQ(z["recordSize"].GetInt(), 44);
      EXPECT_EQ(z["madeBy"].GetInt(), 45);
      EXPECT_EQ(z["needed"].GetInt(), 45);
      EXPECT_EQ(z["entries"].GetUint64(), n);
      EXPECT_EQ(z["entriesDisk"].GetUint64(), n);
      EXPECT_EQ(d["zip64locator"]["disks"].GetInt(), 1);
      EXPECT_EQ(eocd["entries"].GetInt(), 0xFFFF);
      EXPECT_EQ(eocd["entriesDisk"].GetInt(), 0xFFFF);
      // The directory's size and offset would fit in 32 bits here, yet they carry the marker as
      // well once the ZIP64 record exists.
      EXPECT_EQ(eocd["cdSize"].GetUint(), 0xFFFFFFFFu);
      EXPECT_EQ(eocd["cdOffset"].GetUint(), 0xFFFFFFFFu);
    }
    // The small entries themselves never need ZIP64.
    const auto& last = d["entries"][1];
    EXPECT_EQ(last["cd"]["needed"].GetInt(), 20);
    EXPECT_EQ(extraOf(last["cd"], 1), nullptr);
    if (n == 65535) expectIndependentReadersAccept(zip);
  }
}

TEST(ZipWriter, Zip64FieldForLocalHeadersAtOrPast4GiB) {
  const uint64_t kMarker = 0xFFFFFFFF;
  const struct {
    uint64_t start;
    // In the first case the first header starts 40 bytes below the marker and alone takes 30 + 6
    // (name) + 9 (timestamp field) = 45 bytes, so the second must land beyond it. An offset equal
    // to the marker needs the field too, as it could not be told from "look in ZIP64".
    std::vector<bool> zip64Field; // per entry
  } cases[] = {
      {kMarker - 40, {false, true}}, // the second header lands past the marker
      {kMarker, {true, true}},       // the first header sits exactly at the marker
  };
  for (const auto& c : cases) {
    TempDir t;
    const std::string zip = t.str("far.zip");
    writeArchive(zip,
                 {{"data/a", zip::SourceFile{1700000000, false}, std::string(200, 'a')},
                  {"manifest.json", std::nullopt, "{}"}},
                 c.start);
    auto d = inspectZip(zip);
    EXPECT_EQ(problemsOf(d), "") << c.start;
    ASSERT_EQ(d["entries"].Size(), 2u);
    for (rapidjson::SizeType i = 0; i < 2; ++i) {
      const auto& e = d["entries"][i];
      const auto& cd = e["cd"];
      const uint64_t off = e["offset"].GetUint64();
      const auto* z64 = extraOf(cd, 1);
      ASSERT_EQ(z64 != nullptr, c.zip64Field[i]) << c.start << " entry " << i;
      EXPECT_EQ(cd["needed"].GetInt(), 20) << "only sizes raise the version";
      if (z64) {
        EXPECT_EQ(cd["offset"].GetUint(), kMarker);
        EXPECT_EQ(cd["csize"].GetUint(), kMarker);
        EXPECT_EQ(cd["usize"].GetUint(), kMarker);
        // All three values move into the field together, though only the offset is too large:
        // uncompressed size, compressed size, offset, 8 bytes each. A size of 200 reads
        // "c800000000000000".
        EXPECT_EQ(z64->GetString(),
                  hexLe(e["usize"].GetUint64(), 8) + hexLe(e["csize"].GetUint64(), 8) + hexLe(off, 8));
        // The ZIP64 field follows the extended timestamp where there is one.
        EXPECT_EQ(cd["extras"][cd["extras"].Size() - 1]["id"].GetInt(), 1);
      } else {
        EXPECT_EQ(cd["offset"].GetUint64(), off);
      }
      EXPECT_EQ(e["dd"]["sig"].GetUint(), 0x08074b50u);
    }
    // The central directory starts past 4 GiB: the ZIP64 end records carry it, whatever the count.
    ASSERT_TRUE(d["zip64eocd"].IsObject());
    const auto& z = d["zip64eocd"];
    EXPECT_EQ(z["recordSize"].GetInt(), 44);
    EXPECT_EQ(z["madeBy"].GetInt(), 45);
    EXPECT_EQ(z["needed"].GetInt(), 45);
    EXPECT_EQ(z["disk"].GetInt(), 0);
    EXPECT_EQ(z["cdDisk"].GetInt(), 0);
    EXPECT_EQ(z["entries"].GetUint64(), 2u);
    EXPECT_EQ(z["entriesDisk"].GetUint64(), 2u);
    EXPECT_GE(z["cdOffset"].GetUint64(), kMarker);
    EXPECT_EQ(d["zip64locator"]["disk"].GetInt(), 0);
    EXPECT_EQ(d["zip64locator"]["disks"].GetInt(), 1);
    for (const char* f : {"entries", "entriesDisk"}) EXPECT_EQ(d["eocd"][f].GetInt(), 0xFFFF) << f;
    for (const char* f : {"cdSize", "cdOffset"}) EXPECT_EQ(d["eocd"][f].GetUint(), kMarker) << f;
    expectIndependentReadersAccept(zip, SevenZip::Skip);
  }
}

// Blocks compressed elsewhere join only as a whole Deflate stream: an entry whose last block does
// not end the stream, or that mixes both ways of feeding, would make a corrupt archive.
TEST(ZipWriter, RefusesAnEntryWhoseAppendedBlocksDoNotEndTheStream) {
  // The zero first byte means not final and stored; then come the length 1 and its complement
  // 0xFFFE, both little-endian, and the one literal byte.
  zip::DeflatedBlock open{{0x00, 0x01, 0x00, 0xFE, 0xFF, 'x'}, 0, 1, false}; // stored, not final
  const struct {
    const char* what;
    std::function<Status(zip::Writer&)> feed;
    std::string message;
  } cases[] = {
      {"no final block", [&](zip::Writer& w) { return w.appendDeflated(open); },
       "zip: entry ended without its final Deflate block"},
      {"streamed, then appended",
       [&](zip::Writer& w) {
         if (auto s = w.write("x", 1); !s) return s;
         return w.appendDeflated(open);
       },
       "zip: entry fed both ways"},
  };
  for (const auto& c : cases) {
    TempDir t;
    FdSink sink(t.str("a.zip"), 0);
    zip::Writer w(sink);
    ASSERT_TRUE(w.startEntry({"data/a", zip::SourceFile{1700000000, false}}));
    Status s = c.feed(w);
    // The refusal may come while feeding or only at finish(), so finish() runs only if feeding
    // succeeded, and the first error is the one compared.
    if (s) s = w.finish();
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().message(), c.message) << c.what;
  }
}

} // namespace
