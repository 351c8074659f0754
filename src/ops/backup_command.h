#pragma once

#include "platform/fs.h"

namespace ops {

// Menu command; prints its own outcome, failures included, and returns to the menu.
void runBackup(platform::FileSystem& fs);

} // namespace ops
