// The counts of the end records. Every archive here is whole and readable as the record that
// counts more entries says, so only the check of the counts themselves refuses it: another
// reader that took the other count would see another set of entries.
#include <gtest/gtest.h>

#include <string>

#include "archive/zip/zip_reader.h"
#include "zip_builder.h"

namespace {

void patch16(std::string& z, size_t at, uint16_t v) {
  z[at] = static_cast<char>(v & 0xFF);
  z[at + 1] = static_cast<char>(v >> 8);
}

const std::vector<ziptest::Item> kTwo = {{.name = "a", .data = "first", .method = 0},
                                         {.name = "b", .data = "second", .method = 0}};

TEST(ZipEndRecords, CountsThatDisagreeRefuseTheArchive) {
  const std::string classic = ziptest::build(kTwo);
  const std::string wide = ziptest::build(kTwo, {.zip64End = true});
  const size_t end = classic.size() - 22; // the end record, no comment
  const size_t wideEnd = wide.size() - 22;
  ASSERT_TRUE(zip::Reader::openMemory(classic));
  ASSERT_TRUE(zip::Reader::openMemory(wide));

  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  std::vector<Case> cases;
  {
    std::string z = classic;
    patch16(z, end + 8, 1); // entries on this disk; the total stays 2
    cases.push_back({"fewer entries on this disk than in all", z,
                     "zip: end of central directory record is damaged (entry counts 1 and 2)"});
  }
  {
    std::string z = classic;
    patch16(z, end + 8, 3);
    cases.push_back({"more entries on this disk than in all", z,
                     "zip: end of central directory record is damaged (entry counts 3 and 2)"});
  }
  {
    std::string z = wide;
    patch16(z, wideEnd + 10, 1); // the end record's total, not the ZIP64 marker; on this disk stays one
    cases.push_back({"an end record counting fewer entries than its ZIP64 record", z,
                     "zip: the end record and the zip64 end record disagree (entries 1 and 2)"});
  }
  for (const Case& c : cases) {
    auto r = zip::Reader::openMemory(c.bytes);
    ASSERT_FALSE(r) << c.what << ": opened with " << (*r)->entries().size() << " entries";
    EXPECT_EQ(r.error().message(), c.error) << c.what;
    EXPECT_TRUE(r.error().is(ErrorKind::ZipFormat)) << c.what;
  }
}

} // namespace
