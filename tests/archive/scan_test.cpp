/*
 * Builds small directory trees on the real disk and compares what scanDataDir returns for them:
 * files, directories and whether a link was skipped. A short item notation describes each tree,
 * build turns it into real entries, and native converts expected paths to the platform's separator
 * before comparison. Each scan reads a TempDir that is removed when its scope ends. The permission
 * check runs its scan through a helper that may fork, so its outcome comes back as one string.
 */
#include <gtest/gtest.h>

#include <vector>

#include "archive/scan.h"
#include "archive/writer_test_support.h"
#include "platform/fs.h"
#include "platform/path.h"

using namespace archive;

namespace {
// The real file system, for the calls that take one.
platform::RealFileSystem realFs;
} // namespace

namespace {

using namespace writer_test;

// "d:rel" a directory, "l:rel>target" a symbolic link, anything else a file with that path.
void build(const fs::path& root, const std::vector<std::string>& items) {
  // The root is made even for an empty item list, so that case scans an existing empty directory,
  // not a missing one.
  fs::create_directories(root);
  for (const std::string& it : items) {
    if (it.starts_with("d:")) {
      fs::create_directories(root / it.substr(2));
    } else if (it.starts_with("l:")) {
      const size_t gt = it.find('>');
      // The count is gt - 2 because the path starts after "l:". For "l:sub/to-dir>.." the ">" is
      // at 12, so 10 characters give "sub/to-dir". The target is stored as written, relative to
      // the link's own folder, and need not exist.
      fs::path link = root / it.substr(2, gt - 2);
      fs::create_directories(link.parent_path());
      fs::create_symlink(it.substr(gt + 1), link);
    } else {
      // writeFile makes the parent folders, so "kuv.db.5.tmp/inner" yields a directory whose name
      // looks like a temporary file.
      writeFile(root / it, "x");
    }
  }
}

// Expected paths are written with "/"; the scan gives native separators.
std::vector<std::string> native(std::vector<std::string> v) {
  for (auto& s : v) std::replace(s.begin(), s.end(), '/', path::kSep);
  return v;
}

TEST(ScanDataDir, ListsWhatABackupHolds) {
  const struct {
    const char* what;
    std::vector<std::string> items;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    bool notice;
  } cases[] = {
      {"empty data directory", {}, {}, {}, false},
      {"only the top-level log folder is left out",
       {"log/a.txt", "log/deep/b.txt", "Log/x", "sub/log/y", "d:LOG"},
       {"Log/x", "sub/log/y"},
       {"LOG", "Log", "sub", "sub/log"},
       false},
      {"a top-level file named log is data", {"log", "a"}, {"a", "log"}, {}, false},
      {"database temporary files at any depth",
       {"kuv.db", "kuv.db.123.tmp", "sub/kuv.db.9.tmp", "kuv.db.tmp", "kuv.db.1.tmp.bak", "KUV.DB.1.TMP",
        "kuv.db-wal", "kuvXdb.1.tmp", "kuv.db.\xD9\xA1.tmp", "kuv.db.5.tmp/inner"},
       {"KUV.DB.1.TMP", "kuv.db", "kuv.db-wal", "kuv.db.1.tmp.bak", "kuv.db.5.tmp/inner", "kuv.db.tmp",
        "kuv.db.\xD9\xA1.tmp", "kuvXdb.1.tmp"},
       {"kuv.db.5.tmp", "sub"},
       false},
      {"links anywhere give one notice and are never followed",
       {"a.txt", "l:to-file>a.txt", "sub/b", "l:sub/to-dir>..", "l:dangling>nowhere"},
       {"a.txt", "sub/b"},
       {"sub"},
       true},
      // Whole paths in byte order of the native form: on POSIX "/" sorts before "0".
      {"byte order of native paths",
       {"a0", "a/b", "a.txt", "b/中", "b/z"},
       {"a.txt", "a/b", "a0", "b/z", "b/中"},
       {"a", "b"},
       false},
      {"empty directories are listed", {"d:e1", "d:e1/e2", "f"}, {"f"}, {"e1", "e1/e2"}, false},
  };
  for (const auto& c : cases) {
    TempDir t;
    const fs::path root = t.path() / "data";
    build(root, c.items);
    auto r = scanDataDir(root.string(), realFs);
    // Stops the test before r is dereferenced without a value.
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->files, native(c.files)) << c.what;
    EXPECT_EQ(r->dirs, native(c.dirs)) << c.what;
    EXPECT_EQ(r->linksSkipped, c.notice) << c.what;
  }
}

TEST(ScanDataDir, DataDirectoryThatIsALinkYieldsNothing) {
  TempDir t;
  build(t.path() / "real", {"a.txt", "sub/b"});
  // The root itself is the link here. The scan succeeds with nothing in it, and the notice stays
  // off because that flag concerns links found inside the tree.
  fs::create_directory_symlink(t.path() / "real", t.path() / "data");
  auto r = scanDataDir(t.str("data"), realFs);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->linksSkipped);
  EXPECT_TRUE(r->files.empty());
  EXPECT_TRUE(r->dirs.empty());
}

TEST(ScanDataDir, FailsWhenTheRootOrASubfolderCannotBeRead) {
  TempDir t;
  auto missing = scanDataDir(t.str("missing"), realFs);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("遍历数据目录失败: ")) << missing.error().message();
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_TRUE(missing.error().cause()->notFound());

  // A walk that cannot list a folder fails as a whole: a partial list would make a partial backup.
  build(t.path() / "data", {"a.txt", "l:link>a.txt", "locked/secret"});
  fs::permissions(t.path() / "data" / "locked", fs::perms::none);
  const std::string out = runWherePermissionsBind([&] {
    // Capturing happens inside the lambda because the scan may run in a forked child, whose output
    // the parent's capture would not see.
    testing::internal::CaptureStdout();
    auto r = scanDataDir(t.str("data"), realFs);
    const std::string printed = testing::internal::GetCapturedStdout();
    // One string is all that crosses back from the child, so message and printed text are joined
    // by "|". A result ending in "|" means nothing was printed.
    return (r ? std::string("success") : r.error().message()) + "|" + printed;
  });
  // Access is restored before the checks, since TempDir cannot empty an unreadable folder when it
  // is destroyed.
  fs::permissions(t.path() / "data" / "locked", fs::perms::owner_all);
  EXPECT_TRUE(out.starts_with("遍历数据目录失败: ")) << out;
  EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("|")) << "no link notice after a failed walk: " << out;
}

} // namespace
