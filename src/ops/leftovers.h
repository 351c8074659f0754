// What a backup or a restore does before it touches a data directory: it takes the lock that
// keeps a second run away, and it reports what an earlier run that did not end (killed, a
// power cut) left behind, so that nothing is mistaken for the user's data or for a backup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "platform/fs.h"
#include "platform/lock.h"

namespace ops {

// The lock file in the application directory (which must exist). Fails of kind Exists when
// another run holds it.
Result<platform::FileLock> lockDataDir(const std::string& appDir);

// A directory or a file that an earlier run left. Directories are described by what they hold.
struct Leftover {
  enum class Kind {
    Staging,        // a restore's unfinished extraction; the data directory was not touched
    Removing,       // old data whose deletion after a successful restore was cut short
    SetAside,       // the data an earlier restore moved aside: whole, and maybe the only copy
    Kept,           // what a restore kept of the old data: files no verified backup holds as they are
    PartialArchive, // a backup or safety backup whose writing did not end
  };
  Kind kind = Kind::Staging;
  std::string path{};
  int64_t files = 0;
  int64_t bytes = 0;
  // The count stopped at the budget of entries (kLeftoverEntriesCounted): files and bytes are
  // then what was counted, at least that much.
  bool countCut = false;
  std::vector<std::string> firstFiles{}; // Kept: the first few files, relative to path
};
// How many of a kept directory's files a leftover report names.
inline constexpr size_t kKeptFilesNamed = 5;
// How many entries (files, folders, links) the leftover count looks at in one search, at any
// depth: a tree of millions of files, or one nested deeper than the stack could follow, is
// counted in bounded time and reported as "at least".
inline constexpr int64_t kLeftoverEntriesCounted = int64_t{1} << 20;

struct Leftovers {
  std::vector<Leftover> found{}; // scratch directories in the order listed, then partial archives
  std::string dataDir{};         // the data directory they were found for
  bool dataDirAbsent = false;    // which changes what a set-aside directory means for the user
  bool setAsideFound() const;
};

// Staging, set-aside, removal and kept directories in appDir, each named exactly as a restore
// names it (its prefix and a time stamp), and partial archives in the work folders. The entries
// counted in them all together stop at `entryBudget`.
Leftovers findLeftovers(const std::string& appDir, const std::string& dataDir, bool dataDirAbsent,
                        platform::ReadOnlyFileSystem& fs, int64_t entryBudget = kLeftoverEntriesCounted);
// The same beside the data directory's real location (dataDir) and beside the configured path
// when that is a link elsewhere.
Leftovers findLeftoversOf(const std::string& configured, const std::string& dataDir, bool dataDirAbsent,
                          platform::ReadOnlyFileSystem& fs);
// Where a link that leads nowhere points (made absolute against the link's folder); nothing
// when `link` is not a link, or leads to something.
std::optional<std::string> danglingLinkTarget(const std::string& link, platform::ReadOnlyFileSystem& fs);

} // namespace ops
