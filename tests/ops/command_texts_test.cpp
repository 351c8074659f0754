#include "ops/command_texts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kFolder = "澄川看板备份还原\\备份目录";

TEST(LineOrBreak, APathGoesOnALineOfItsOwnOnlyWhenTheLineWouldPass80Columns) {
  // 7 wide characters and 9 narrow ones: 23 columns.
  const std::string head = "  备份文件（1.00 MB）：";
  const std::string fits(80 - 23, 'p');
  const struct {
    std::string tail;
    std::string want;
  } cases[] = {
      {fits, head + fits},                      // 80 columns: one line
      {fits + "p", head + "\n  " + fits + "p"}, // 81
      // Chinese names count two columns a character: 25 here, so 32 letters more reach 80.
      {std::string(32, 'p') + kFolder, head + std::string(32, 'p') + kFolder},
      {std::string(33, 'p') + kFolder, head + "\n  " + std::string(33, 'p') + kFolder},
  };
  for (const auto& c : cases) EXPECT_EQ(ops::lineOrBreak(head, c.tail), c.want) << c.tail;
  EXPECT_EQ(ops::lineOrBreak("  技术原因：", std::string(80, 'x'), "    "),
            "  技术原因：\n    " + std::string(80, 'x'));
}

} // namespace
