#pragma once

#include <string>

#include "platform/fs.h"

namespace ops {

// Menu command; prints its own outcome, failures included, and returns to the menu.
void runVerify(platform::ReadOnlyFileSystem& fs);

} // namespace ops
