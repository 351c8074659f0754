// An interrupt while the safety backup is read back: the archive already has its real name, and
// it is no backup until the read-back passes, so the interrupt must remove it. Driven by a real
// SIGINT that the file system raises as the read-back opens the archive, and then holds the main
// thread there, so the interrupt's watcher alone decides what is left.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "archive/archive_test_support.h"
#include "disk_names.h"
#include "ops/interrupt_exit.h"
#include "ops/safety_backup.h"
#include "platform/fs.h"

namespace {

using archivetest::TempDir;
using archivetest::writeFile;
namespace fs = std::filesystem;

// Raises SIGINT when the read-back opens the written archive and keeps that open from returning:
// the process must end in the watcher. Past a minute it gives up, and the test fails on the
// process that did not end.
class InterruptAtReadBack : public platform::RealFileSystem {
public:
  Result<platform::File> openRead(const std::string& path) override {
    if (path.ends_with(kArchiveExtension)) {
      std::raise(SIGINT);
      std::this_thread::sleep_for(std::chrono::minutes(1));
      return fail("the interrupt did not end the process");
    }
    return RealFileSystem::openRead(path);
  }
};

TEST(SafetyBackupInterrupt, DuringTheReadBackRemovesTheArchive) {
#if defined(__SANITIZE_THREAD__)
  // The death test forks a process that has threads, which ThreadSanitizer cannot follow (it
  // reports the inherited locks); the AddressSanitizer run covers it.
  GTEST_SKIP();
#endif
  TempDir dir;
  const fs::path data = fs::path(dir.path()) / "data";
  fs::create_directories(data / "sub");
  writeFile((data / kDatabaseName).string(), "db");
  writeFile((data / "sub" / "a.txt").string(), "a");
  const fs::path work = fs::path(dir.path()) / "work";
  fs::create_directories(work);

  EXPECT_EXIT(
      {
        fs::current_path(work); // the work folders are relative to the current directory
        InterruptAtReadBack files;
        ops::InterruptExit onInterrupt(files);
        (void)ops::autoBackupBeforeRestore(data.string(), files, onInterrupt);
      },
      testing::ExitedWithCode(130), "");

  const fs::path autoFolder = work / kWorkRoot / kAutoBackupFolder;
  ASSERT_TRUE(fs::is_directory(autoFolder)); // the backup was made there
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(autoFolder)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << "left behind: " << left.front();
  EXPECT_TRUE(fs::is_regular_file(data / "sub" / "a.txt")); // the data is never touched
}

} // namespace
