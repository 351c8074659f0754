#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/entry_digests.h"
#include "archive/reporters.h"
#include "archive_test_support.h"
#include "zip_builder.h"

namespace {
ProgressReporter quietProgress; // reports nothing
} // namespace

namespace {

struct Fixture {
  std::vector<std::string> contents;
  std::string bytes;
  std::unique_ptr<zip::Reader> reader;
};

// A few entries large enough to be hashed beside their inflating, among many small ones.
Fixture archiveOf(size_t count) {
  Fixture f;
  std::vector<ziptest::Item> items;
  for (size_t i = 0; i < count; ++i) {
    f.contents.push_back(i % 20 == 3 ? std::string((17u << 20) + i, static_cast<char>('a' + i % 26))
                                     : "small " + std::to_string(i));
    items.push_back({.name = "data/" + std::to_string(i), .data = f.contents.back()});
  }
  f.bytes = ziptest::build(items);
  f.reader = std::move(*zip::Reader::openMemory(f.bytes));
  return f;
}

std::vector<size_t> allEntries(size_t count) {
  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = i;
  return order;
}

} // namespace

TEST(EntryDigests, LeftWithResultsUntakenStopsAndJoinsEveryWorker) {
  Fixture f = archiveOf(60);
  for (unsigned workers : {1u, 2u, 8u}) {
    EntryDigests digests(*f.reader, allEntries(60), workers, quietProgress);
    auto first = digests.take(0);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(*first, archivetest::sha256(f.contents[0]));
    // The destructor runs with large entries still being hashed; the test hangs or crashes if
    // a worker is left behind.
  }
}

TEST(EntryDigests, AnEntryAskedOutOfTheAnnouncedOrderIsStillRight) {
  Fixture f = archiveOf(24);
  EntryDigests digests(*f.reader, allEntries(24), 3, quietProgress);
  for (size_t e : {23u, 3u, 0u, 1u, 2u, 3u, 4u}) {
    auto d = digests.take(e);
    ASSERT_TRUE(d.has_value()) << e << ": " << d.error().message();
    EXPECT_EQ(*d, archivetest::sha256(f.contents[e])) << e;
  }
}
