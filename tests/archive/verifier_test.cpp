/*
 * Builds zip archives in memory, many of them damaged on purpose, and checks how the verifier
 * judges them. Outcomes fall into two groups: a fatal error, returned instead of a result, and a
 * list of problems inside a successful result. Most tests go through verifyBytes, which writes the
 * archive to a temporary file, with fatal and problems reducing the outcome to plain strings for
 * comparison. Since exact lists are compared, the wording and order of messages are part of what
 * is tested. The last tests repeat one verification with different thread counts and require
 * identical lists.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/entry_digests.h"
#include "archive/verifier.h"
#include "archive_test_support.h"
#include "platform/fs.h"
#include "zip_builder.h"

using namespace archive;

namespace {
// What a read failure of damaged or cut-short content says before the reader's own message.
const std::string kDamaged = "\n    内容已损坏（与备份时记录的校验值不符），请换一个备份。\n    技术原因：";
const std::string kTruncated = "\n    文件不完整（可能下载或复制中断），请重新复制这个备份。\n    技术原因：";
// The real file system, for the calls that take one.
platform::RealFileSystem realFs;
ProgressReporter quietProgress; // reports nothing
// Where a restore of the archives below would go.
const RestorePlace kPlace = restorePlaceOf("/home/u/.config/kuv-desktop/data");
} // namespace

using archivetest::listed;
using archivetest::manifestJson;
using ziptest::Item;

namespace {

// In the zip format the high byte names the host system, 3 for Unix, and the low byte the format
// version, 20 for 2.0. The host decides how a reader interprets the external attributes.
constexpr uint16_t kMadeByUnix = 3 << 8 | 20;
// A Unix host keeps the file mode in the upper 16 bits of the external attributes. This one is a
// regular file with mode 644.
constexpr uint32_t kUnixFile = 0100644u << 16;

// Writes the archive to a file and verifies it as the command does, by path.
Result<VerifyResult> verifyBytes(const std::string& zipBytes) {
  // The directory is deleted on return, so callers work from the result alone and cannot read the
  // archive again.
  archivetest::TempDir dir;
  archivetest::writeFile(dir.file("b.zip"), zipBytes);
  return verifyZipFile(dir.file("b.zip"), realFs, kPlace, quietProgress);
}

Item manifestItem(const std::string& text) {
  return {.name = "manifest.json", .data = text, .descriptor = true};
}

// Gives the fatal message, or "(no error)" when verification got through, so an unexpected success
// appears as a text mismatch in the failure output.
std::string fatal(const std::string& zipBytes) {
  auto r = verifyBytes(zipBytes);
  return r ? std::string("(no error)") : r.error().message();
}

// Gives the problem list. A fatal error becomes a single line starting with "fatal: ", which
// matches no expected problem and still shows the reason.
std::vector<std::string> problems(const std::string& zipBytes) {
  auto r = verifyBytes(zipBytes);
  if (!r) return {"fatal: " + r.error().message()};
  return r->problems;
}

} // namespace

// The script fills the directory with archives. Names starting with "ok-" must verify without
// problems, and every other archive must give exactly one read failure for data/kuv.db.
TEST(VerifyZipFile, ArchivesOfIndependentToolsPassAndAFlippedDataByteIsAReadFailure) {
  archivetest::TempDir dir;
  const std::string script = (std::filesystem::path(__FILE__).parent_path() / "tool_archives.py").string();
  ASSERT_EQ(std::system(("python3 '" + script + "' '" + dir.path() + "' >/dev/null").c_str()), 0);
  int seen = 0;
  for (const auto& de : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = de.path().filename().string();
    auto r = verifyZipFile(de.path().string(), realFs, kPlace, quietProgress);
    // Holds for the damaged archives too: a flipped data byte is a problem in the list, while the
    // verification itself still succeeds.
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().message();
    if (name.starts_with("ok-")) {
      ++seen;
      // The streamed message is evaluated only when the check fails, so front() is not called on
      // an empty list.
      EXPECT_TRUE(r->problems.empty()) << name << ": " << r->problems.front();
      EXPECT_EQ(r->manifest.Files.size(), 4u) << name;
      EXPECT_EQ(r->manifest.CreatedAt, "2024-05-06 07:08:09");
    } else {
      ASSERT_EQ(r->problems.size(), 1u) << name;
      EXPECT_TRUE(r->problems[0].starts_with("读取失败: data/kuv.db\n    "))
          << name << ": " << r->problems[0];
      EXPECT_NE(r->problems[0].find("\n    技术原因：zip: "), std::string::npos)
          << name << ": " << r->problems[0];
    }
  }
  // Python's zipfile is always there; the command-line tools are installed in CI.
  EXPECT_GE(seen, 3);
}

// The rows follow the path to an accepted manifest: opening the zip, finding the manifest, reading
// it, parsing it, then checking version and tool. Each archive stops at one of these stages, and
// the message shows which.
TEST(VerifyZipFile, FatalErrorsInTheirOrder) {
  const std::string content = "abc";
  const std::string good = manifestJson({listed("data/a", content)});
  const Item data{.name = "data/a", .data = content};
  const std::string big(maxManifestBytes + 1, ' ');
  const struct {
    const char* what;
    std::string zip;
    std::string want; // exact message, or its beginning when it ends in "…"
  } cases[] = {
      {"not a zip", std::string(300, 'x'), "无法打开 zip 文件: zip: …"},
      {"no manifest", ziptest::build({data}), "包内缺少 manifest.json，不是本工具创建的备份"},
      {"manifest under another case", ziptest::build({data, {.name = "Manifest.json", .data = good}}),
       "包内缺少 manifest.json，不是本工具创建的备份"},
      {"manifest inside a folder", ziptest::build({data, {.name = "data/manifest.json", .data = good}}),
       "包内缺少 manifest.json，不是本工具创建的备份"},
      {"manifest is a directory by attributes",
       ziptest::build({data, {.name = "manifest.json", .data = "", .externalAttrs = 0x10}}),
       "manifest.json 不是文件"},
      {"manifest recorded one byte above the limit",
       ziptest::build({data, {.name = "manifest.json", .data = good, .usize = maxManifestBytes + 1}}),
       "读取 manifest 失败: 条目过大 (16.00 MB)"},
      {"manifest with a bad checksum",
       ziptest::build({data, {.name = "manifest.json", .data = good, .crc = 1}}),
       "读取 manifest 失败: zip: checksum error …"},
      {"manifest with an unsupported method",
       ziptest::build({data, {.name = "manifest.json", .data = good, .method = 14}}),
       "读取 manifest 失败: zip: \"manifest.json\" uses unsupported compression method 14"},
      {"manifest not JSON", ziptest::build({data, manifestItem("{\"version\": 1,")}),
       "manifest 解析失败（文件可能损坏）: …"},
      {"manifest with a byte-order mark", ziptest::build({data, manifestItem("\xEF\xBB\xBF" + good)}),
       "manifest 解析失败（文件可能损坏）: …"},
      {"null manifest", ziptest::build({data, manifestItem("null")}),
       "备份格式版本不兼容（manifest 版本 0，本工具支持 1）"},
      {"version 2", ziptest::build({data, manifestItem("{\"version\": 2, \"tool\": \"kuv-backup\"}")}),
       "备份格式版本不兼容（manifest 版本 2，本工具支持 1）"},
      {"empty tool", ziptest::build({data, manifestItem("{\"version\": 1, \"tool\": \"\"}")}),
       "manifest 非本工具生成（tool=\"\"）"},
      {"tool in other case",
       ziptest::build({data, manifestItem("{\"Version\": 1, \"TOOL\": \"Kuv-Backup\"}")}),
       "manifest 非本工具生成（tool=\"Kuv-Backup\"）"},
      {"tool with an invisible character",
       ziptest::build({data, manifestItem("{\"version\": 1, \"tool\": \"kuv-backup\\u200b\"}")}),
       "manifest 非本工具生成（tool=\"kuv-backup\\u200b\"）"},
  };
  for (const auto& c : cases) {
    std::string got = fatal(c.zip);
    if (c.want.ends_with("…")) {
      // The closing "…" takes three bytes in UTF-8, hence its size() and not 1. The message must
      // also be longer than the prefix, which proves that the underlying detail was appended.
      std::string prefix = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_TRUE(got.starts_with(prefix) && got.size() > prefix.size()) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.what;
    }
  }
}

TEST(VerifyZipFile, SlowManifestOfExactlyTheLimitIsRead) {
  const std::string content = "abc";
  std::string text = manifestJson({listed("data/a", content)});
  // The padding goes before the last two characters, where JSON ignores spaces, so the meaning
  // stays the same. Adding maxManifestBytes - text.size() spaces brings the text to the limit
  // exactly, the largest size still accepted; the table above covers one byte more.
  text.insert(text.size() - 2, maxManifestBytes - text.size(), ' ');
  ASSERT_EQ(text.size(), static_cast<size_t>(maxManifestBytes));
  auto r = verifyBytes(ziptest::build({manifestItem(text), {.name = "data/a", .data = content}}));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->problems.empty());
}

// One archive carries a fault of nearly every kind, so the expected list fixes the order of the
// kinds as well as their text.
TEST(VerifyZipFile, ProblemListInItsOrderWithExtraEntriesInDirectoryOrder) {
  const std::string a = "alpha", b = "bravo!", c = "charlie";
  // The digest of data/a is listed in upper case. No line about data/a is expected, so digests
  // must compare without regard to case.
  const auto upper = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  // Written by hand: a null file element, an unsafe path, a negative size, and the rest.
  const std::string sumA = archivetest::sha256(a), sumB = archivetest::sha256(b),
                    sumC = archivetest::sha256(c);
  // A null element counts as an entry with an empty path, both in "files" and in "dirs". The
  // listing of data/b is wrong twice: it gives 5 bytes and the digest of "alpha", while the entry
  // holds the 6 bytes of "bravo!".
  const std::string text = "{\"version\": 1, \"tool\": \"kuv-backup\", \"files\": [null,"
                           " {\"path\": \"data/../x\", \"size\": 1, \"sha256\": \"\"},"
                           " {\"path\": \"data/neg\", \"size\": -1, \"sha256\": \"\"},"
                           " {\"path\": \"data/missing\", \"size\": 1, \"sha256\": \"\"},"
                           " {\"path\": \"data/dir\", \"size\": 0, \"sha256\": \"\"},"
                           " {\"path\": \"data/b\", \"size\": 5, \"sha256\": \"" +
                           sumA +
                           "\"},"
                           " {\"path\": \"data/a\", \"size\": 5, \"sha256\": \"" +
                           upper(sumA) +
                           "\"},"
                           " {\"path\": \"data/crc\", \"size\": 7, \"sha256\": \"" +
                           sumC +
                           "\"},"
                           " {\"path\": \"data/dup\", \"size\": 6, \"sha256\": \"" +
                           sumB +
                           "\"},"
                           " {\"path\": \"data/dup\", \"size\": 6, \"sha256\": \"" +
                           sumB +
                           "\"}],"
                           " \"dirs\": [null, \"data/sub\", \"data\\\\bad\"]}";
  // Both data/dup entries hold 6 bytes, but only the later one matches sumB. As no digest mismatch
  // is expected for it, the last entry of a name must be the one checked. The entry data/b has the
  // DOS directory bit 0x10 set beside a Unix regular-file mode; the mode wins, so it is compared
  // as a file.
  const std::string zip = ziptest::build({
      {.name = "data/x1", .data = "extra"},
      {.name = "data/dup", .data = "first!"},
      {.name = "data/../x", .data = "unsafe but listed"},
      {.name = "data/dir", .data = "", .versionMadeBy = kMadeByUnix, .externalAttrs = 0040755u << 16},
      {.name = "data/b", .data = b, .versionMadeBy = kMadeByUnix, .externalAttrs = kUnixFile | 0x10},
      {.name = "data/a", .data = a},
      {.name = "data/crc", .data = c, .crc = 12345},
      {.name = "data/sub/", .data = ""},
      {.name = "manifest.json", .data = text},
      {.name = "data/dup", .data = b, .method = 0},
      {.name = "data/x1", .data = "again"},
      {.name = "data/x0", .data = "later"},
  });
  auto r = verifyBytes(zip);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Faults in names, paths and sizes come before those found by reading content, and unlisted
  // entries come last. The repeated data/x1 is reported once as extra. Extras keep archive order,
  // so x1 stands before x0. The entry data/sub/ is extra although "dirs" names data/sub. The
  // checksum 12345 appears as hexadecimal 3039.
  const std::vector<std::string> want = {
      "包内有同名条目: data/dup",
      "包内有同名条目: data/x1",
      "不安全路径: 空路径",
      "不安全路径: 包含 ..: data/../x",
      "不安全目录: 空路径",
      "不安全目录: 包含反斜杠: data\\bad",
      "非法的文件大小: data/neg (-1)",
      "缺失文件: data/missing",
      "应为文件但包内是目录: data/dir",
      "大小不符: data/b（manifest 5，实际 6）",
      "SHA-256 不符: data/b\n    manifest: " + sumA + "\n    实际:    " + sumB,
      "读取失败: data/crc" + kDamaged + "zip: checksum error (CRC-32 " +
          [&] {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%08x", ziptest::crcOf(c));
            return std::string(buf);
          }() +
          ", recorded 00003039)",
      "manifest 未记录的多余条目: data/x1",
      "manifest 未记录的多余条目: data/sub/",
      "manifest 未记录的多余条目: data/x0",
  };
  EXPECT_EQ(r->problems, want);
  // A failed archive is never restored, so its lists are not kept; the count of listings is.
  EXPECT_EQ(r->listedFiles, 10u);
  EXPECT_TRUE(r->manifest.Files.empty());
}

TEST(VerifyZipFile, EmptyFileListComesFirstThenEveryDataEntryIsExtra) {
  // A null list and an empty list must behave alike. The manifest itself is not reported as an
  // extra entry.
  for (const char* files : {"null", "[]"}) {
    const std::string text =
        std::string("{\"version\": 1, \"tool\": \"kuv-backup\", \"files\": ") + files + "}";
    EXPECT_EQ(problems(ziptest::build(
                  {{.name = "data/a", .data = "a"}, manifestItem(text), {.name = "data/b", .data = "b"}})),
              (std::vector<std::string>{"manifest 未记录任何文件", "manifest 未记录的多余条目: data/a",
                                        "manifest 未记录的多余条目: data/b"}))
        << files;
  }
}

TEST(VerifyZipFile, PerFileLimitIsStrictAndTheFileIsStillHashed) {
  // Recorded sizes of a gigabyte over a few real bytes: the limit lines come from the numbers,
  // and hashing then finds the entry shorter than recorded.
  const std::string content = "tiny";
  // Sets the size in the manifest and the size in the zip directory independently, while the real
  // content stays at 4 bytes and the digest is right.
  const auto one = [&](int64_t manifestSize, uint64_t recorded) {
    return problems(ziptest::build(
        {{.name = "data/f", .data = content, .usize = recorded},
         manifestItem(manifestJson({{"data/f", manifestSize, archivetest::sha256(content)}}))}));
  };
  // With both sizes at the limit no limit line may appear, so the single problem is the read
  // failure from the missing bytes.
  auto atLimit = one(maxFileBytes, maxFileBytes);
  ASSERT_EQ(atLimit.size(), 1u);
  EXPECT_TRUE(atLimit[0].starts_with("读取失败: data/f" + kDamaged + "zip: entry data is shorter"))
      << atLimit[0];

  // One byte over is refused in the manifest and in the zip entry separately, giving two limit
  // lines before the read failure. Rounding to two decimals makes the excess print as 1.00 GB.
  auto above = one(maxFileBytes + 1, maxFileBytes + 1);
  ASSERT_EQ(above.size(), 3u);
  EXPECT_EQ(above[0], "文件超过单文件上限: data/f (1.00 GB)");
  EXPECT_EQ(above[1], "zip 条目超过单文件上限: data/f (1.00 GB)");
  EXPECT_TRUE(above[2].starts_with("读取失败: data/f\n")) << above[2];

  // Only the manifest claims too much; the entry is real and its digest matches.
  EXPECT_EQ(one(maxFileBytes + 1, content.size()),
            (std::vector<std::string>{"大小不符: data/f（manifest 1073741825，实际 4）",
                                      "文件超过单文件上限: data/f (1.00 GB)"}));
}

TEST(VerifyZipFile, TotalsAreStrictAndCountedSeparately) {
  const std::string content = "x";
  const std::string sum = archivetest::sha256(content);
  // n entries each recorded (and, when `recordedToo`, declared) at the per-file limit.
  // With `oneMore`, a further real one-byte file, declared and recorded as such.
  const auto totals = [&](int n, bool recordedToo, bool oneMore = false) {
    std::vector<Item> items;
    std::vector<archivetest::ListedFile> files;
    for (int i = 0; i < n; ++i) {
      std::string name = "data/f" + std::to_string(i);
      // The manifest declares maxFileBytes for every one of these files. The zip directory agrees
      // only with recordedToo; otherwise it records the single real byte, which keeps the
      // archive's own total tiny.
      items.push_back({.name = name, .data = content, .usize = recordedToo ? uint64_t(maxFileBytes) : 1});
      files.push_back({name, maxFileBytes, sum});
    }
    if (oneMore) {
      items.push_back({.name = "data/one", .data = content});
      files.push_back(listed("data/one", content));
    }
    items.push_back(manifestItem(manifestJson(files)));
    std::vector<std::string> out;
    // These archives also produce lines about sizes and reading, so only those that mention a
    // total are kept. The search text occurs in both the manifest's line and the archive's line.
    for (auto& p : problems(ziptest::build(items)))
      if (p.find("总大小") != std::string::npos) out.push_back(p);
    return out;
  };
  // Four files of 1 GB make exactly 4 GB, which is still allowed.
  EXPECT_EQ(totals(4, true), std::vector<std::string>{});
  // A single extra byte passes both totals. The printed figure still rounds to 4.00 GB, so the
  // message seems to compare equal numbers.
  EXPECT_EQ(totals(4, true, true), (std::vector<std::string>{"总大小 4.00 GB 超过上限 4.00 GB",
                                                             "zip 实际总大小 4.00 GB 超过上限 4.00 GB"}));
  EXPECT_EQ(totals(5, true), (std::vector<std::string>{"总大小 5.00 GB 超过上限 4.00 GB",
                                                       "zip 实际总大小 5.00 GB 超过上限 4.00 GB"}));
  // Only the manifest's total is over: the zip directory records 5 bytes in all, so the second
  // line must not appear.
  EXPECT_EQ(totals(5, false), std::vector<std::string>{"总大小 5.00 GB 超过上限 4.00 GB"});
}

TEST(VerifyZipFile, DeclaredSizesNearTheInt64MaximumDoNotWrapTheTotal) {
  const std::string content = "x";
  const std::string sum = archivetest::sha256(content);
  // The three sizes sum to 2^64, which plain 64-bit unsigned addition would wrap to 0, well below
  // the limit. The expected figure, 8589934592 GB, is 2^33 GB or 2^63 bytes after rounding, so the
  // total must stay large.
  const std::string text =
      manifestJson({{"data/a", INT64_MAX, sum}, {"data/a", INT64_MAX, sum}, {"data/a", 2, sum}});
  auto p = problems(ziptest::build({{.name = "data/a", .data = content}, manifestItem(text)}));
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.back(), "总大小 8589934592.00 GB 超过上限 4.00 GB");
}

// The restore receives each file once however often the manifest lists it, and a later "files"
// member replaces an earlier one, as when the whole manifest is decoded at once.
TEST(VerifyZipFile, RepeatedListingsAreKeptOnceAndALaterFilesMemberWins) {
  const std::string a = "alpha", b = "beta";
  const std::string sa = archivetest::sha256(a), sb = archivetest::sha256(b);
  auto element = [](const std::string& p, size_t n, const std::string& sha) {
    return "{\"path\":\"" + p + "\",\"size\":" + std::to_string(n) + ",\"sha256\":\"" + sha + "\"}";
  };
  std::string many;
  for (int i = 0; i < 1000; ++i) many += (i ? "," : "") + element("data/a", a.size(), sa);
  // The first "files" and "dirs" would give a missing file and an empty directory path if their
  // contents were still used. "FILES" replaces "files", which also shows that member names match
  // without regard to case.
  const std::string text = "{\"version\":1,\"tool\":\"kuv-backup\",\"files\":[{\"path\":\"data/missing\"}],"
                           "\"dirs\":[\"\"],\"FILES\":[" +
                           many + "," + element("data/b", b.size(), sb) +
                           "],\"dirs\":[\"data/d\",\"data/d\"]}";
  auto r = verifyBytes(
      ziptest::build({{.name = "data/a", .data = a}, {.name = "data/b", .data = b}, manifestItem(text)}));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->problems, std::vector<std::string>{});
  // The count covers every listing, 1000 of data/a and one of data/b, although just two distinct
  // files are kept below.
  EXPECT_EQ(r->listedFiles, 1001u);
  ASSERT_EQ(r->manifest.Files.size(), 2u);
  EXPECT_EQ(r->manifest.Files[0].Path, "data/a");
  EXPECT_EQ(r->manifest.Files[1].Path, "data/b");
  // Directories are not reduced as files are: the repeated data/d stays twice.
  EXPECT_EQ(r->manifest.Dirs, (std::vector<std::string>{"data/d", "data/d"}));
}

// Thousands of faults of one kind are listed kProblemsShownPerKind times and then counted.
TEST(VerifyZipFile, RepeatedProblemsOfOneKindAreSummedUp) {
  std::string files;
  for (int i = 0; i < 250; ++i)
    files += std::string(i ? "," : "") + "{\"path\":\"data/m" + std::to_string(i) + "\"}";
  // Two null elements add a second kind of problem. It stays below the display limit, so its lines
  // must come without a summary.
  const std::string text = "{\"version\":1,\"tool\":\"kuv-backup\",\"files\":[" + files + ",null,null]}";
  auto got = problems(ziptest::build({{.name = "data/x", .data = "x"}, manifestItem(text)}));
  // Two unsafe paths, 100 missing files, one summary line and one extra entry make 104 lines. The
  // summary counts the rest, 250 - 100 = 150, and stands right after its own kind, before the
  // extra entry.
  ASSERT_EQ(got.size(), 2 + 100 + 1 + 1u);
  EXPECT_EQ(got[0], "不安全路径: 空路径");
  EXPECT_EQ(got[1], "不安全路径: 空路径");
  EXPECT_EQ(got[2], "缺失文件: data/m0");
  EXPECT_EQ(got[101], "缺失文件: data/m99");
  EXPECT_EQ(got[102], "另有 150 个同类问题未列出（缺失文件）");
  EXPECT_EQ(got[103], "manifest 未记录的多余条目: data/x");
}

// A problem line is cut at a fixed length, however long the name in it: an extra entry's name
// of 60 000 bytes, escaped fourfold, would otherwise be a 240 KB console line.
TEST(VerifyZipFile, AProblemLineIsCutAtAFixedLength) {
  const std::string name = "data/" + std::string(60000, '\x01');
  auto got = problems(ziptest::build({{.name = "data/a", .data = "a"},
                                      {.name = name, .data = "x"},
                                      manifestItem(manifestJson({listed("data/a", "a")}))}));
  ASSERT_EQ(got.size(), 1u);
  const std::string head = "manifest 未记录的多余条目: data/";
  ASSERT_TRUE(got[0].starts_with(head + "\\x01\\x01")) << got[0].substr(0, 80);
  EXPECT_TRUE(got[0].ends_with("\u2026"));
  // The limit applies to the text before the ellipsis, so the finished line is longer by the
  // ellipsis's three bytes.
  EXPECT_EQ(got[0].size(), kMaxProblemLineBytes + std::string("\u2026").size());
}

namespace {

// Many entries of mixed sizes, so that several hashing threads overlap and the queue of
// results wraps round (more entries than it holds at once).
struct ManyEntries {
  // Kept parallel to files: index i is the same entry in both. Tests rely on this when they damage
  // one side, and add the manifest item only after the pairs are complete.
  std::vector<Item> items;
  std::vector<archivetest::ListedFile> files;
};

ManyEntries manyEntries(size_t count) {
  ManyEntries m;
  for (size_t i = 0; i < count; ++i) {
    char name[32];
    // Five padded digits give every name the same length, 11 bytes up to f99999, which a later
    // test uses to work out a cut position.
    std::snprintf(name, sizeof name, "data/f%05zu", i);
    // Every 500th entry is large enough to keep one thread busy while the others run ahead;
    // the first of them large enough to be hashed beside its inflating.
    const size_t large = i == 7 ? 17u << 20 : 3u << 20;
    // Entries 7, 507, 1007 and so on are large: 17 MiB for the first, 3 MiB for the others. The
    // rest are short texts of varying length; entry 100, for example, is "entry 100" followed by
    // three x, since 100 % 97 is 3.
    const std::string content = i % 500 == 7 ? std::string(large, static_cast<char>('a' + i % 26))
                                             : "entry " + std::to_string(i) + std::string(i % 97, 'x');
    // Every third entry is stored and the others are deflated, so both ways of reading take part.
    // Entry 7 is deflated, as 7 % 3 is 1.
    m.items.push_back({.name = name, .data = content, .method = static_cast<uint16_t>(i % 3 == 0 ? 0 : 8)});
    m.files.push_back(listed(name, content));
  }
  return m;
}

} // namespace

TEST(VerifyZipFile, ProblemsAreTheSameInTheSameOrderWithOneHashingThreadOrMany) {
  ManyEntries m = manyEntries(EntryDigests::kWindow + 904);
  // 2507 % 500 is 7, which makes it a large entry. The archive needs more than 2508 entries so
  // that middle + 1 exists as well.
  const size_t middle = 2507, last = m.items.size() - 1; // the middle one is a large entry
  m.items[7].crc = 54321;                                // the entry hashed beside its inflating
  m.items[middle].crc = 12345;                           // damaged in the middle: a read failure
  m.files[middle + 1].sha = std::string(64, '0');        // a digest that does not match
  m.items[last].usize = m.items[last].data.size() + 1;   // damaged at the end: data too short
  // The manifest is raised to the same wrong size as the zip entry. Otherwise a size mismatch
  // would be reported besides the read failure.
  m.files[last].size = static_cast<int64_t>(m.items[last].data.size() + 1);
  // The manifest text is made after all changes to m.files, since later ones would not reach it.
  // It is appended last, so the indices above keep pointing at data entries.
  m.items.push_back(manifestItem(manifestJson(m.files)));

  archivetest::TempDir dir;
  archivetest::writeFile(dir.file("b.zip"), ziptest::build(m.items));
  const auto crc = [&](size_t i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", ziptest::crcOf(m.items[i].data));
    return std::string(buf);
  };
  // The lines follow the manifest's order, with read failures and digest mismatches mixed. The
  // recorded checksums appear in hexadecimal: 54321 is d431 and 12345 is 3039.
  const std::vector<std::string> want = {
      "读取失败: " + m.files[7].path + kDamaged + "zip: checksum error (CRC-32 " + crc(7) +
          ", recorded 0000d431)",
      "读取失败: " + m.files[middle].path + kDamaged + "zip: checksum error (CRC-32 " + crc(middle) +
          ", recorded 00003039)",
      "SHA-256 不符: " + m.files[middle + 1].path + "\n    manifest: " + std::string(64, '0') +
          "\n    实际:    " + archivetest::sha256(m.items[middle + 1].data),
      "读取失败: " + m.files[last].path + kDamaged + "zip: entry data is shorter than its recorded size (" +
          std::to_string(m.items[last].data.size()) + " of " + std::to_string(m.items[last].data.size() + 1) +
          " bytes)",
  };
  // With several threads, the short entries after number 7 can finish before it, yet its line must
  // still come first. One thread gives the plain sequential case.
  for (unsigned workers : {1u, 2u, 3u, 8u}) {
    auto r = verifyZipFile(dir.file("b.zip"), realFs, kPlace, quietProgress, workers);
    ASSERT_TRUE(r.has_value()) << workers << ": " << r.error().message();
    EXPECT_EQ(r->problems, want) << workers << " threads";
    EXPECT_EQ(r->listedFiles, m.files.size());
  }
}

TEST(VerifyZipFile, ArchiveShrinkingUnderTheReaderGivesTheSameReadFailuresWithAnyNumberOfThreads) {
  // The manifest first, so that cutting the file leaves it readable and takes the last entries'
  // data away: the operating system then returns fewer bytes than the directory promised.
  ManyEntries m = manyEntries(1200);
  m.items.insert(m.items.begin(), manifestItem(manifestJson(m.files)));
  const std::string bytes = ziptest::build(m.items);
  // The zip's central directory follows all entries and repeats their names, so the first match is
  // the one in front of the entry's data.
  const size_t header = bytes.find("data/f01100"); // the local header's copy of the name
  ASSERT_NE(header, std::string::npos);
  // Skips the 11 bytes of the name and two more, so the local header of entry 1100 survives while
  // its data is cut short.
  const size_t cut = header + 11 + 2;

  std::vector<std::string> first;
  for (unsigned workers : {1u, 2u, 8u}) {
    // Every round needs a newly written file, because the previous round cut its own copy.
    archivetest::TempDir dir;
    archivetest::writeFile(dir.file("b.zip"), bytes);
    // Opening must come before the cut: the central directory lies at the end of the file and is
    // lost with it. The reader then works from the directory it has already loaded, which still
    // promises all entries.
    auto reader = zip::Reader::open(dir.file("b.zip"), realFs);
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    std::filesystem::resize_file(dir.file("b.zip"), cut);
    auto r = verifyOpenedZip(**reader, kPlace, workers, quietProgress);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Entry 1100 loses its data, and every later one its header as well.
    ASSERT_EQ(r->problems.size(), 100u) << workers << " threads";
    EXPECT_EQ(r->problems.front(),
              "读取失败: data/f01100" + kTruncated + "zip: unexpected end of file in entry data");
    EXPECT_EQ(r->problems.back(), "读取失败: data/f01199" + kTruncated + "zip: unexpected end of file");
    // The list from the single-threaded round becomes the reference for the rounds with 2 and 8
    // threads, which covers the lines between the first and the last too.
    if (first.empty()) first = r->problems;
    EXPECT_EQ(r->problems, first) << workers << " threads";
  }
}
