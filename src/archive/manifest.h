// The records of "manifest.json" and their JSON text. Knows nothing about ZIP.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace archive {

// Archive limits. Only readers enforce them, and each is strict: a value equal to the limit passes.
inline constexpr int64_t maxFileBytes = int64_t{1} << 30;     // one data file
inline constexpr int64_t maxTotalBytes = int64_t{1} << 32;    // all data files together
inline constexpr int64_t maxManifestBytes = int64_t{1} << 24; // the manifest entry

inline constexpr int64_t kManifestVersion = 1;
inline constexpr const char* kManifestTool = "kuv-backup";
inline constexpr const char* kManifestName = "manifest.json";

struct FileEntry {
  std::string Path; // archive name, "data/..." with "/" separators
  int64_t Size = 0;
  std::string SHA256; // 64 hexadecimal digits
};

struct Manifest {
  int64_t Version = 0;
  std::string Tool;
  std::string CreatedAt;
  std::optional<bool> Encrypted; // absent = unknown, written as null
  std::string SourceDirName;
  std::string SourceDataDir;
  std::vector<FileEntry> Files; // empty = null in the text
  std::vector<std::string> Dirs;
};

// The exact manifest text: two-space indented JSON, fixed key order, one final line feed.
std::string encodeManifest(const Manifest& m);
// The same text, handed to `put` in consecutive pieces of a few dozen KiB.
void encodeManifest(const Manifest& m, const std::function<void(std::string_view)>& put);
// Strict decoding under the reading rules: keys matched ignoring case (exact match preferred),
// unknown keys ignored, null leaves a field empty, invalid UTF-8 in names (paths, digests, dirs)
// becomes U+FFFD. Tool, CreatedAt, SourceDirName and SourceDataDir, which are only compared or
// shown, keep their bytes and are cut after 256 bytes with "…".
Result<Manifest> decodeManifest(std::string_view text);

// Receives the lists of a manifest one element at a time as the text is decoded, so that a
// manifest of millions of elements can be examined without holding them. A reset means a later
// "files" or "dirs" member (or null) replaces what came before it.
class ManifestSink {
public:
  virtual ~ManifestSink() = default;
  virtual void resetFiles() = 0;
  virtual void resetDirs() = 0;
  virtual void file(FileEntry&& f) = 0;
  virtual void dir(std::string&& d) = 0;
  // A "path" or "dirs" element longer than any name a system can create (kMaxNameBytes) is
  // neither decoded nor held: the sink gets its first bytes as they stand in the text (at most
  // kOverlongHeadBytes, cut at a character, so a sink that shows them can show the very bytes)
  // and its length in bytes. By default it stands for its element in the record as that start,
  // cleaned of invalid UTF-8 like every decoded name, followed by "…".
  virtual void overlongFile(std::string_view head, uint64_t length);
  virtual void overlongDir(std::string_view head, uint64_t length);
};
inline constexpr size_t kOverlongHeadBytes = 64;
// The same decoding; the returned record holds the scalar fields, the lists go to the sink.
Result<Manifest> decodeManifest(std::string_view text, ManifestSink& sink);

} // namespace archive
