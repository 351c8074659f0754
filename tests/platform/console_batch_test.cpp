#include <gtest/gtest.h>

#include <string>

#include "platform/console_sink.h"

using platform::detail::batchLength;
using platform::detail::kConsoleWriteBytes;

// A console write ends after a line where it can and never splits a character: the converter to
// UTF-16 would turn the halves into two replacement characters on screen.
TEST(ConsoleBatch, WritesEndAfterALineAndNeverInsideACharacter) {
  EXPECT_EQ(batchLength(""), 0u);
  EXPECT_EQ(batchLength("短的一行\n"), std::string("短的一行\n").size());

  std::string lines;
  while (lines.size() < 2 * kConsoleWriteBytes) lines += "  √ data/附件/图片.png (1.00 KB)\n";
  size_t n = batchLength(lines);
  EXPECT_LE(n, kConsoleWriteBytes);
  EXPECT_GT(n, kConsoleWriteBytes - 64);
  EXPECT_EQ(lines[n - 1], '\n');

  // One line longer than a batch, all three-byte characters: cut at a character's start.
  std::string longLine;
  while (longLine.size() < 2 * kConsoleWriteBytes) longLine += "看";
  n = batchLength(longLine);
  EXPECT_LE(n, kConsoleWriteBytes);
  EXPECT_EQ(n % 3, 0u);
}
