#include "ops/leftovers.h"

#include <cstdint>
#include <vector>

#include "archive/backup_writer.h"
#include "text/size_text.h"
#include "console/prompt.h"
#include "hostenv/locations.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace {

constexpr const char* kLockFileName = ".kuvbr-lock";
constexpr const char* kStagingPrefix = ".kuvbr-stage-";
constexpr const char* kSetAsidePrefix = "data.replaced-";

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

LeftoverReport reportLeftovers(const std::string& appDir, const std::string& dataDir, bool dataDirAbsent,
                               platform::ReadOnlyFileSystem& fs) {
  LeftoverReport report;
  if (auto entries = fs.listDir(appDir)) {
    for (const platform::DirEntry& e : *entries) {
      if (e.kind != platform::EntryKind::Directory) continue;
      const std::string p = path::join(appDir, e.name);
      if (e.name.starts_with(kStagingPrefix)) {
        println("！发现上次未完成的还原留下的暂存目录：" + p + "（" + describe(p, fs) + "）");
        println("  其中只是未完成的解压内容，数据目录没有受它影响，可以删除。");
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
  reportPartialArchives(kBackupFolder, fs);
  reportPartialArchives(kAutoBackupFolder, fs);
  return report;
}
