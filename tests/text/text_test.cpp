#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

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

TEST(Text, FoldCaseLowersCommonScripts) {
  EXPECT_EQ(text::foldCase("ABC\xC3\x84\xC3\x96\xC3\x9C"), "abc\xC3\xA4\xC3\xB6\xC3\xBC");   // ÄÖÜ
  EXPECT_EQ(text::foldCase("\xC5\xB8"), "\xC3\xBF");                                         // Ÿ -> ÿ
  EXPECT_EQ(text::foldCase("\xC5\xB9\xC4\x80"), "\xC5\xBA\xC4\x81");                         // ŹĀ
  EXPECT_EQ(text::foldCase("\xD0\x96\xCE\xA3\xEF\xBC\xA1"), "\xD0\xB6\xCF\x83\xEF\xBD\x81"); // ЖΣＡ
  EXPECT_EQ(text::foldCase("\xE6\x98\xAF\xFF"), "\xE6\x98\xAF\xFF"); // others and invalid bytes pass
}
