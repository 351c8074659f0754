// Holds one archive against its own manifest; reads only, prints nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/manifest.h"
#include "archive/path_rules.h"
#include "archive/reporters.h"
#include "archive/zip/zip_reader.h"
#include "error.h"
#include "platform/fs.h"

namespace archive {

struct VerifyResult {
  // Files and Dirs are filled only when the archive passed, each file once however often the
  // manifest lists it; the count of listed files is in listedFiles.
  Manifest manifest;
  std::vector<std::string> problems; // empty = the archive passed; a problem may span lines
  uint64_t listedFiles = 0;
};

// A fatal error means "not an archive of this tool"; otherwise the manifest and the problems.
// Memory stays bounded by the archive's entries and the manifest text, whatever the manifest
// lists; repeated problems of one kind are listed up to kProblemsShownPerKind times and then
// summed up in one line.
// The entries are hashed by one thread per core (defaultHashWorkers); the result is the same
// with any number of them.
// "Passed" means a restore to `place` can write every name: each fits there, and the names
// together can be one tree (see NameSet).
// `progress` hears the hashing ("正在校验").
Result<VerifyResult> verifyZipFile(const std::string& zipPath, platform::ReadOnlyFileSystem& fs,
                                   const RestorePlace& place, ProgressReporter& progress);
Result<VerifyResult> verifyZipFile(const std::string& zipPath, platform::ReadOnlyFileSystem& fs,
                                   const RestorePlace& place, ProgressReporter& progress,
                                   unsigned hashWorkers);
// The same on an archive already open; what the reader reads later is read from the file then.
Result<VerifyResult> verifyOpenedZip(zip::Reader& reader, const RestorePlace& place, unsigned hashWorkers,
                                     ProgressReporter& progress);
inline constexpr size_t kProblemsShownPerKind = 100;
// A problem line longer than this is cut (then "…"), whatever names it holds.
inline constexpr size_t kMaxProblemLineBytes = 1024;

// Bounded read of the manifest entry.
Result<std::string> readZipEntry(zip::Reader& reader, const zip::Entry& entry);
// SHA-256 of an entry's content, streamed, as 64 lower-case hexadecimal digits.
Result<std::string> hashZipEntry(zip::Reader& reader, const zip::Entry& entry);

// What the content rules need from an archive: its entries in central-directory order, the
// name index, and each entry's digest.
class ArchiveView {
public:
  virtual ~ArchiveView() = default;
  virtual size_t count() const = 0;
  virtual std::string_view nameAt(size_t i) const = 0;
  // The entry a name finds (the last of several with one name), as its position.
  virtual std::optional<size_t> find(std::string_view name) const = 0;
  virtual bool isDirectory(size_t i) const = 0;
  // Why the entry reads differently in another ZIP reader, as a problem line; empty when it
  // doesn't. Such an entry is never hashed: it can't be opened.
  virtual std::string structureProblem(size_t i) const {
    (void)i;
    return {};
  }
  virtual uint64_t sizeAt(size_t i) const = 0;
  // The entries digestAt will be asked for, each once, in that order, before the first of
  // them: a view may hash them ahead.
  virtual void expectDigests(std::vector<size_t> order) { (void)order; }
  virtual Result<std::string> digestAt(size_t i) = 0;
};

// The verification from the manifest text on: decoding, the fatal checks and the problem list.
// The one definition of what an archive must hold, used by the verifier on a real archive and by
// the backup on the archive it has just written.
// `keep` says whether the manifest's lists are returned for a restore (No: only the problems).
enum class KeepLists { No, Yes };
Result<VerifyResult> examineArchive(std::string_view manifestText, ArchiveView& archive, KeepLists keep,
                                    const RestorePlace& place);

// The problems a verification will find in the archive createBackupZip has just written, from
// the manifest it stored (whose Files are the entries written, in order, with the bytes and
// digests copied); nothing is read back from disk.
std::vector<std::string> problemsOfWrittenArchive(const Manifest& written, const RestorePlace& place);

} // namespace archive
