#include "archive/scan.h"

#include <algorithm>

#include "concurrency/threads.h"
#include "disk_names.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace archive {

const std::regex tempDbPattern(R"(^kuv\.db\.\d+\.tmp$)");

namespace {

struct Walk {
  ScanResult result;
  bool sawLink = false;
  bool sawSpecial = false;
  ProgressReporter* progress = nullptr;
};

// Depth first, each directory before its contents, entries in the byte order listDir gives.
// A stack of folders still to list, not a call per level: a chain as deep as paths go costs its
// folders and no more.
Status walkDir(const std::string& top, Walk& w, platform::ReadOnlyFileSystem& fs) {
  struct Pending {
    std::string dir, rel;
  };
  std::vector<Pending> pending{{top, ""}};
  while (!pending.empty()) {
    Pending cur = std::move(pending.back());
    pending.pop_back();
    auto entries = fs.listDir(cur.dir);
    if (!entries) return fail(entries.error());
    const size_t firstChild = pending.size();
    for (const platform::DirEntry& e : *entries) {
      std::string r = cur.rel.empty() ? e.name : cur.rel + path::kSep + e.name;
      switch (e.kind) {
      case platform::EntryKind::Directory:
        if (r == kLogFolder) break; // only the one directly inside the data directory
        w.result.dirs.push_back(r);
        pending.push_back({path::join(cur.dir, e.name), std::move(r)});
        break;
      case platform::EntryKind::Symlink:
        // Links are never followed: one could lead out of the data directory or into a loop.
        w.sawLink = true;
        break;
      case platform::EntryKind::Special: w.sawSpecial = true; break;
      case platform::EntryKind::File:
        if (!std::regex_match(e.name, tempDbPattern)) {
          w.result.files.push_back(std::move(r));
          if (w.progress) w.progress->advance(1);
        }
        break;
      }
    }
    // The first sub-folder is walked next, as a call per level would.
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(firstChild), pending.end());
  }
  return {};
}

} // namespace

Result<ScanResult> scanDataDir(const std::string& dataDir, platform::ReadOnlyFileSystem& fs,
                               ProgressReporter* progress) {
  Walk w;
  w.progress = progress;
  ProgressReporter silent;
  PhaseScope phase(progress ? *progress : silent, "正在扫描数据目录", 0, PhaseUnit::Files);
  // The root's own kind, links not followed: a data directory that is itself a link (or a
  // junction) is one non-directory entry with nothing below it.
  auto kind = fs.entryKind(dataDir);
  if (!kind) return failWrap("遍历数据目录失败: ", kind.error());
  if (*kind == platform::EntryKind::Directory) {
    if (auto s = walkDir(dataDir, w, fs); !s) return failWrap("遍历数据目录失败: ", s.error());
  }
  w.result.linksSkipped = w.sawLink;
  w.result.specialFilesSkipped = w.sawSpecial;
  // The walk's order is not byte order of whole paths ("a" and its contents come before "a.txt").
  std::sort(w.result.files.begin(), w.result.files.end());
  std::sort(w.result.dirs.begin(), w.result.dirs.end());
  return std::move(w.result);
}

void reportSkipped(const ScanResult& scan, BackupReporter& reporter) {
  if (scan.linksSkipped) reporter.linksSkipped();
  if (scan.specialFilesSkipped) reporter.specialFilesSkipped();
}

Result<ScanResult> scanDataDirReporting(const std::string& dataDir, platform::ReadOnlyFileSystem& fs,
                                        BackupReporter& reporter) {
  auto scan = scanDataDir(dataDir, fs, &reporter);
  if (scan) reportSkipped(*scan, reporter);
  return scan;
}

void statFiles(const std::string& dataDir, const std::vector<std::string>& relPaths,
               platform::ReadOnlyFileSystem& fs,
               const std::function<void(size_t, const platform::FileInfo&)>& found,
               ProgressReporter* progress) {
  concurrency::ForEachOptions each;
  each.batchCost = 256;
  size_t reported = 0;
  if (progress) {
    each.onTick = [&](size_t done) {
      progress->advance(static_cast<int64_t>(done - reported));
      reported = done;
    };
  }
  // Nothing here fails as a whole: a file whose status cannot be had is left out, and so are
  // those a worker never reached (it ran out of memory).
  (void)concurrency::forEachOrdered(
      relPaths.size(),
      [&](size_t i) -> Status {
        if (auto info = fs.statPath(path::join(dataDir, relPaths[i]))) found(i, *info);
        return {};
      },
      each);
}

} // namespace archive
