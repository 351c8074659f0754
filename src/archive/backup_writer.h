// The only writer of backup archives.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "archive/manifest.h"
#include "archive/reporters.h"
#include "archive/scan.h"
#include "concurrency/threads.h"
#include "disk_names.h"
#include "error.h"
#include "platform/fs.h"

namespace archive {

// How many compression workers a backup gets when it does not say: as many as the work and the
// cores allow.
inline constexpr unsigned kWorkersForTheWork = ~0u;

struct BackupZipOptions {
  std::string dataDir;
  // Written as partialPathOf(zipPath), created exclusively, and renamed to zipPath without
  // replacing anything once whole and flushed.
  std::string zipPath;
  std::optional<bool> encrypted; // stored in the manifest; absent = unknown
  Manifest* written = nullptr;   // when given, receives the manifest that was stored
  // Compression threads: 0 compresses on the calling thread. The archive's bytes depend neither
  // on the number nor on how many of them `threads` could start.
  unsigned workers = kWorkersForTheWork;
  concurrency::ThreadStarter* threads = nullptr; // nullptr: the system's; a test passes one that refuses
  // Asked between pieces of work, when given: false stops the backup as a failure (and so
  // removes the partial archive), for an interrupt that is about to end the process.
  std::function<bool()> keepGoing;
  // What a scan of dataDir (scanDataDirReporting, with this reporter) found just before, when
  // given: the writer stores that instead of walking the folder once more. Only for a caller
  // with nothing between the two, no question and no wait: anything made meanwhile is left out.
  const ScanResult* scanned = nullptr;
};

// Writes a complete archive of options.dataDir to options.zipPath; on failure no archive
// remains. Prints nothing: every stored file and the closing sizes are told to `reporter`.
// `fs` carries the per-file status queries, opening and reading the files, opening the archive,
// and the flushes, so a test can change the data directory at exactly one of those steps.
Status createBackupZip(const BackupZipOptions& options, platform::FileSystem& fs, BackupReporter& reporter);

} // namespace archive
