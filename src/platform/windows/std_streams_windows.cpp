/*
 * On Windows the standard-stream set-up is a call with no effect.
 */
#include "platform/std_streams.h"

namespace platform {

void ensureStandardStreams() {}

} // namespace platform
