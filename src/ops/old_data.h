// What becomes of the old data once a restore's swap has put the archive's data in place: it goes
// file by file, and a file goes only when its bytes, read right before its deletion, are the bytes
// a verified backup holds for it. Whatever else is found stays, in a folder named for what it
// holds. The outcome is one value; the console presenter (ops/console_presenter.h) words it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "archive/manifest.h"
#include "error.h"
#include "platform/fs.h"

namespace ops {

class RestoreReporter;       // ops/restore_transaction.h
class TransactionInterrupts; // ops/interrupt_watch.h

// What a verified backup holds of a data directory: each file's size and SHA-256 by its path
// relative to the data directory (native separators). After the swap, a file of the old data is
// deleted only when its bytes, read right before the deletion, are the bytes held here.
struct HeldFile {
  int64_t size = 0;
  std::string sha256;
};
using HeldData = std::unordered_map<std::string, HeldFile>;
// The files of a manifest that verifyOpenedZip passed, by relative path.
HeldData heldBy(const archive::Manifest& verified);

// Two SHA-256 digests in hexadecimal, whatever the case of their letters.
bool sameDigest(const std::string& a, const std::string& b);

// A file (or the log folder) of the old data that stays, and why.
struct KeptFile {
  enum class Why {
    NotHeld,   // no verified backup holds a file of that name (scratch names, a file made since)
    Differs,   // its bytes are not the ones the backup holds (written since it was read)
    Unchecked, // it could not be read (or its folder not reached): error
    LogFolder, // the old log folder, which no backup holds, could not move into the new data
    Matched,   // its bytes are the ones the backup holds, but it could not be deleted: error
    Appeared,  // found when the folder was left, put there after the listing: never checked
  };
  std::string relPath; // native separators
  Why why = Why::NotHeld;
  Error error; // Unchecked, Matched: why
};

namespace olddata {

// Nothing of the old data is left.
struct Removed {};
// The old data is kept whole and unchecked in `folder`, for a reason that comes before any file
// of it is looked at.
struct KeptWhole {
  enum class Why {
    SwapNotDurable,    // the swap's renames could not be confirmed on stable storage: a power
                       // cut could still undo them, and the old data must then be there
    LogMoveNotDurable, // the old log folder moved into the new data, but the move could not be
                       // confirmed on stable storage: a power cut could bring it back in here
    RemovalNotStarted, // the old data could not be renamed for its removal, the rename not made
                       // durable, or the renamed folder not opened
  };
  Why why = Why::SwapNotDurable;
  Error error;
  std::string folder; // data.replaced-..., or data.removing-... once the rename happened
};
// Checked file by file; what stays in `folder` (data.kept-..., or data.removing-... when that
// rename failed) includes files that no verified backup holds as they are now.
struct Kept {
  std::string folder;
  // In path order: at least one that is not Matched, and the Matched ones that could not go.
  std::vector<KeptFile> files;
};
// Checked file by file, and what the backup does not hold is gone, but not all of the rest: what
// is left in `folder` (data.removing-...) is folders, and files whose bytes the backup holds.
struct HalfRemoved {
  std::string folder;
  std::vector<KeptFile> matched; // in path order, each Matched with why it could not go
  // The first folder that could not be removed; set whenever `matched` is empty.
  std::optional<Error> folderError;
};

} // namespace olddata

using OldData = std::variant<olddata::Removed, olddata::KeptWhole, olddata::Kept, olddata::HalfRemoved>;

// The folders of one restore's old data, each named once by the transaction.
struct OldDataPlace {
  std::string dataDir;     // holds the new data, in place and durable
  std::string setAsideDir; // the whole old data, moved aside by this run's swap
  std::string removingDir; // its name while it is removed
  std::string keptDir;     // its name when what stays holds what no backup holds
};

// Right after a durable swap: moves the old log folder into the new data, then removes the old
// data as far as `held` (null or empty: nothing is held) vouches for it. Only the set-aside
// folder this run made is touched, and every folder below it is reached through the handles of
// the folders above it. Progress goes to `reporter`; an interrupt (through `interrupts`) stops
// the removal at the next file and ends the process.
OldData removeOldData(const OldDataPlace& place, const HeldData* held, platform::FileSystem& fs,
                      RestoreReporter& reporter, TransactionInterrupts& interrupts);

} // namespace ops
