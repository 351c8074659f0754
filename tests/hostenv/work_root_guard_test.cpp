/*
 * Checks when the work root, a folder directly below the current one, counts as lying inside the
 * data directory, and how that refusal is worded. Both paths are handed over as text and no folder
 * is created, so the cases can name places absent from the machine.
 */
#include <gtest/gtest.h>

#include "disk_names.h"
#include "hostenv/work_root_guard.h"
#include "ops/console_presenter.h"

using namespace hostenv;

#ifndef _WIN32
// Relative data directories are resolved against `cwd` first: from /w/d/x, ".." is /w/d, which
// holds the work root, while "kuvdata" from /w is only its sibling.
TEST(WorkRootGuard, RefusesOnlyAWorkRootInsideTheDataDirectory) {
  const struct {
    const char* cwd;
    const char* dataDir;
    bool refused;
  } cases[] = {
      {"/home/a", "/home/a/.config/kuv-desktop/data", false},
      {"/home/a/.config/kuv-desktop/data", "/home/a/.config/kuv-desktop/data", true},
      {"/home/a/.config/kuv-desktop/data/sub", "/home/a/.config/kuv-desktop/data/", true},
      {"/home/a/.config/kuv-desktop/data2", "/home/a/.config/kuv-desktop/data", false}, // prefix, not parent
      {"/home/a/.config/kuv-desktop", "/home/a/.config/kuv-desktop/data", false},
      {"/w", ".", true}, // a relative override is taken from the current folder
      {"/w/d/x", "..", true},
      {"/w", "kuvdata", false},
      {"/w", kWorkRoot, true}, // the data directory is the work root itself
      {"/", "/", true},
  };
  for (const auto& c : cases) {
    const Containment found = checkWorkRootOutsideOf(c.cwd, c.dataDir);
    EXPECT_EQ(found.kind, c.refused ? Containment::Kind::WorkRootInside : Containment::Kind::Outside)
        << c.cwd << " | " << c.dataDir;
  }
}

// "../" must come out as /srv/数据 1, resolved and without its trailing slash.
TEST(WorkRootGuard, MessageNamesBothFoldersAbsolute) {
  const Containment found = checkWorkRootOutsideOf("/srv/数据 1/x", "../");
  ASSERT_EQ(found.kind, Containment::Kind::WorkRootInside);
  EXPECT_EQ(
      ops::containmentText(found),
      "工作目录 /srv/数据 1/x/澄川看板备份还原 位于数据目录 /srv/数据 1 之内：备份会把以前的备份一并打包，"
      "还原会连同安全备份一起删除\n请把本工具放到数据目录之外的文件夹中再运行");
}
#endif
