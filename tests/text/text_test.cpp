#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "text/number_text.h"
#include "text/size_text.h"
#include "text/text.h"

TEST(HumanSize, BandsAndCorrectRounding) {
  const struct {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1152, "1.12 KB"}, // exact tie, rounds to even
      {1160, "1.13 KB"}, // 1.1328125 rounds up
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {16777216, "16.00 MB"},
      {1073741823, "1024.00 MB"},
      {1073741824, "1.00 GB"},
      {4294967296, "4.00 GB"},
      {-1, "-1 B"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::humanSize(c.n), c.want) << c.n;
}

TEST(AtoiSafe, AcceptsOnlySignedDecimalAndClamps) {
  const struct {
    const char* in;
    int64_t want;
  } cases[] = {
      {" 12 ", 12},
      {"+7", 7},
      {"-3", -3},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"abc", 0},
      {"1.5", 0},
      {"0x10", 0},
      {"1_000", 0},
      {"1 2", 0},
      {"\xEF\xBC\x91\xEF\xBC\x92", 0}, // full-width digits
      {"2x", 0},
      {"+-1", 0},
      {"\xE3\x80\x80"
       "5\t",
       5}, // ideographic space is white space
      {"99999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(text::atoiSafe(c.in), c.want) << c.in;
}

TEST(FormatTime, ZeroPaddedFields) {
  platform::LocalTime t{2026, 1, 2, 3, 4, 5};
  EXPECT_EQ(formatDateTime(t), "2026-01-02 03:04:05");
  EXPECT_EQ(formatStamp(t), "20260102-030405");
}

// The stamp's length and shape are read from its format: every stamp written has that length
// and passes isStamp, and the names that only look alike do not.
TEST(FormatTime, StampLengthAndShapeComeFromItsFormat) {
  struct LengthCase {
    std::string_view format;
    size_t want;
  };
  for (const LengthCase& c : std::initializer_list<LengthCase>{
           {"", 0}, {"ab", 2}, {"%04d", 4}, {"%02d-%02d", 5}, {"x%09dy", 11}, {kStampFormat, 15}})
    EXPECT_EQ(printedLength(c.format), c.want) << c.format;
  static_assert(kStampLength == std::string_view("YYYYMMDD-hhmmss").size());

  for (const platform::LocalTime& t :
       {platform::LocalTime{2026, 1, 2, 3, 4, 5}, platform::LocalTime{1, 1, 1, 0, 0, 0},
        platform::LocalTime{9999, 12, 31, 23, 59, 59}}) {
    const std::string stamp = formatStamp(t);
    EXPECT_EQ(stamp.size(), kStampLength) << stamp;
    EXPECT_TRUE(isStamp(stamp)) << stamp;
  }
  struct ShapeCase {
    std::string_view s;
    bool want;
  };
  for (const ShapeCase& c : std::initializer_list<ShapeCase>{{"20260102-030405", true},
                                                             {"00000000-000000", true},
                                                             {"20260102_030405", false},
                                                             {"2026010-2030405", false},
                                                             {"20260102-03040", false},
                                                             {"20260102-0304050", false},
                                                             {"2026O102-030405", false},
                                                             {"20260102-03040x", false},
                                                             {"", false}})
    EXPECT_EQ(isStamp(c.s), c.want) << c.s;
}

TEST(Text, PadByCodePointsAndTrimUnicodeSpace) {
  EXPECT_EQ(text::padRight("ab", 4), "ab  ");
  EXPECT_EQ(text::padRight("数据", 4), "数据  ");
  EXPECT_EQ(text::padRight("abcdef", 4), "abcdef");
  EXPECT_EQ(text::trimSpace("\xE3\x80\x80 a b\r\n"), "a b");
  EXPECT_EQ(text::trimSpace(" \t "), "");
  EXPECT_EQ(text::quote(""), "\"\"");
  EXPECT_EQ(text::quote("a\"b\\\n"), "\"a\\\"b\\\\\\n\"");
  // What would print as nothing or as a blank is escaped, so two texts that differ show it.
  EXPECT_EQ(text::quote("kuv-backup\xE2\x80\x8B"), "\"kuv-backup\\u200b\"");
  EXPECT_EQ(text::quote("a\xC2\xA0\xE3\x80\x80\xEF\xBB\xBF\xF3\xA0\x80\x81\xEE\x80\x80"),
            "\"a\\u00a0\\u3000\\ufeff\\U000e0001\\ue000\"");
  EXPECT_EQ(text::quote("中文 \xC3\xA9\x7F\xFF"), "\"中文 \xC3\xA9\\x7f\\xff\"");
}

// One name on a Windows file system exactly when the upper-case forms of the Basic Multilingual
// Plane are equal: every script's pairs, the letters with three forms, and the look-alikes that
// the file system keeps apart.
TEST(Text, FoldCaseJoinsWhatWindowsFileSystemsJoin) {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"Q", "q", true},
      {"\xC3\x84", "\xC3\xA4", true},                  // Ä ä
      {"\xCE\xA3", "\xCF\x82", true},                  // Σ ς
      {"\xCF\x83", "\xCF\x82", true},                  // σ ς
      {"\xE1\xBA\xA0", "\xE1\xBA\xA1", true},          // Ạ ạ
      {"\xCE\x86", "\xCE\xAC", true},                  // Ά ά
      {"\xD4\xB1", "\xD5\xA1", true},                  // Armenian Ա ա
      {"\xE2\x85\xA0", "\xE2\x85\xB0", true},          // Roman numerals Ⅰ ⅰ
      {"\xE2\x92\xB6", "\xE2\x93\x90", true},          // circled Ⓐ ⓐ
      {"\xC7\x8D", "\xC7\x8E", true},                  // Ǎ ǎ
      {"\xD1\xA2", "\xD1\xA3", true},                  // Ѣ ѣ
      {"\xC2\xB5", "\xCE\x9C", true},                  // micro sign µ and Greek Μ
      {"\xC2\xB5", "\xCE\xBC", true},                  // µ μ
      {"\xC7\x85", "\xC7\x84", true},                  // title-case ǅ and Ǆ
      {"\xC5\xBF", "S", true},                         // long s ſ upper-cases to S
      {"\xE1\x8F\xB8", "\xE1\x8F\xB0", true},          // Cherokee ᏸ Ᏸ
      {"\xEF\xBC\xA1", "\xEF\xBD\x81", true},          // full-width Ａ ａ
      {"\xE2\x84\xAA", "K", false},                    // Kelvin sign: lower case k, no upper case
      {"\xC3\x9F", "\xE1\xBA\x9E", false},             // ß ẞ
      {"\xC4\xB0", "i", false},                        // İ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", false}, // Deseret 𐐀 𐐨: beyond the plane
      {"\xE6\x98\xAF", "\xE6\x98\xAF", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::foldCase(c.a) == text::foldCase(c.b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(text::foldCase(text::foldCase(c.a)), text::foldCase(c.a)) << c.a;
  }
  // The lower-case letter where there is one: answers are compared with lower-case words.
  EXPECT_EQ(text::foldCase("YES \xD0\x96\xCE\xA3"), "yes \xD0\xB6\xCF\x83");
  EXPECT_EQ(text::foldCase("\xC5\xB8"), "\xC3\xBF");   // Ÿ -> ÿ, its pair outside Latin Extended-A
  EXPECT_EQ(text::foldCase("a\xFF\xC3"), "a\xFF\xC3"); // invalid bytes pass
}
