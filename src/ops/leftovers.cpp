#include "ops/leftovers.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "archive/backup_writer.h"
#include "console/prompt.h"
#include "disk_names.h"
#include "hostenv/locations.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "text/size_text.h"

namespace {

struct Contents {
  int64_t files = 0;
  int64_t bytes = 0;
};

// Links are not followed, as in the scan: a leftover directory is described by what it holds.
void countInto(const std::string& dir, Contents& c, int depth, platform::ReadOnlyFileSystem& fs) {
  if (depth > 64) return;
  auto entries = fs.listDir(dir);
  if (!entries) return;
  for (const platform::DirEntry& e : *entries) {
    const std::string p = path::join(dir, e.name);
    if (e.kind == platform::EntryKind::Directory) {
      countInto(p, c, depth + 1, fs);
    } else if (e.kind == platform::EntryKind::File) {
      ++c.files;
      if (auto info = fs.statPath(p)) c.bytes += static_cast<int64_t>(info->size);
    }
  }
}

std::string describe(const std::string& dir, platform::ReadOnlyFileSystem& fs) {
  Contents c;
  countInto(dir, c, 0, fs);
  return std::to_string(c.files) + " 个文件，" + humanSize(c.bytes);
}

void reportPartialArchives(const std::string& folderName, platform::ReadOnlyFileSystem& fs) {
  const std::string folder = path::join(kWorkRoot, folderName);
  auto entries = fs.listDir(folder);
  if (!entries) return;
  const std::string suffix = kPartialSuffix;
  for (const platform::DirEntry& e : *entries) {
    if (e.kind != platform::EntryKind::File || !e.name.ends_with(suffix)) continue;
    println("！发现未完成的备份文件：" + path::join(folder, e.name));
    println("  上次备份没有完成，它不是可用的备份，可以删除。");
  }
}

} // namespace

Result<platform::FileLock> lockDataDir(const std::string& appDir, const std::string& dataDir) {
  auto lock = platform::FileLock::acquire(path::join(appDir, kLockFileName));
  if (lock) return lock;
  if (lock.error().kind() == ErrorKind::Exists)
    return fail("另一个备份或还原正在处理数据目录 " + dataDir + "，请等它结束后再试", ErrorKind::Exists);
  return failWrap("无法锁定数据目录 " + dataDir + "（防止两次运行同时操作）: ", lock.error());
}

namespace {

LeftoverReport reportScratchDirs(const std::string& appDir, const std::string& dataDir, bool dataDirAbsent,
                                 platform::ReadOnlyFileSystem& fs) {
  LeftoverReport report;
  if (auto entries = fs.listDir(appDir)) {
    for (const platform::DirEntry& e : *entries) {
      if (e.kind != platform::EntryKind::Directory) continue;
      const std::string p = path::join(appDir, e.name);
      if (e.name.starts_with(kStagingPrefix)) {
        println("！发现上次未完成的还原留下的暂存目录：" + p + "（" + describe(p, fs) + "）");
        println("  其中只是未完成的解压内容，数据目录没有受它影响，可以删除。");
      } else if (e.name.starts_with(kRemovingPrefix)) {
        println("！发现上次还原后没有删完的旧数据目录：" + p + "（剩余 " + describe(p, fs) + "）");
        println("  "
                "这是那次还原成功后删到一半的旧数据，已不完整；删除前已核对其中的文件都在那次的自动备份中，可"
                "以删除。");
      } else if (e.name.starts_with(kSetAsidePrefix)) {
        report.setAsideFound = true;
        println("！发现上次还原时移开的旧数据目录：" + p + "（" + describe(p, fs) + "）");
        if (dataDirAbsent) {
          println("  数据目录 " + dataDir + " 不存在，旧数据完整保存在这里：请把该目录改名为 " + dataDir +
                  " 后再运行本工具。");
        } else {
          println("  这是那次还原之前的数据。确认澄川看板中的数据正常后可以删除它。");
        }
      }
    }
  }
  return report;
}

// A link's target as stored is relative to the link's folder unless it is absolute.
bool isAbsolute(const std::string& p) {
#ifdef _WIN32
  return path::volumeNameLenWindows(p) > 0 || (!p.empty() && (p[0] == '\\' || p[0] == '/'));
#else
  return !p.empty() && p[0] == '/';
#endif
}

} // namespace

LeftoverReport reportLeftovers(const std::string& appDir, const std::string& dataDir, bool dataDirAbsent,
                               platform::ReadOnlyFileSystem& fs) {
  LeftoverReport report = reportScratchDirs(appDir, dataDir, dataDirAbsent, fs);
  reportPartialArchives(kBackupFolder, fs);
  reportPartialArchives(kAutoBackupFolder, fs);
  return report;
}

std::optional<std::string> danglingLinkTarget(const std::string& link, platform::ReadOnlyFileSystem& fs) {
  auto kind = fs.entryKind(link);
  if (!kind || *kind == platform::EntryKind::Directory) return std::nullopt;
  if (fs.statPath(link)) return std::nullopt; // it leads somewhere
  auto target = fs.readLink(link);
  if (!target || target->empty()) return std::nullopt;
  if (isAbsolute(*target)) return path::clean(*target);
  return path::join(path::parent(link), *target);
}

LeftoverReport reportLeftoversOf(const std::string& configured, const std::string& dataDir,
                                 bool dataDirAbsent, platform::ReadOnlyFileSystem& fs) {
  // Where the data lives, and beside the path as configured when that is a link: an earlier
  // run may have worked at either place.
  LeftoverReport report = reportScratchDirs(path::parent(dataDir), dataDir, dataDirAbsent, fs);
  if (!path::isWithin(path::parent(configured), path::parent(dataDir)) ||
      !path::isWithin(path::parent(dataDir), path::parent(configured))) {
    if (reportScratchDirs(path::parent(configured), dataDir, dataDirAbsent, fs).setAsideFound)
      report.setAsideFound = true;
  }
  reportPartialArchives(kBackupFolder, fs);
  reportPartialArchives(kAutoBackupFolder, fs);
  return report;
}
