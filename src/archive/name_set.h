// The names a restore creates, taken together: what a name may be depends on the others. A name
// that is a file cannot also be a directory (listed, or the parent of another name), and on
// Windows two names that differ only in letter case are one file or one folder.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "archive/path_rules.h"
#include "error.h"

namespace archive {

class NameSet {
public:
  explicit NameSet(NameSystem system = kNativeNames) : system_(system) {}

  // First, every file the restore will write (each once is enough).
  void addFile(std::string_view name) { files_.push_back(exactHash(name)); }
  void sealFiles();

  // Then each file and each listed directory, in turn: the rejection names the name. A name
  // that clashes by letter case with one checked before it is rejected (the first of the two
  // passes). Memory: the files, and on Windows each distinct directory once.
  Status checkFile(std::string_view name);
  Status checkDir(std::string_view name);

private:
  static uint64_t exactHash(std::string_view s);
  bool isFile(uint64_t hash) const;
  Status checkParents(std::string_view name);
  Status checkCase(std::string_view name);

  NameSystem system_;
  std::vector<uint64_t> files_; // hashes of the files' names, sorted
  // Windows: open addressing from the folded name's hash to the exact name's hash, for every
  // name and every directory above it.
  std::vector<std::pair<uint64_t, uint64_t>> folded_;
  size_t foldedCount_ = 0;
};

} // namespace archive
