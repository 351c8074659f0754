// The names a restore creates, taken together: what a name may be depends on the others. A name
// that is a file cannot also be a directory (listed, or the parent of another name), and on
// Windows two names that differ only in letter case (text::foldCase) are one file or one folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/path_rules.h"
#include "error.h"

namespace archive {

class NameSet {
public:
  // On Windows, names past maxCaseNames (each file and each folder once) are not held for the
  // letter-case check: the name that would pass the limit is rejected, once, so that an archive
  // too large to be checked is never taken for one that passed.
  static constexpr size_t kMaxCaseNames = size_t{3} << 20;
  explicit NameSet(NameSystem system = kNativeNames, size_t maxCaseNames = kMaxCaseNames);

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
  void grow();

  NameSystem system_;
  std::vector<uint64_t> files_; // hashes of the files' names, sorted
  // Windows: open addressing (linear probing, at most three quarters full) from the folded
  // name's hash to a 32-bit mark of the exact name, for every name and every directory above
  // it: 12 bytes a slot, so the limit's table takes 48 MiB. Two spellings of one folded name
  // share a mark once in 2^32; both hashes start from a seed drawn per set, so no archive can
  // be made for which they do.
  std::vector<uint64_t> foldKeys_; // 0 marks an empty slot
  std::vector<uint32_t> exactMarks_;
  size_t foldedCount_ = 0;
  size_t maxCaseNames_;
  bool full_ = false; // the limit was reached and said
  uint64_t seed_ = 0;
  std::vector<std::pair<uint64_t, uint32_t>> prefixes_; // scratch of checkCase
};

} // namespace archive
