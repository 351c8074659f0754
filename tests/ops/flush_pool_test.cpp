// The flushes of the restore's extracted files: every file flushed and closed whoever gets to
// run them, and the failure reported is that of the earliest file handed in, whichever fails first.
#include "concurrency/refusing_starter.h"
#include "ops/flush_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/fs.h"

using namespace ops;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fails the flush of files whose names end in "bad"; the flush of "slow-bad" fails late, after
// the later files' flushes, and a flush can be held until the test lets it go.
class FlushFs : public platform::RealFileSystem {
public:
  std::atomic<int> syncs{0};
  std::atomic<bool> hold{false};
  Status syncFile(platform::File& f) override {
    const std::string p = fs::read_symlink("/proc/self/fd/" + std::to_string(f.nativeHandle())).string();
    ++syncs;
    while (hold.load()) std::this_thread::sleep_for(1ms);
    if (p.ends_with("slow-bad")) std::this_thread::sleep_for(30ms);
    if (p.ends_with("bad")) return fail("injected flush failure of " + fs::path(p).filename().string());
    return platform::RealFileSystem::syncFile(f);
  }
};

size_t openFiles() {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

class FlushPoolTest : public testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kuv_flush_pool_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  platform::File create(const std::string& name) {
    auto f = platform::File::open((dir_ / name).string(), platform::File::Mode::CreateNew);
    EXPECT_TRUE(f.has_value()) << name;
    EXPECT_TRUE(f->writeAll("data", 4).has_value());
    return std::move(*f);
  }

  fs::path dir_;
  FlushFs fs_;
};

TEST_F(FlushPoolTest, ReportsTheEarliestSubmittedFailureWhateverFailsFirst) {
  // 0 threads: the submitting thread flushes; 2: fewer than asked for; 64: all of them.
  for (int allowed : {0, 2, 64}) {
    SCOPED_TRACE(testing::Message() << allowed << " threads allowed");
    fs_.syncs = 0;
    const size_t before = openFiles();
    RefusingStarter starter(allowed);
    FlushPool pool(fs_, 8, starter);
    const int files = 40;
    for (int i = 0; i < files; ++i) {
      const std::string name = std::to_string(allowed) + "-" + std::to_string(i) +
                               (i == 7              ? "-slow-bad"
                                : i == 9 || i == 30 ? "-bad"
                                                    : "");
      pool.submit(create(name), name);
    }
    Status s = pool.finish("flush of ");
    ASSERT_FALSE(s.has_value());
    const std::string first = std::to_string(allowed) + "-7-slow-bad";
    EXPECT_EQ(s.error().message(), "flush of " + first + ": injected flush failure of " + first);
    EXPECT_EQ(fs_.syncs.load(), files);
    EXPECT_EQ(openFiles(), before); // every file closed, the failed ones too
  }
}

TEST_F(FlushPoolTest, WithoutAFailureFinishSucceeds) {
  RefusingStarter none(0);
  FlushPool idle(fs_, 4, none);
  EXPECT_TRUE(idle.finish("x").has_value());
  FlushPool pool(fs_, 4);
  for (int i = 0; i < 10; ++i) pool.submit(create(std::to_string(i)), std::to_string(i));
  EXPECT_TRUE(pool.finish("x").has_value());
  EXPECT_EQ(fs_.syncs.load(), 10);
}

// Destroyed unfinished, the pool closes the files it has not begun without flushing them, lets
// the running flush end and joins its worker.
TEST_F(FlushPoolTest, DestroyedUnfinishedClosesTheWaitingFilesUnflushed) {
  const size_t before = openFiles();
  RefusingStarter one(1);
  auto pool = std::make_unique<FlushPool>(fs_, 16, one);
  fs_.hold = true;
  pool->submit(create("held"), "held");
  while (fs_.syncs.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 10; ++i) pool->submit(create(std::to_string(i)), std::to_string(i));
  EXPECT_EQ(openFiles(), before + 11);
  std::thread destroyer([&] { pool.reset(); });
  while (openFiles() > before + 1) std::this_thread::sleep_for(1ms); // the waiting ones are closed
  fs_.hold = false;
  destroyer.join();
  EXPECT_EQ(fs_.syncs.load(), 1);
  EXPECT_EQ(openFiles(), before);
}

} // namespace
