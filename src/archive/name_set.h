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
#include "archive/zip/zip_reader.h"
#include "error.h"

namespace archive {

class NameSet {
public:
  // The folders a restore creates (each listed directory and every folder above a listed name,
  // each once) are at most maxFolders: the name that would pass it is rejected, once. A folder
  // costs the restore a node and a folder on disk whatever the archive's size, and a manifest of
  // deep chains names millions in a few kilobytes; as many as the archive may hold entries, the
  // folders cost what a data directory of that many files, each in its own folder, costs.
  static constexpr size_t kMaxFolders = static_cast<size_t>(zip::kMaxEntries);
  // On Windows, names past maxCaseNames (each file and each folder once) are not held for the
  // letter-case check: the name that would pass the limit is rejected, once, so that an archive
  // too large to be checked is never taken for one that passed. The files are entries and the
  // folders within their own limit, so no archive within both reaches it; it bounds the table.
  static constexpr size_t kMaxCaseNames = kMaxFolders + static_cast<size_t>(zip::kMaxEntries);
  explicit NameSet(NameSystem system = kNativeNames, size_t maxCaseNames = kMaxCaseNames,
                   size_t maxFolders = kMaxFolders);

  // First, every file the restore will write (each once is enough).
  void addFile(std::string_view name) { files_.push_back(exactHash(name)); }
  void sealFiles();

  // Then each file and each listed directory, in turn: the rejection names the name. A name
  // that clashes by letter case with one checked before it is rejected (the first of the two
  // passes). Memory: the files, and each distinct directory once (twice on Windows).
  Status checkFile(std::string_view name);
  Status checkDir(std::string_view name);

private:
  static uint64_t exactHash(std::string_view s);
  bool isFile(uint64_t hash) const;
  Status checkParents(std::string_view name);
  Status countFolders(std::string_view name, bool isDir);
  Status checkCase(std::string_view name);
  void grow();

  NameSystem system_;
  std::vector<uint64_t> files_; // hashes of the files' names, sorted
  // Windows: open addressing (linear probing, at most three quarters full) from the folded
  // name's hash to a 32-bit mark of the exact name, for every name and every directory above
  // it: 12 bytes a slot, so the limit's table takes 12 MiB. Two spellings of one folded name
  // share a mark once in 2^32; both hashes start from a seed drawn per set, so no archive can
  // be made for which they do.
  std::vector<uint64_t> foldKeys_; // 0 marks an empty slot
  std::vector<uint32_t> exactMarks_;
  size_t foldedCount_ = 0;
  size_t maxCaseNames_;
  bool full_ = false; // the limit was reached and said
  uint64_t seed_ = 0;
  std::vector<std::pair<uint64_t, uint32_t>> prefixes_; // scratch of checkCase
  // Every folder counted, by its exact name's seeded hash (open addressing, as above; 8 bytes
  // a slot, 4 MiB at the limit). Two folders of one hash count once, once in 2^64.
  std::vector<uint64_t> folderKeys_;
  size_t folderCount_ = 0;
  size_t maxFolders_;
  bool foldersFull_ = false;
  std::vector<uint64_t> folderScratch_; // scratch of countFolders
};

} // namespace archive
