#include "text/display_width.h"

#include <gtest/gtest.h>

namespace {

TEST(DisplayWidth, CountsColumnsAConsoleDraws) {
  const struct {
    const char* text;
    size_t columns;
  } cases[] = {
      {"", 0},
      {"kuv.db", 6},
      {"数据", 4},             // CJK ideographs
      {"！（）：", 8},         // full-width punctuation
      {"、。「」", 8},         // CJK symbols and punctuation
      {"ｋｕｖ", 6},           // full-width Latin
      {"カード", 6},           // katakana
      {"한글", 4},             // Hangul syllables
      {"\xF0\xA0\x80\x80", 2}, // U+20000, beyond the BMP
      {"e\xCC\x81", 1},        // e and a combining acute accent
      {"a\xE2\x80\x8B"
       "b",
       2},                         // a zero-width space
      {"√ ✗ · …", 7},              // the marks: narrow where East Asian Width is not W or F
      {"caf\xC3\xA9 \xC3\x9F", 6}, // Latin-1 letters
      {"\xFF\xFE", 2},             // invalid bytes take a column each
  };
  for (const auto& c : cases) EXPECT_EQ(text::displayWidth(c.text), c.columns) << c.text;
}

TEST(DisplayWidth, PadsToColumnsSoAChineseNameLinesUpWithALatinOne) {
  EXPECT_EQ(text::padToWidth("notes.txt", 12), "notes.txt   ");
  EXPECT_EQ(text::padToWidth("看板.txt", 12), "看板.txt    ");
  EXPECT_EQ(text::displayWidth(text::padToWidth("看板卡片\\备注.json", 40)), 40u);
  // Wider than the column: unchanged, as printf's "%-40s" does.
  EXPECT_EQ(text::padToWidth("看板卡片备注", 6), "看板卡片备注");
}

} // namespace
