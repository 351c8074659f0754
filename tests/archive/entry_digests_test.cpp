#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "archive/entry_digests.h"
#include "archive/reporters.h"
#include "archive/verifier.h"
#include "archive_test_support.h"
#include "zip_builder.h"

using namespace archive;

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

// Small entries go to the workers in batches, read ahead together, on an inflater that goes from
// one entry to the next. A faulty entry anywhere in a batch (its first, its last, after a stream
// left half read) fails alone and in its own turn; its neighbours read as if each were read by
// itself, whatever the order asked for and the number of workers.
TEST(EntryDigests, EveryEntryOfABatchReadsAsIfReadAlone) {
  constexpr size_t kCount = 200;
  const size_t batch = EntryDigests::kHashBatchEntries;
  std::vector<ziptest::Item> items;
  for (size_t i = 0; i < kCount; ++i) {
    ziptest::Item it{.name = "data/" + std::to_string(i),
                     .data = "entry " + std::to_string(i) + std::string(i * 37 % 900, 'x')};
    if (i % 7 == 2) it.descriptor = true;
    if (i == 5) it.method = 0;
    if (i == 0 || i == batch - 1) it.crc = 0x12345678;        // checksum error
    if (i == batch) it.usize = it.data.size() - 3;            // longer than recorded
    if (i == batch + 1) it.data = std::string(3u << 20, 'z'); // more than a batch's bytes
    if (i == 2 * batch + 1) it.usize = uint64_t{15} << 20;    // claims more than it holds
    if (i == 2 * batch + 8) {
      it.descriptor = true;
      it.descriptorCrc = 0x9abcdef0; // the descriptor differs
    }
    if (i == kCount - 1) it.crc = 0x1;
    items.push_back(std::move(it));
  }
  const std::string bytes = ziptest::build(items);
  auto reader = std::move(*zip::Reader::openMemory(bytes));

  std::vector<size_t> inOrder = allEntries(kCount), shuffled = inOrder;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  size_t failures = 0;
  for (const auto& order : {inOrder, shuffled}) {
    for (unsigned workers : {1u, 2u, 8u}) {
      EntryDigests digests(*reader, order, workers, quietProgress);
      for (size_t e : order) {
        const auto alone = hashZipEntry(*reader, reader->entries()[e]);
        const auto got = digests.take(e);
        ASSERT_EQ(got.has_value(), alone.has_value()) << e << " with " << workers;
        if (alone) {
          EXPECT_EQ(*got, *alone) << e << " with " << workers;
          EXPECT_EQ(*got, archivetest::sha256(items[e].data)) << e;
        } else {
          EXPECT_EQ(got.error().message(), alone.error().message()) << e << " with " << workers;
          EXPECT_EQ(got.error().kind(), alone.error().kind()) << e;
          ++failures;
        }
      }
    }
  }
  EXPECT_EQ(failures, 6u * 6u); // the six faulty entries, in each of the six runs
}

// Past its budget the hashing stops: each entry it did not finish fails with the budget's own
// kind, which is how the verifier tells "stop here" from an entry's own failure, and an entry
// hashed within the budget keeps its digest. With workers hashing ahead the entries that lose
// vary, never the bytes: those hashed in full fit the budget together.
TEST(EntryDigests, PastTheBudgetEveryUnfinishedEntryFailsWithTheBudgetsKind) {
  constexpr size_t kCount = 12;
  constexpr size_t kSize = 100000;
  std::vector<ziptest::Item> items;
  for (size_t i = 0; i < kCount; ++i)
    items.push_back(
        {.name = "data/" + std::to_string(i), .data = std::string(kSize, static_cast<char>('a' + i))});
  const std::string bytes = ziptest::build(items);
  auto reader = std::move(*zip::Reader::openMemory(bytes));
  constexpr int64_t kBudget = 5 * kSize / 2;
  for (unsigned workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    EntryDigests digests(*reader, allEntries(kCount), workers, quietProgress, kBudget);
    size_t hashed = 0;
    for (size_t e = 0; e < kCount; ++e) {
      const auto got = digests.take(e);
      if (got) {
        EXPECT_EQ(*got, archivetest::sha256(items[e].data)) << e;
        ++hashed;
      } else {
        EXPECT_EQ(got.error().kind(), ErrorKind::InflateBudgetSpent) << e << ": " << got.error().message();
        EXPECT_EQ(got.error().message(), kInflatedTooMuch) << e;
      }
    }
    EXPECT_LE(static_cast<int64_t>(hashed * kSize), kBudget);
    if (workers == 1) EXPECT_EQ(hashed, 2u) << "in order, the first two fit and the third does not";
  }
}
