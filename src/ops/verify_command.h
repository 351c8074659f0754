#pragma once

#include <string>

#include "platform/fs.h"

// Menu command; prints its own outcome, failures included, and returns to the menu.
void runVerify(platform::ReadOnlyFileSystem& fs);
