#pragma once

#include "platform/fs.h"

namespace ops {

// Menu command: plans, says what it found, asks, restores, and says how it went; then returns to
// the menu.
void runRestore(platform::FileSystem& fs);

} // namespace ops
