// Sockets, FIFOs and devices hold no data of the application's: the scan lists none of them as a
// file (a backup would try to read them, and a FIFO blocks its reader) and says it saw them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "archive/scan.h"
#include "archive/writer_test_support.h"
#include "platform/fs.h"

namespace {

using namespace writer_test;

TEST(ScanDataDir, SpecialFilesAreSkippedAndNoted) {
  TempDir t;
  const fs::path data = t.path() / "data";
  writeFile(data / "kuv.db", "db");
  fs::create_directories(data / "sub");
  ASSERT_EQ(::mkfifo((data / "sub" / "pipe").c_str(), 0644), 0);
  const int sock = boundSocket(data / "s.sock");
  ASSERT_GE(sock, 0);
  // A device node needs the right to make one (root outside a restricted container).
  const bool device = ::mknod((data / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;

  platform::RealFileSystem realFs;
  auto r = archive::scanDataDir(data.string(), realFs);
  ::close(sock);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->files, std::vector<std::string>{"kuv.db"}) << (device ? "with a device" : "without a device");
  EXPECT_EQ(r->dirs, std::vector<std::string>{"sub"});
  EXPECT_TRUE(r->specialFilesSkipped);
  EXPECT_FALSE(r->linksSkipped);
}

// The notices of what the walk left out, in the one order every walk a reporter hears gives them:
// links, then special files; none for a folder that held neither.
TEST(ScanDataDirReporting, SkippedKindsBecomeNoticesInOneOrder) {
  struct Recorder : archive::BackupReporter {
    std::vector<std::string> said;
    void linksSkipped() override { said.push_back("links"); }
    void specialFilesSkipped() override { said.push_back("special"); }
  };
  struct Case {
    bool link, fifo;
    std::vector<std::string> want;
  };
  for (const Case& c : std::initializer_list<Case>{{false, false, {}},
                                                   {true, false, {"links"}},
                                                   {false, true, {"special"}},
                                                   {true, true, {"links", "special"}}}) {
    TempDir t;
    const fs::path data = t.path() / "data";
    writeFile(data / "kuv.db", "db");
    // Deep in the tree, and the FIFO's folder walked first: the order is the rule's, not the walk's.
    fs::create_directories(data / "a" / "deep");
    fs::create_directories(data / "z");
    if (c.fifo) ASSERT_EQ(::mkfifo((data / "a" / "deep" / "pipe").c_str(), 0644), 0);
    if (c.link) fs::create_symlink("../kuv.db", data / "z" / "link");
    platform::RealFileSystem realFs;
    Recorder r;
    auto scan = archive::scanDataDirReporting(data.string(), realFs, r);
    ASSERT_TRUE(scan) << scan.error().message();
    EXPECT_EQ(scan->files, std::vector<std::string>{"kuv.db"});
    EXPECT_EQ(r.said, c.want) << "link " << c.link << ", fifo " << c.fifo;
  }
}

} // namespace
