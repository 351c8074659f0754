// Folder handles on real folders: nothing written or deleted through them leaves the folder
// they were opened on, whatever is swapped in between two calls.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace fs = std::filesystem;

namespace {

// Fixture that gives each test its own tree with two siblings: "tool", the folder the handles are
// opened on, and "outside", which holds a file that must survive unchanged. Tests plant links from
// the first into the second and then read the outside file back.
class DirTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name keep test processes running side by side out of each
    // other's tree; the removal below clears what an earlier process with the same id may have
    // left.
    root_ = fs::temp_directory_path() / ("kuv_dir_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "tool");
    fs::create_directories(root_ / "outside");
    write(root_ / "outside" / "only-copy.txt", "the only copy");
  }
  // remove_all deletes a symlink itself and not its target, so links still lying in the tree do no
  // harm here.
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before the next step looks at it.
    std::ofstream(p, std::ios::binary) << s;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened reads as an empty string, so a missing file also fails a
    // comparison with its expected text.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  platform::Dir open(const fs::path& p) {
    auto d = platform::openDir(p.string());
    EXPECT_TRUE(d) << d.error().message();
    return std::move(*d);
  }

  fs::path root_;
  platform::RealFileSystem real_;
};

TEST_F(DirTest, CreatingAFileNeverWritesThroughWhatIsAlreadyThere) {
  fs::create_symlink(root_ / "outside" / "only-copy.txt", root_ / "tool" / "link");
  // The target does not exist: a create that followed the link would make absent.txt outside,
  // which is checked below.
  fs::create_symlink(root_ / "outside" / "absent.txt", root_ / "tool" / "dangling");
  write(root_ / "tool" / "file", "old");
  platform::Dir tool = open(root_ / "tool");
  for (const char* name : {"link", "dangling", "file"}) {
    auto f = platform::createFileAt(tool, name);
    ASSERT_FALSE(f) << name;
    EXPECT_EQ(f.error().kind(), ErrorKind::Exists) << name;
  }
  EXPECT_EQ(read(root_ / "outside" / "only-copy.txt"), "the only copy");
  EXPECT_FALSE(fs::exists(root_ / "outside" / "absent.txt"));
  EXPECT_EQ(read(root_ / "tool" / "file"), "old");

  auto made = platform::createFileAt(tool, "new");
  ASSERT_TRUE(made);
  ASSERT_TRUE(made->writeAll("abc", 3));
  ASSERT_TRUE(made->close());
  EXPECT_EQ(read(root_ / "tool" / "new"), "abc");
}

TEST_F(DirTest, NamesThatAreNotOneElementAreRefused) {
  platform::Dir tool = open(root_ / "tool");
  // The length 3 keeps the NUL inside the name; built from the literal alone, the string would end
  // at "a", a valid name.
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "../outside", "a/b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(platform::createFileAt(tool, name)) << name;
    EXPECT_FALSE(platform::makeDirAt(tool, name)) << name;
    EXPECT_FALSE(platform::unlinkAt(tool, name)) << name;
    EXPECT_FALSE(platform::openDirAt(tool, name)) << name;
  }
  EXPECT_TRUE(fs::exists(root_ / "outside" / "only-copy.txt"));
}

TEST_F(DirTest, AFolderIsNeverOpenedThroughALink) {
  fs::create_directory_symlink(root_ / "outside", root_ / "tool" / "sub");
  platform::Dir tool = open(root_ / "tool");
  auto sub = platform::openDirAt(tool, "sub");
  ASSERT_FALSE(sub);
  EXPECT_NE(sub.error().kind(), ErrorKind::NotFound); // there is something: a link
  EXPECT_EQ(platform::openDirAt(tool, "missing").error().kind(), ErrorKind::NotFound);
  // Opening by full path refuses a link as the last element too.
  EXPECT_FALSE(platform::openDir((root_ / "tool" / "sub").string()));
  auto st = platform::statAt(tool, "sub");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->isLink);
  // Removing a folder at that name does not take the link for one.
  EXPECT_FALSE(platform::removeDirAt(tool, "sub"));
  EXPECT_TRUE(fs::is_symlink(root_ / "tool" / "sub"));
}

TEST_F(DirTest, RemovalThroughTheHandleTakesOnlyTheFileThatWasOpened) {
  write(root_ / "tool" / "f", "checked");
  platform::Dir tool = open(root_ / "tool");
  auto f = platform::openForRemovalAt(tool, "f");
  ASSERT_TRUE(f);
  // Renamed over by a file that was never checked: that one stays.
  write(root_ / "tool" / "g", "never checked");
  fs::rename(root_ / "tool" / "g", root_ / "tool" / "f");
  // The name now leads to another file than the handle does, so the removal must refuse; a plain
  // unlink by name would have deleted the unchecked file.
  EXPECT_FALSE(platform::removeOpenedAt(tool, "f", *f));
  EXPECT_EQ(read(root_ / "tool" / "f"), "never checked");

  auto again = platform::openForRemovalAt(tool, "f");
  ASSERT_TRUE(again);
  ASSERT_TRUE(platform::removeOpenedAt(tool, "f", *again));
  EXPECT_FALSE(fs::exists(root_ / "tool" / "f"));

  fs::create_symlink(root_ / "outside" / "only-copy.txt", root_ / "tool" / "link");
  EXPECT_FALSE(platform::openForRemovalAt(tool, "link"));
  EXPECT_FALSE(platform::openReadAt(tool, "link"));
}

// Swaps a folder for a link to the outside folder at the first listing of a chosen folder.
class SwappingFs : public platform::RealFileSystem {
public:
  std::function<void(const platform::Dir&)> onList;
  Result<std::vector<platform::DirEntry>> listDirAt(const platform::Dir& d) override {
    auto r = platform::RealFileSystem::listDirAt(d);
    // Runs after the listing is taken, so the caller goes on with entries that no longer match the
    // folder.
    if (onList) onList(d);
    return r;
  }
  std::function<void(const platform::Dir&, const std::string&)> onRemoveDir;
  Status removeDirAt(const platform::Dir& d, const std::string& name) override {
    // Runs before the real removal, so a folder the walk has just emptied can be filled again at
    // the last moment.
    if (onRemoveDir) onRemoveDir(d, name);
    return platform::RealFileSystem::removeDirAt(d, name);
  }
};

TEST_F(DirTest, TreeRemovalRemovesLinksAndNeverFollowsThem) {
  const fs::path t = root_ / "tool" / "tree";
  write(t / "a" / "1.txt", "1");
  write(t / "b" / "2.txt", "2");
  fs::create_directory_symlink(root_ / "outside", t / "a" / "to-outside");
  fs::create_symlink(root_ / "outside" / "only-copy.txt", t / "file-link");

  SwappingFs swapping;
  // Listed as a folder, a link by the time the walk goes in.
  bool swapped = false;
  // The walk has "b" listed as a folder, but finds a link to the outside folder when it gets
  // there. The flag limits the swap to the first listing of the tree's top.
  swapping.onList = [&](const platform::Dir& d) {
    if (swapped || d.path() != t.string()) return;
    swapped = true;
    fs::remove_all(t / "b");
    fs::create_directory_symlink(root_ / "outside", t / "b");
  };
  platform::Dir tool = open(root_ / "tool");
  ASSERT_TRUE(swapping.removeTreeAt(tool, "tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t)));
  EXPECT_EQ(read(root_ / "outside" / "only-copy.txt"), "the only copy");

  // A whole tree that is itself a link goes as a link.
  fs::create_directory_symlink(root_ / "outside", root_ / "tool" / "tree");
  ASSERT_TRUE(real_.removeTree((root_ / "tool" / "tree").string()));
  // symlink_status looks at the link itself; a plain exists would follow it and report on the
  // outside folder.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "tool" / "tree")));
  EXPECT_EQ(read(root_ / "outside" / "only-copy.txt"), "the only copy");
  // Nothing there is success.
  EXPECT_TRUE(real_.removeTree((root_ / "tool" / "tree").string()));
}

TEST_F(DirTest, TreeRemovalTakesWhatIsPutInDuringTheWalk) {
  const fs::path t = root_ / "tool" / "tree";
  write(t / "a" / "1.txt", "1");
  SwappingFs adding;
  bool added = false;
  adding.onRemoveDir = [&](const platform::Dir&, const std::string& name) {
    // Fills "a" just once: the first removal meets a folder that is no longer empty, and the walk
    // has to go back in for "late/2.txt". Refilling at each attempt would leave it nothing to
    // finish.
    if (added || name != "a") return;
    added = true;
    write(t / "a" / "late" / "2.txt", "2");
  };
  platform::Dir tool = open(root_ / "tool");
  ASSERT_TRUE(adding.removeTreeAt(tool, "tree"));
  EXPECT_FALSE(fs::exists(t));
}

// A chain as deep as the platform's longest path, and deeper than the walk keeps handles for:
// created and removed one level at a time, without recursion.
TEST_F(DirTest, AChainAtThePathLimitIsCreatedAndRemovedLevelByLevel) {
  // 2047 levels at two bytes each ("/d"). With "chain" as the first level, the part below "tool"
  // alone is 6 + 2046 * 2 = 4098 bytes, too long for a single path, so each level is made and
  // opened relative to its parent's handle.
  const size_t depth = 4095 / 2;
  platform::Dir at = open(root_ / "tool");
  ASSERT_TRUE(platform::makeDirAt(at, "chain"));
  auto next = platform::openDirAt(at, "chain");
  ASSERT_TRUE(next);
  at = std::move(*next);
  for (size_t i = 1; i < depth; ++i) {
    ASSERT_TRUE(platform::makeDirAt(at, "d")) << i;
    next = platform::openDirAt(at, "d");
    ASSERT_TRUE(next) << i;
    at = std::move(*next);
  }
  // A file at the very bottom: no folder of the chain can be removed until the walk has gone all
  // the way down and deleted it.
  auto f = platform::createFileAt(at, "leaf");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->close());
  // Lets go of the deepest folder, so the removal starts from "tool" with no help from a handle
  // inside the chain.
  at = platform::Dir();
  platform::Dir tool = open(root_ / "tool");
  ASSERT_TRUE(real_.removeTreeAt(tool, "chain"));
  EXPECT_FALSE(fs::exists(root_ / "tool" / "chain"));
}

} // namespace
