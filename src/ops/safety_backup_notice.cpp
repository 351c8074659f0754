/*
 * Adds up the archives lying directly in one folder, without descending, and turns the totals into
 * a console line only once they pass a limit.
 */
#include "ops/safety_backup_notice.h"

#include "console/prompt.h"
#include "disk_names.h"
#include "ops/command_texts.h"
#include "platform/path.h"
#include "text/size_text.h"

namespace ops {

SafetyBackupTally tallySafetyBackups(const std::string& folder, platform::ReadOnlyFileSystem& fs) {
  SafetyBackupTally tally;
  auto entries = fs.listDir(folder);
  if (!entries) return tally;
  for (const platform::DirEntry& e : *entries) {
    if (e.kind == platform::EntryKind::Directory || !hasZipExtension(e.name)) continue;
    auto info = fs.statPath(path::join(folder, e.name));
    // An entry whose size cannot be read adds to neither total, so the count and the bytes
    // describe the same files.
    if (!info || info->isDir) continue;
    ++tally.count;
    tally.bytes += static_cast<int64_t>(info->size);
  }
  return tally;
}

std::optional<std::string> safetyBackupNotice(const SafetyBackupTally& tally, const std::string& folder) {
  // Both limits are inclusive: three archives of exactly 1 GiB together stay silent, a fourth
  // archive or one more byte brings the line.
  if (tally.count <= kSafetyBackupsFew && tally.bytes <= kSafetyBackupsBytes) return std::nullopt;
  return "· 自动备份文件夹 " + shown(folder) + " 中已有 " + std::to_string(tally.count) + " 个备份，共 " +
         text::humanSize(tally.bytes) + "；\n  本工具不会删除它们，确认数据无误后，较旧的可以手动删除。";
}

void noticeSafetyBackups(platform::ReadOnlyFileSystem& fs) {
  const std::string folder = path::join(kWorkRoot, kAutoBackupFolder);
  if (auto line = safetyBackupNotice(tallySafetyBackups(folder, fs), folder)) console::println(*line);
}

} // namespace ops
