// The backup's block-parallel compression: the same archive from any number of workers, one that
// every independent reader accepts, and no thread left behind when the backup fails.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "archive/backup_writer.h"
#include "archive/writer_test_support.h"
#include "archive/zip/deflate_pool.h"
#include "concurrency/refusing_starter.h"
#include "concurrency/threads.h"
#include "platform/fs.h"
#include "platform/sha256.h"

using namespace archive;

namespace {
// The real file system, for the calls that take one.
platform::RealFileSystem realFs;
BackupReporter quiet; // reports nothing
} // namespace

namespace {

using namespace writer_test;

constexpr size_t kBlock = zip::kDeflateBlockSize;

// Deterministic bytes: words (compressible, with matches reaching back across block boundaries)
// or noise (incompressible).
std::string wordsOf(size_t n, uint32_t seed) {
  static const char* words[] = {"kanban ", "card ",     "board ", "任务 ",
                                "完成 ",   "deadline ", "owner ", "{\"id\": "};
  std::string s;
  uint32_t x = seed;
  while (s.size() < n) s += words[(x = x * 1103515245 + 12345) >> 29];
  s.resize(n);
  return s;
}

std::string noiseOf(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (char& c : s) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  return s;
}

std::string sha256Of(const std::string& s) {
  platform::Sha256 d;
  d.update(s.data(), s.size());
  return d.hexDigest();
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

struct BackupRun {
  Status status;
  Manifest written;
};

BackupRun backupWith(const fs::path& data, const std::string& zip, unsigned workers,
                     platform::FileSystem& fsys = realFs, int threadsAllowed = 1000) {
  BackupRun r;
  RefusingStarter starter(threadsAllowed);
  testing::internal::CaptureStdout();
  r.status = createBackupZip({.dataDir = data.string(),
                              .zipPath = zip,
                              .encrypted = false,
                              .written = &r.written,
                              .workers = workers,
                              .threads = &starter},
                             fsys, quiet);
  testing::internal::GetCapturedStdout();
  return r;
}

std::string messageOf(const Status& s) {
  return s ? "success" : s.error().message();
}

TEST(ParallelBackup, SameArchiveFromAnyNumberOfWorkersAndEveryReaderAcceptsIt) {
  TempDir t;
  const fs::path data = t.path() / "data";
  // Sizes around the block size and the 65535-byte limit of a stored block; compressible and
  // incompressible runs inside one file; an empty file; many small files after big ones.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a-words.txt", wordsOf(5 * kBlock + 777, 1)},
      {"b-noise.jpg", noiseOf(3 * kBlock + 65535, 2)},
      {"c-mixed.bin", wordsOf(kBlock, 3) + noiseOf(kBlock + 100000, 4) + wordsOf(70000, 5)},
      {"d-two-blocks.txt", wordsOf(2 * kBlock, 6)},
      {"e-one-block.jpg", noiseOf(kBlock, 7)},
      {"f-one-byte-over.txt", wordsOf(kBlock + 1, 8)},
      {"g-empty", ""},
      {"h-stored-limit.jpg", noiseOf(65535, 9)},
  };
  std::map<std::string, std::string> content; // archive name → bytes
  for (const auto& [rel, bytes] : files) {
    writeFile(data / rel, bytes);
    content["data/" + rel] = bytes;
  }
  for (int i = 0; i < 60; ++i) {
    const std::string rel = "notes/n" + std::to_string(100 + i) + ".json";
    const std::string bytes = i % 7 == 3 ? noiseOf(300 + i, 100 + i) : wordsOf(200 + 97 * i, 100 + i);
    writeFile(data / rel, bytes);
    content["data/" + rel] = bytes;
  }

  std::string firstData;
  Manifest firstManifest;
  // Workers asked for, and how many threads could be started (a process limit reached).
  const std::pair<unsigned, int> runs[] = {{0, 1000}, {1, 1000}, {2, 1000}, {7, 1000}, {4, 1}, {4, 0}};
  for (const auto& [workers, threadsAllowed] : runs) {
    const std::string zip =
        t.str("w" + std::to_string(workers) + "-" + std::to_string(threadsAllowed) + ".zip");
    BackupRun r = backupWith(data, zip, workers, realFs, threadsAllowed);
    ASSERT_TRUE(r.status) << workers << ": " << messageOf(r.status);
    auto d = inspectZip(zip);
    ASSERT_EQ(problemsOf(d), "") << workers;
    const auto& entries = d["entries"];
    ASSERT_EQ(entries.Size(), content.size() + 1);
    const auto& manifestEntry = entries[entries.Size() - 1];
    ASSERT_STREQ(manifestEntry["name"].GetString(), "manifest.json");
    // Everything before the manifest (whose creation time may differ by a second) is identical.
    const std::string bytes = readFile(zip).substr(0, manifestEntry["offset"].GetUint64());
    if (workers == 0) {
      firstData = bytes;
      firstManifest = r.written;
      // What comes out of every entry, as Python's zipfile inflates it, is what went in; the
      // manifest records the same digests.
      for (rapidjson::SizeType i = 0; i + 1 < entries.Size(); ++i) {
        const std::string name = entries[i]["name"].GetString();
        ASSERT_TRUE(content.contains(name)) << name;
        EXPECT_EQ(entries[i]["sha256"].GetString(), sha256Of(content[name])) << name;
        EXPECT_EQ(r.written.Files[i].Path, name);
        EXPECT_EQ(r.written.Files[i].SHA256, sha256Of(content[name])) << name;
        EXPECT_EQ(entries[i]["usize"].GetUint64(), content[name].size()) << name;
      }
      // Words are compressed, noise is stored (5 bytes of header per 65535 bytes at most).
      auto csize = [&](const std::string& name) {
        for (const auto& e : entries.GetArray()) {
          if (name == e["name"].GetString()) return e["csize"].GetUint64();
        }
        return uint64_t{0};
      };
      EXPECT_LT(csize("data/a-words.txt"), content["data/a-words.txt"].size() / 3);
      const size_t noise = content["data/b-noise.jpg"].size();
      EXPECT_LE(csize("data/b-noise.jpg"), noise + 5 * (noise / 65535 + 4));
      expectIndependentReadersAccept(zip);
    } else {
      EXPECT_TRUE(bytes == firstData)
          << workers << " workers (" << threadsAllowed << " started) made other bytes than none";
      ASSERT_EQ(r.written.Files.size(), firstManifest.Files.size());
      for (size_t i = 0; i < r.written.Files.size(); ++i) {
        EXPECT_EQ(r.written.Files[i].SHA256, firstManifest.Files[i].SHA256) << workers;
      }
    }
  }
}

// Opens /proc/self/mem for one file, whose first read fails, or /dev/full for the archive, whose
// every write fails.
class SwappingFs : public platform::RealFileSystem {
public:
  std::string swapOf, swapTo;
  Result<platform::File> openRead(const std::string& p) override {
    return RealFileSystem::openRead(p == swapOf ? swapTo : p);
  }
  Result<platform::File> openWrite(const std::string& p, platform::File::Mode mode) override {
    if (p != swapOf) return RealFileSystem::openWrite(p, mode);
    if (auto created = RealFileSystem::openWrite(p, mode); !created) return created;
    return RealFileSystem::openWrite(swapTo, platform::File::Mode::Truncate);
  }
};

// A failure while blocks of earlier files are still being compressed stops the job with the
// failed step's message, in its turn, and leaves neither an archive nor a running thread.
TEST(ParallelBackup, FailureWhileBlocksAreInFlightJoinsEveryWorker) {
  const struct {
    const char* what;
    bool failArchive; // else the second file's read fails
    std::string message;
  } cases[] = {
      {"reading the next file fails", false, "读取文件失败 b.txt: read: Input/output error"},
      {"writing the archive fails", true, "写入备份文件 {zip} 失败: write: No space left on device"},
  };
  // ThreadSanitizer starts a helper thread of its own with the first thread of the process; one
  // thread started and joined first puts it there before anything is counted.
  std::thread([] {}).join();
  for (const auto& c : cases) {
    TempDir t;
    const fs::path data = t.path() / "data";
    // Incompressible where the archive's write fails: its 1 MiB write buffer fills, and the first
    // write fails, while blocks of a.txt are still in flight.
    writeFile(data / "a.txt", c.failArchive ? noiseOf(40 * kBlock, 1) : wordsOf(40 * kBlock, 1));
    writeFile(data / "b.txt", wordsOf(3 * kBlock, 2));
    const std::string zip = t.str("backup.zip");
    SwappingFs sfs;
    sfs.swapOf = c.failArchive ? zip + ".partial" : (data / "b.txt").string();
    sfs.swapTo = c.failArchive ? "/dev/full" : "/proc/self/mem";
    const size_t before = threadCount();
    BackupRun r = backupWith(data, zip, 4, sfs);
    std::string want = c.message;
    if (auto at = want.find("{zip}"); at != std::string::npos) want.replace(at, 5, zip);
    EXPECT_TRUE(messageOf(r.status).starts_with(want)) << c.what << ": " << messageOf(r.status);
    EXPECT_EQ(threadCount(), before) << c.what;
    EXPECT_FALSE(fs::exists(zip)) << c.what;
    EXPECT_FALSE(fs::exists(zip + ".partial")) << c.what;
  }
}

// Small files are read, hashed and compressed whole by the workers, many to a hand-off; one that
// cannot be read fails the backup in its turn: every file before it is stored, in order, none
// after it, and no archive or thread is left.
TEST(ParallelBackup, UnreadableSmallFileAmongManyFailsInItsTurn) {
  TempDir t;
  const fs::path data = t.path() / "data";
  for (int i = 0; i < 300; ++i) writeFile(data / ("f" + std::to_string(1000 + i)), wordsOf(100 + 13 * i, i));
  struct Recording : BackupReporter {
    std::vector<std::string> stored;
    void fileStored(const std::string& name, int64_t) override { stored.push_back(name); }
  };
  for (unsigned workers : {0u, 2u, 4u}) {
    const std::string zip = t.str("w" + std::to_string(workers) + ".zip");
    SwappingFs sfs;
    sfs.swapOf = (data / "f1230").string();
    sfs.swapTo = "/proc/self/mem";
    Recording reporter;
    const size_t before = threadCount();
    const Status st =
        createBackupZip({.dataDir = data.string(), .zipPath = zip, .workers = workers}, sfs, reporter);
    EXPECT_TRUE(messageOf(st).starts_with("读取文件失败 f1230: read: ")) << workers << ": " << messageOf(st);
    ASSERT_EQ(reporter.stored.size(), 230u) << workers;
    EXPECT_EQ(reporter.stored.back(), "data/f1229") << workers;
    EXPECT_EQ(threadCount(), before) << workers;
    EXPECT_FALSE(fs::exists(zip)) << workers;
    EXPECT_FALSE(fs::exists(zip + ".partial")) << workers;
  }
}

// A file sized as small that grows past a block once it is open is read to its end where it was
// opened, and recorded with the time it had then (its growth gave it a new one): its entry holds
// the bytes the block path makes of the same content at that time.
TEST(ParallelBackup, SmallFileGrownPastABlockIsStoredAsTheBlockPathStoresIt) {
  TempDir t;
  const std::string head = wordsOf(1000, 1);
  const std::string tail = wordsOf(2 * kBlock + 5000, 2) + noiseOf(kBlock, 3);
  const fs::path grown = t.path() / "grown", whole = t.path() / "whole";
  for (const fs::path& d : {grown, whole}) {
    writeFile(d / "a.txt", "before");
    writeFile(d / "b.txt", d == grown ? head : head + tail);
    writeFile(d / "c.txt", "after");
    for (const char* f : {"a.txt", "b.txt", "c.txt"})
      fs::last_write_time(d / f, fs::file_time_type(std::chrono::seconds(1700000000)));
  }
  struct GrowingFs : platform::RealFileSystem {
    std::string path, tail;
    Result<platform::File> openRead(const std::string& p) override {
      auto r = RealFileSystem::openRead(p);
      if (p == path) {
        std::ofstream(p, std::ios::app | std::ios::binary) << tail;
        fs::last_write_time(p, fs::file_time_type(std::chrono::seconds(1700000100)));
      }
      return r;
    }
  };
  for (unsigned workers : {0u, 2u}) {
    writeFile(grown / "b.txt", head); // as it was before the last run grew it
    fs::last_write_time(grown / "b.txt", fs::file_time_type(std::chrono::seconds(1700000000)));
    fs::last_write_time(whole / "b.txt", fs::file_time_type(std::chrono::seconds(1700000100)));
    GrowingFs gfs;
    gfs.path = (grown / "b.txt").string();
    gfs.tail = tail;
    const std::string grownZip = t.str("grown" + std::to_string(workers) + ".zip");
    const std::string wholeZip = t.str("whole" + std::to_string(workers) + ".zip");
    BackupRun g = backupWith(grown, grownZip, workers, gfs);
    BackupRun w = backupWith(whole, wholeZip, workers);
    ASSERT_TRUE(g.status) << messageOf(g.status);
    ASSERT_TRUE(w.status) << messageOf(w.status);
    ASSERT_EQ(g.written.Files.size(), 3u);
    EXPECT_EQ(g.written.Files[1].Size, static_cast<int64_t>(head.size() + tail.size()));
    EXPECT_EQ(g.written.Files[1].SHA256, sha256Of(head + tail));
    const auto d = inspectZip(grownZip);
    ASSERT_EQ(problemsOf(d), "");
    const uint64_t manifestAt = d["entries"][3]["offset"].GetUint64();
    EXPECT_TRUE(readFile(grownZip).substr(0, manifestAt) == readFile(wholeZip).substr(0, manifestAt))
        << workers;
  }
}

// A block goes into stored blocks, without a search for matches, only when Huffman coding alone
// would save under 1 %: above 7.92 bits per byte of order-0 entropy. Bytes spread evenly over k
// values carry log2(k) bits each: 242 values give 7.919 (still compressed), 243 give 7.925.
TEST(BlockCompression, StoredOnlyAboveTheEntropyThreshold) {
  const struct {
    unsigned values;
    bool stored;
  } cases[] = {{2, false}, {200, false}, {242, false}, {243, true}, {256, true}};
  for (const auto& c : cases) {
    std::vector<unsigned char> block(kBlock);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i % c.values);
    uint32_t x = c.values;
    for (size_t i = block.size() - 1; i > 0; --i)
      std::swap(block[i], block[(x = x * 1103515245 + 12345) % (i + 1)]);
    EXPECT_EQ(zip::looksIncompressible(block), c.stored) << c.values << " values";
  }
  EXPECT_FALSE(zip::looksIncompressible({})) << "an empty entry ends its stream in two bytes, not five";
}

} // namespace
