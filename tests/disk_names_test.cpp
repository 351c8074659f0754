#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "disk_names.h"
#include "platform/path.h"

// The name an archive is written under and the test that finds such a file again: every path the
// writer makes is recognised by its last element, and no archive's name is.
TEST(DiskNames, PartialPathIsMadeAndRecognisedByOneRule) {
  struct Case {
    std::string_view zipPath;
    std::string_view partial;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"b.zip", "b.zip.partial"},
           {"澄川看板备份还原/备份目录/澄川看板备份-20260102-030405.zip",
            "澄川看板备份还原/备份目录/澄川看板备份-20260102-030405.zip.partial"},
           {"还原时自动备份\\还原前自动备份-20260102-030405-2.ZIP",
            "还原时自动备份\\还原前自动备份-20260102-030405-2.ZIP.partial"},
       }) {
    const std::string made = partialPathOf(c.zipPath);
    EXPECT_EQ(made, c.partial);
    EXPECT_TRUE(isPartialName(path::baseName(made))) << made;
    EXPECT_FALSE(isPartialName(path::baseName(std::string(c.zipPath)))) << c.zipPath;
  }
  for (std::string_view name : {"b.zip.partial.zip", "b.partial.zip", "partial", "b.zip.PARTIAL", ""})
    EXPECT_FALSE(isPartialName(name)) << name;
}
