/*
 * Checks the text encodeManifest writes, byte for byte. Two tests compare a whole document, fixing
 * key order, indentation and the final newline; the third cuts one string value out of the output
 * to check its escaping. They share a base record and fill in only the fields under test.
 */
#include <gtest/gtest.h>

#include "archive/manifest.h"

using namespace archive;

namespace {

const char* kDigestA = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
const char* kDigestEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Leaves Encrypted unset, which encodes as null, and the source path, files and directories empty
// for each test to fill.
Manifest baseManifest() {
  Manifest m;
  m.Version = 1;
  m.Tool = "kuv-backup";
  m.CreatedAt = "2024-03-05 07:08:09";
  m.SourceDirName = "kuv-desktop";
  return m;
}

TEST(EncodeManifest, WindowsPathAmpersandAngleBracketsChineseNamesAndNoDirs) {
  Manifest m = baseManifest();
  m.SourceDataDir = "C:\\A&B\\data";
  // The first size is 2^32 + 1, which would come out as 1 if cut to 32 bits.
  m.Files = {{"data/kuv.db", 4294967297, kDigestA}, {"data/图片/猫<1>.png", 0, kDigestEmpty}};
  const std::string want = R"({
  "version": 1,
  "tool": "kuv-backup",
  "createdAt": "2024-03-05 07:08:09",
  "encrypted": null,
  "sourceDirName": "kuv-desktop",
  "sourceDataDir": "C:\\A\u0026B\\data",
  "files": [
    {
      "path": "data/kuv.db",
      "size": 4294967297,
      "sha256": "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03"
    },
    {
      "path": "data/图片/猫\u003c1\u003e.png",
      "size": 0,
      "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    }
  ],
  "dirs": null
}
)";
  EXPECT_EQ(encodeManifest(m), want);
}

// An empty list is written as null, not [], here for files and above for dirs.
TEST(EncodeManifest, EncryptedWithDirsAndNoFiles) {
  Manifest m = baseManifest();
  m.Encrypted = true;
  m.SourceDataDir = "/home/u/.config/kuv-desktop/data";
  m.Dirs = {"data/sub", "data/空目录"};
  const std::string want = R"({
  "version": 1,
  "tool": "kuv-backup",
  "createdAt": "2024-03-05 07:08:09",
  "encrypted": true,
  "sourceDirName": "kuv-desktop",
  "sourceDataDir": "/home/u/.config/kuv-desktop/data",
  "files": null,
  "dirs": [
    "data/sub",
    "data/空目录"
  ]
}
)";
  EXPECT_EQ(encodeManifest(m), want);
}

TEST(EncodeManifest, EscapesExactlyTheListedCharacters) {
  // Inputs are std::string with an explicit length where needed, since a NUL would end a C string
  // at once.
  const struct {
    std::string in;
    const char* want; // the JSON string, quotes included
  } cases[] = {
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"~\x7F\xC2\xA0é中😀", "\"~\x7F\xC2\xA0é中😀\""},
      // Each byte that does not begin valid UTF-8 becomes one replacement: a stray continuation
      // byte, a truncated sequence, an overlong form, an encoded surrogate.
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xE4\xB8"
       "x",
       R"("\ufffd\ufffdx")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    Manifest m = baseManifest();
    m.Encrypted = false;
    m.SourceDataDir = c.in;
    const std::string text = encodeManifest(m);
    const std::string key = "\"sourceDataDir\": ";
    const size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos);
    // The first comma followed by a raw newline ends the value: a newline inside it would be
    // written as an escape, and "files" always follows.
    const size_t end = text.find(",\n", at);
    EXPECT_EQ(text.substr(at + key.size(), end - at - key.size()), c.want) << c.want;
    // Covers false, the state that must stay distinct from null.
    EXPECT_NE(text.find("\"encrypted\": false,\n"), std::string::npos);
  }
}

} // namespace
