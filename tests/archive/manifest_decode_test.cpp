#include <gtest/gtest.h>

#include <string>

#include "archive/manifest.h"
#include "text/text.h"

using namespace archive;

namespace {

const char kWriterText[] = "{\n"
                           "  \"version\": 1,\n"
                           "  \"tool\": \"kuv-backup\",\n"
                           "  \"createdAt\": \"2024-05-06 07:08:09\",\n"
                           "  \"encrypted\": null,\n"
                           "  \"sourceDirName\": \"kuv-desktop\",\n"
                           "  \"sourceDataDir\": \"C:\\\\A\\u0026B\\\\data\",\n"
                           "  \"files\": [\n"
                           "    {\n"
                           "      \"path\": \"data/\\u003ca\\u003e.txt\",\n"
                           "      \"size\": 9223372036854775807,\n"
                           "      \"sha256\": \"ab\"\n"
                           "    },\n"
                           "    {\n"
                           "      \"path\": \"data/中文\\ud83d\\ude00\",\n"
                           "      \"size\": -9223372036854775808,\n"
                           "      \"sha256\": \"\"\n"
                           "    }\n"
                           "  ],\n"
                           "  \"dirs\": [\n"
                           "    \"data/sub\\u2028\"\n"
                           "  ]\n"
                           "}\n";

} // namespace

TEST(DecodeManifest, ReadsTheWriterLayoutWithEscapesAndExtremeSizes) {
  auto m = decodeManifest(kWriterText);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Version, 1);
  EXPECT_EQ(m->Tool, "kuv-backup");
  EXPECT_EQ(m->CreatedAt, "2024-05-06 07:08:09");
  EXPECT_FALSE(m->Encrypted.has_value());
  EXPECT_EQ(m->SourceDirName, "kuv-desktop");
  EXPECT_EQ(m->SourceDataDir, "C:\\A&B\\data");
  ASSERT_EQ(m->Files.size(), 2u);
  EXPECT_EQ(m->Files[0].Path, "data/<a>.txt");
  EXPECT_EQ(m->Files[0].Size, INT64_MAX);
  EXPECT_EQ(m->Files[0].SHA256, "ab");
  EXPECT_EQ(m->Files[1].Path, "data/中文\xF0\x9F\x98\x80");
  EXPECT_EQ(m->Files[1].Size, INT64_MIN);
  ASSERT_EQ(m->Dirs.size(), 1u);
  EXPECT_EQ(m->Dirs[0], "data/sub\xE2\x80\xA8");
}

TEST(DecodeManifest, KeysIgnoreCaseUnknownKeysAndNullsLeaveFieldsEmpty) {
  auto m = decodeManifest(
      "{\"VERSION\": 1, \"Tool\": \"kuv-backup\", \"ENCRYPTED\": true, \"extra\": {\"a\": [1, {\"b\": "
      "null}]},"
      " \"createdAt\": null, \"files\": [null, {\"PATH\": \"data/a\", \"Size\": 3, \"x\": [[]], \"sha256\": "
      "null}],"
      " \"dirs\": [null, \"data/s\"], \"\xE2\x84\xAAnown\": 1, \"\xC5\xBFourceDirName\": \"long s\"}");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Version, 1);
  EXPECT_EQ(m->Tool, "kuv-backup");
  EXPECT_EQ(m->Encrypted, std::optional<bool>(true));
  EXPECT_EQ(m->CreatedAt, "");
  ASSERT_EQ(m->Files.size(), 2u);
  EXPECT_EQ(m->Files[0].Path, "");
  EXPECT_EQ(m->Files[1].Path, "data/a");
  EXPECT_EQ(m->Files[1].Size, 3);
  EXPECT_EQ(m->Dirs, (std::vector<std::string>{"", "data/s"}));
  // The long s folds to "s", so the key matches sourceDirName.
  EXPECT_EQ(m->SourceDirName, "long s");
}

TEST(DecodeManifest, CaseVariantsOfOneKeyFillOneFieldLastWins) {
  auto m = decodeManifest("{\"tool\": \"exact\", \"TOOL\": \"upper\"}");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Tool, "upper");
  m = decodeManifest("{\"TOOL\": \"upper\", \"tool\": \"exact\"}");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Tool, "exact");
}

TEST(DecodeManifest, NullDocumentAndEmptyListsAreEmptyRecords) {
  for (const char* text :
       {"null", " \n\tnull\r\n", "{}", "{\"files\": [], \"dirs\": []}", "{\"files\": null}"}) {
    auto m = decodeManifest(text);
    ASSERT_TRUE(m.has_value()) << text << ": " << m.error().message();
    EXPECT_EQ(m->Version, 0) << text;
    EXPECT_TRUE(m->Files.empty()) << text;
    EXPECT_TRUE(m->Dirs.empty()) << text;
  }
}

// Names become U+FFFD where they are not UTF-8; the texts that are only shown keep their bytes
// (the console escapes them) and are cut, never grown.
TEST(DecodeManifest, InvalidUtf8InNamesBecomesReplacementCharactersAndLabelsAreCut) {
  auto m = decodeManifest("{\"tool\": \"a\xFF"
                          "b\xC3\", \"dirs\": [\"data/\xE4\xB8\"],"
                          " \"files\": [{\"path\": \"data/\xFF\"}]}");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Tool, "a\xFF"
                     "b\xC3");
  EXPECT_EQ(m->Dirs[0], "data/\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(m->Files[0].Path, "data/\xEF\xBF\xBD");
  const std::string invalid(1 << 20, '\xFF');
  auto big = decodeManifest("{\"createdAt\": \"" + invalid + "\", \"sourceDataDir\": \"" +
                            std::string(255, 'x') + "\xE4\xB8\xAD\"}");
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(big->CreatedAt, std::string(256, '\xFF') + "\u2026");
  EXPECT_EQ(big->SourceDataDir, std::string(255, 'x') + "\u2026"); // not inside the character
}

// An over-long name stands in the record by its start, and that start is a name like any other:
// its invalid bytes are replaced too, in a file's path and in a directory. (The verifier shows the
// very bytes, escaped, through a sink of its own.)
TEST(DecodeManifest, TheStartOfAnOverlongNameHasItsInvalidBytesReplaced) {
  const std::string overlong = "data/" + std::string(5000, '\xFF');
  auto m =
      decodeManifest("{\"files\": [{\"path\": \"" + overlong + "\"}], \"dirs\": [\"" + overlong + "\"]}");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_EQ(m->Files.size(), 1u);
  ASSERT_EQ(m->Dirs.size(), 1u);
  for (const std::string& name : {m->Files[0].Path, m->Dirs[0]}) {
    EXPECT_TRUE(text::isValidUtf8(name));
    EXPECT_TRUE(name.starts_with("data/\xEF\xBF\xBD")) << name;
  }
}

// JSON's grammar allows an escaped surrogate without its other half; each such escape decodes
// to one U+FFFD, like invalid UTF-8, and a proper pair still decodes to its character.
TEST(DecodeManifest, EscapedSurrogatesWithoutTheirOtherHalfBecomeOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    const char* escaped;
    std::string decoded;
  } cases[] = {
      {"\\ud800", r},
      {"\\uDBFFx", r + "x"},
      {"\\udc00", r},
      {"a\\ud800\\u0041", "a" + r + "A"},
      {"\\ud800\\ud800\\udc00", r + "\xF0\x90\x80\x80"},
      {"\\udc00\\ud800", r + r},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\\\\ud800", "\\ud800"}, // an escaped backslash, then plain text
  };
  for (const auto& c : cases) {
    const std::string text =
        std::string("{\"tool\": \"") + c.escaped + "\", \"x\": [\"\\ud800\"], \"version\": 1}";
    auto m = decodeManifest(text);
    ASSERT_TRUE(m.has_value()) << text << ": " << m.error().message();
    EXPECT_EQ(m->Tool, c.decoded) << text;
    EXPECT_EQ(m->Version, 1) << text;
  }
  // The rewrite keeps the text's length, so a later syntax error is reported where it is.
  auto bad = decodeManifest("{\"tool\": \"\\ud800\", x}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().ends_with("at offset 19")) << bad.error().message();
}

TEST(DecodeManifest, RejectsBadInputAndKeepsNoPartialRecord) {
  const char* bad[] = {
      "",
      "   ",
      "\xEF\xBB\xBF{}", // byte-order mark
      "{} {}",          // two values
      "{}x",
      "{\"version\": 1,}",     // trailing comma
      "{\"version\": 1} // c", // comment
      "{\"version\": 01}",
      "{\"version\": NaN}",
      "{\"version\": 1.0}", // fraction in an integer field
      "{\"version\": 1e0}", // exponent
      "{\"version\": 1E2}",
      "{\"version\": 9223372036854775808}",
      "{\"version\": -9223372036854775809}",
      "{\"version\": \"1\"}",
      "{\"version\": true}",
      "{\"tool\": 1}",
      "{\"tool\": [\"kuv-backup\"]}",
      "{\"encrypted\": 0}",
      "{\"encrypted\": \"true\"}",
      "{\"files\": {}}",
      "{\"files\": [\"data/a\"]}",
      "{\"files\": [[]]}",
      "{\"files\": [{\"size\": 1.5}]}",
      "{\"files\": [{\"size\": \"1\"}]}",
      "{\"files\": [{\"path\": 7}]}",
      "{\"dirs\": \"data/a\"}",
      "{\"dirs\": [1]}",
      "{\"dirs\": [{}]}",
      "[]",
      "1",
      "\"manifest\"",
      "true",
      "{\"tool\": \"a\tb\"}", // raw control character in a string
      "{\"tool\": \"\\x\"}",  // unknown escape
      "{\"version\": 1",
      "{'version': 1}",
  };
  for (const char* text : bad) {
    auto m = decodeManifest(text);
    EXPECT_FALSE(m.has_value()) << text;
    if (!m) EXPECT_FALSE(m.error().message().empty());
  }
  // A NUL byte ends RapidJSON's view of the input; what follows must not be ignored.
  EXPECT_FALSE(decodeManifest(std::string("{}\0garbage", 10)).has_value());
  EXPECT_FALSE(decodeManifest(std::string("{}\0", 3)).has_value());
}

// The depth is bounded like Go's decoder (10000 levels) wherever the nesting is: under an
// unknown key it would still cost the parser memory.
TEST(DecodeManifest, NestingIsBoundedAtTenThousandLevels) {
  auto nested = [](size_t depth) {
    return "{\"x\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + ", \"version\": 1}";
  };
  auto ok = decodeManifest(nested(10000));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->Version, 1);
  auto deep = decodeManifest(nested(10001));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "nesting deeper than 10000 levels at offset 10005");
  EXPECT_FALSE(decodeManifest("{\"x\": " + std::string(200000, '[')).has_value());
}

// Keys that match no field are ignored whatever their value, numbers beyond a double included;
// the same numbers in an integer field fail with their own text.
TEST(DecodeManifest, HugeNumbersAreIgnoredUnderUnknownKeysAndNamedInKnownOnes) {
  const std::string digits310(310, '7');
  for (const std::string& unknown : std::vector<std::string>{
           "1e400", "-1E+999", digits310, "{\"y\":[1e309, 0.5e-400]}", "[" + digits310 + ".5]"}) {
    std::string text = "{\"x\": " + unknown + ", \"version\": 1, \"files\": [{\"q\": " + unknown +
                       ", \"size\": 0}, {\"size\": 10}]}";
    auto m = decodeManifest(text);
    ASSERT_TRUE(m.has_value()) << unknown << ": " << m.error().message();
    EXPECT_EQ(m->Version, 1);
    ASSERT_EQ(m->Files.size(), 2u);
    EXPECT_EQ(m->Files[1].Size, 10);
  }
  auto known = decodeManifest("{\"version\": 1e400}");
  ASSERT_FALSE(known.has_value());
  EXPECT_EQ(known.error().message(), "number 1e400 for \"version\" is not an integer at offset 12");
  auto wide = decodeManifest("{\"files\": [{\"size\": " + digits310 + "}]}");
  ASSERT_FALSE(wide.has_value());
  EXPECT_NE(wide.error().message().find("number " + digits310 + " for \"size\" is out of the 64-bit range"),
            std::string::npos)
      << wide.error().message();
  // Broken numbers stay broken.
  for (const char* bad : {"{\"x\": 1.}", "{\"x\": 01}", "{\"x\": -}", "{\"x\": 1e}", "{\"x\": 0x1}"})
    EXPECT_FALSE(decodeManifest(bad).has_value()) << bad;
}
