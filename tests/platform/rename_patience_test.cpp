#include <gtest/gtest.h>

#include <chrono>

#include "platform/fs.h"

using platform::RenamePatience;
using namespace std::chrono_literals;

// How long a rename keeps trying while another program holds a handle inside the folder: moving
// the old data back, the last line of defence, waits longest, and the console tells the user
// whose old data could not be moved back that it waited that long.
TEST(RenamePatience, TheRollbackWaitsLongest) {
  const struct {
    RenamePatience patience;
    std::chrono::seconds limit;
  } rows[] = {
      {RenamePatience::Normal, 2s},
      {RenamePatience::Long, 30s},
  };
  for (const auto& row : rows)
    EXPECT_EQ(platform::renamePatienceLimit(row.patience), row.limit) << static_cast<int>(row.patience);
}
