// Standard input, output and error as the tool expects to find them.
#pragma once

namespace platform {

// POSIX: opens the null device onto each of descriptors 0, 1 and 2 that is closed. Started
// with one of them closed, the next file the tool opens would get that number, and console
// lines would be written into it (into a backup archive, say). Windows: nothing to do; its
// standard handles are never reused for files the tool opens.
void ensureStandardStreams();

} // namespace platform
