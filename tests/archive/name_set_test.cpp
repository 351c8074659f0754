#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/name_set.h"

using namespace archive;

namespace {

// Checks as the verifier does: every file first, then the directories and files in turn.
std::vector<std::string> rejections(NameSet& names, const std::vector<std::string>& dirs,
                                    const std::vector<std::string>& files) {
  for (const auto& f : files) names.addFile(f);
  names.sealFiles();
  std::vector<std::string> got;
  for (const auto& d : dirs)
    if (auto r = names.checkDir(d); !r) got.push_back(r.error().message());
  for (const auto& f : files)
    if (auto r = names.checkFile(f); !r) got.push_back(r.error().message());
  return got;
}

} // namespace

// Each pair is one file (or one folder) to a Windows file system, whatever the script; a POSIX
// one holds both.
TEST(NameSetCase, PairsOfEveryScriptAreOneNameOnWindows) {
  const char* pairs[][2] = {
      {"\xCE\xA3", "\xCF\x82"},         // Σ ς
      {"\xE1\xBA\xA0", "\xE1\xBA\xA1"}, // Ạ ạ
      {"\xCE\x86", "\xCE\xAC"},         // Ά ά
      {"\xD4\xB1", "\xD5\xA1"},         // Ա ա
      {"\xE2\x85\xA0", "\xE2\x85\xB0"}, // Ⅰ ⅰ
      {"\xE2\x92\xB6", "\xE2\x93\x90"}, // Ⓐ ⓐ
      {"\xC7\x8D", "\xC7\x8E"},         // Ǎ ǎ
      {"\xD1\xA2", "\xD1\xA3"},         // Ѣ ѣ
      {"\xC2\xB5", "\xCE\x9C"},         // µ Μ
  };
  for (const auto& p : pairs) {
    const std::string a = std::string("data/") + p[0], b = std::string("data/") + p[1];
    NameSet windows(NameSystem::Windows);
    EXPECT_EQ(rejections(windows, {}, {a + ".txt", b + ".txt"}),
              std::vector<std::string>{"与另一路径仅大小写不同: " + b + ".txt"})
        << a;
    // As folders: one listed, the other the parent of a file.
    NameSet dirs(NameSystem::Windows);
    EXPECT_EQ(rejections(dirs, {a}, {b + "/f"}),
              std::vector<std::string>{"与另一路径仅大小写不同: " + b + "/f"})
        << a;
    NameSet posix(NameSystem::Posix);
    EXPECT_TRUE(rejections(posix, {a}, {b + "/f", a + ".txt", b + ".txt"}).empty()) << a;
  }
  // Look-alikes the file system keeps apart stay apart: the Kelvin sign and K, ß and ẞ, and
  // letters beyond the Basic Multilingual Plane (Deseret 𐐀 𐐨).
  NameSet apart(NameSystem::Windows);
  EXPECT_TRUE(rejections(apart, {},
                         {"data/\xE2\x84\xAA", "data/K", "data/\xC3\x9F", "data/\xE1\xBA\x9E",
                          "data/\xF0\x90\x90\x80", "data/\xF0\x90\x90\xA8"})
                  .empty());
}

// The rule holds at the most folders an archive may name (chains of one-letter names, listed
// before the files), then data/Q and data/q; one folder more is refused, on either system.
TEST(NameSetCase, StillCaughtAtTheMostFoldersThenOneMoreIsRefused) {
  for (NameSystem system : {NameSystem::Windows, NameSystem::Posix}) {
    NameSet names(system);
    names.addFile("data/Q");
    names.addFile("data/q");
    names.sealFiles();
    static_assert(NameSet::kMaxFolders % 1024 == 0);
    for (size_t chain = 0; chain < NameSet::kMaxFolders / 1024; ++chain) {
      std::string d = "data/c" + std::to_string(chain);
      for (int level = 1; level < 1024; ++level) d += "/a";
      ASSERT_TRUE(names.checkDir(d).has_value()) << chain;
      ASSERT_TRUE(names.checkDir(d.substr(0, d.size() - 2)).has_value()) << chain; // counted once
    }
    EXPECT_TRUE(names.checkFile("data/Q").has_value());
    auto r = names.checkFile("data/q");
    if (system == NameSystem::Windows) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "与另一路径仅大小写不同: data/q");
    } else {
      EXPECT_TRUE(r.has_value());
    }
    auto past = names.checkDir("data/c0/b");
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().message(), "还原要建立的目录超过 262144 个（各级上级目录都计在内）: data/c0/b");
  }
}

// Every folder a restore creates counts once: a listed directory, the folders above a listed
// directory or file, whichever names it first. Past the limit one name is refused, once.
TEST(NameSetFolders, EachFolderCountsOnceAndOnlyOneNameIsRefused) {
  struct Case {
    const char* what;
    size_t limit;
    std::vector<std::string> dirs, files, want;
  } cases[] = {
      {"at the limit",
       6,
       {"data/a/b/c", "data/a/b/d", "data/a", "data/e"},
       {"data/f/g", "data/a/b/h", "data/i"},
       {}},
      {"one past it, by a file's folder",
       5,
       {"data/a/b/c", "data/a/b/d", "data/e"},
       {"data/f/g", "data/x/y"},
       {"还原要建立的目录超过 5 个（各级上级目录都计在内）: data/f/g"}},
      {"one past it, by a listed directory's own level",
       2,
       {"data/a/b", "data/a/b", "data/a/c", "data/d"},
       {},
       {"还原要建立的目录超过 2 个（各级上级目录都计在内）: data/a/c"}},
  };
  for (const auto& c : cases)
    for (NameSystem system : {NameSystem::Windows, NameSystem::Posix}) {
      NameSet names(system, NameSet::kMaxCaseNames, c.limit);
      EXPECT_EQ(rejections(names, c.dirs, c.files), c.want) << c.what;
    }
}

// Past the limit the name that does not fit is rejected, once; the names held are still compared.
TEST(NameSetCase, PastTheLimitTheArchiveIsRefusedNotPassed) {
  NameSet names(NameSystem::Windows, 4);
  EXPECT_EQ(
      rejections(names, {"data/a/b", "data/x", "data/A/B", "data/y/z", "data/w", "data/X"}, {"data/a/c"}),
      (std::vector<std::string>{"与另一路径仅大小写不同: data/A/B",
                                "文件与目录超过 4 个，无法核对大小写: data/y/z",
                                "与另一路径仅大小写不同: data/X"}));
}
