#pragma once

#include "platform/fs.h"

// Menu command; prints its own outcome, failures included, and returns to the menu.
void runBackup(platform::FileSystem& fs);
