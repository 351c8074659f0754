// The one size in which file and entry data is streamed: reading a data file into the archive,
// inflating and hashing an entry, extracting it. Large enough that one read feeds the compressor
// and the digest a good run and a system call costs little per byte; small enough to stay in
// cache and to keep memory flat whatever the file's size.
#pragma once

#include <cstddef>

inline constexpr size_t kIoChunkBytes = 256 * 1024;
