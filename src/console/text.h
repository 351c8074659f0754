// Moved to text/text.h, the bottom of the tree, so that every layer may use it; this forward
// stays only until the last includers have switched.
#pragma once

#include "text/text.h"
