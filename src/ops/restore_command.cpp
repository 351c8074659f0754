#include "ops/restore_command.h"

#include <optional>
#include <vector>

#include "archive/backup_writer.h"
#include "archive/scan.h"
#include "archive/verifier.h"
#include "console/prompt.h"
#include "hostenv/encryption_probe.h"
#include "hostenv/locations.h"
#include "hostenv/process_check.h"
#include "hostenv/work_root_guard.h"
#include "ops/command_texts.h"
#include "ops/console_reporters.h"
#include "ops/leftovers.h"
#include "ops/restore_transaction.h"
#include "ops/safety_backup_notice.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "text/text.h"

namespace {

bool isDirectoryEntry(const std::string& dir, const platform::DirEntry& e, platform::ReadOnlyFileSystem& fs) {
  if (e.kind == platform::EntryKind::Directory) return true;
  if (e.kind != platform::EntryKind::Symlink) return false;
  auto target = fs.statPath(path::join(dir, e.name));
  return target && target->isDir;
}

void printEncryptionWarning(const std::optional<bool>& encrypted) {
  if (encrypted != true) return;
  println("！该备份的数据处于加密状态：换设备还原后，首次使用需要输入恢复密钥。");
  println("  如果不确定还记得恢复密钥，请先停止还原，改用未加密备份或在原设备解密后重新备份。");
  println("  （加解密入口：数据大屏 → 数据概览，页面顶部状态提示条 →「详情」）");
}

void printClosingLines(const std::optional<bool>& encrypted) {
  if (!encrypted) {
    println("· 该备份未记录加密状态，打开应用后如提示无法解密，请使用恢复密钥。");
  } else if (*encrypted) {
    println("· 数据处于加密状态：原设备直接打开即可；新设备首次使用需输入恢复密钥。");
    println("  （入口：数据大屏 → 数据概览，页面顶部状态提示条 →「详情」→「使用恢复密钥」）");
  } else {
    println("· 数据未加密，直接打开澄川看板即可。");
  }
}

} // namespace

Result<std::string> findImportZip(platform::ReadOnlyFileSystem& fs) {
  const std::string importDir = path::join(kWorkRoot, kImportFolder);
  auto entries = fs.listDir(importDir);
  if (!entries) return failWrap("无法读取导入目录 " + importDir + ": ", entries.error());
  std::vector<std::string> found;
  for (const platform::DirEntry& e : *entries) {
    if (isDirectoryEntry(importDir, e, fs) || !hasZipExtension(e.name)) continue;
    found.push_back(path::join(importDir, e.name));
  }
  if (found.empty()) return fail("导入目录 " + importDir + " 中没有 zip 文件，请把要还原的备份放进去");
  if (found.size() == 1) return found.front();
  std::string message = "导入目录中有多个 zip，无法确定要还原哪一个，请只保留一个后重试：\n";
  for (const std::string& p : found) message += "  - " + text::displayName(p) + "\n";
  return fail(message);
}

Result<SafetyBackup> autoBackupBeforeRestore(const std::string& dataDir, platform::FileSystem& fs) {
  ConsoleBackupReporter reporter;
  auto scan = scanDataDir(dataDir, fs, &reporter);
  if (!scan) return fail(scan.error());
  if (scan->LinksSkipped) reporter.linksSkipped();
  if (scan->SpecialFilesSkipped) reporter.specialFilesSkipped();
  SafetyBackup safety;
  if (scan->Files.empty()) {
    // Nothing to back up, and so nothing that may be deleted: a file that appears before the
    // old data would go keeps the old data in place.
    auto record = recordDataDir(dataDir, fs);
    if (!record) return fail(record.error());
    safety.record = std::move(*record);
    println("· 现有数据目录为空，跳过自动备份。");
    return safety;
  }
  std::optional<bool> encrypted;
  if (auto probed = detectEncrypted(dataDir, fs)) encrypted = *probed;
  auto folder = workDir(kAutoBackupFolder, fs);
  if (!folder) return fail(folder.error());
  auto zipPath = timestampName(*folder, "还原前自动备份", ".zip", fs);
  if (!zipPath) return fail(zipPath.error());

  println("  自动备份到：" + *zipPath);
  if (auto written = createBackupZip(
          {.dataDir = dataDir, .zipPath = *zipPath, .encrypted = encrypted, .read = &safety.record}, fs,
          reporter);
      !written)
    return failWrap("自动备份打包失败: ", written.error());
  ConsoleReadBackReporter readBackProgress;
  auto readBack = verifyZipFile(*zipPath, fs, readBackProgress);
  if (readBack && readBack->problems.empty()) {
    println("  √ 自动备份完成并校验通过。");
    safety.made = true;
    return safety;
  }
  (void)fs.removeFile(
      *zipPath); // an unverified safety backup is no backup; failing to remove it changes nothing
  if (!readBack) return failWrap("自动备份回读失败: ", readBack.error());
  return fail("自动备份回读校验未通过（" + std::to_string(readBack->problems.size()) +
              " 个问题），已删除该备份包");
}

static void printRestoreFailure(const RestoreResult& r, const std::string& dataDir) {
  println("✗ 还原失败: " + r.error.message());
  if (r.outcome != RestoreOutcome::RollbackFailed) {
    println("现有数据未受影响（或已保留在自动备份中）。");
    return;
  }
  // The old data is whole, but not where the host application looks for it.
  println("！原数据没有丢失，它现在位于 " + r.setAsideDir);
#ifdef _WIN32
  // The move back was retried for about thirty seconds: something keeps a file in it open.
  println("  已等待约 30 秒仍无法把它移回原处，可能有杀毒软件或搜索索引正在读取其中的文件。");
#endif
  println("  请先不要打开澄川看板：把该目录改名为 " + dataDir +
          "（若该位置已有目录，先把它移走），原数据即恢复原样。");
}

// A few names, then how many more: enough to recognise what happened without a screenful.
constexpr size_t kDifferencesShown = 5;

static std::string differenceLine(const TreeDifference& d) {
  const std::string name = text::displayName(d.relPath) + (d.isDir ? std::string(1, path::kSep) : "");
  switch (d.kind) {
  case TreeDifference::Kind::Changed: return "  - 已改动：" + name;
  case TreeDifference::Kind::Added: return "  - 新出现：" + name;
  case TreeDifference::Kind::Removed: return "  - 已不在：" + name;
  }
  return "  - " + name;
}

static void printOldDataNotice(const RestoreResult& r, bool safetyBackupMade) {
  if (r.setAsideDir.empty()) return;
  if (r.notDurable) {
    println("！提示：无法确认新数据目录已写入磁盘（" + r.notDurable->message() + "），旧数据目录 " +
            r.setAsideDir + " 暂时保留，确认澄川看板中的数据正常后可手动删除");
    return;
  }
  if (r.notCompared) {
    println("！提示：无法核对旧数据目录 " + r.setAsideDir + " 是否与还原前的记录一致（" +
            r.notCompared->message() + "），为免丢失数据已保留它，确认澄川看板中的数据正常后可手动删除");
    return;
  }
  if (!r.differences.empty() || r.logLeftInOldData) {
    const size_t count = r.differences.size() + (r.logLeftInOldData ? 1 : 0);
    println("！提示：旧数据目录 " + r.setAsideDir + " 已保留：其中有 " + std::to_string(count) + " 处" +
            (safetyBackupMade ? "不在刚才的自动备份中" : "是还原开始之后才出现或改动的") +
            "，删除它会丢失这些内容：");
    size_t shown = 0;
    if (r.logLeftInOldData) {
      println("  - log" + std::string(1, path::kSep) + "（应用日志，未能移入还原后的数据目录）");
      ++shown;
    }
    for (const TreeDifference& d : r.differences) {
      if (shown == kDifferencesShown) break;
      println(differenceLine(d));
      ++shown;
    }
    if (count > shown) println("  - ……另有 " + std::to_string(count - shown) + " 处");
    println(
        "  可能有程序在还原期间改动了数据目录。需要其中的内容时可从该目录取回，确认不再需要后可手动删除。");
    return;
  }
  println("！提示：旧数据目录 " + r.setAsideDir + " 删除失败，可稍后手动删除" +
          (safetyBackupMade ? "（自动备份中已有其内容）" : ""));
}

void runRestore(platform::FileSystem& fs) {
  println();
  println("====== 还 原 ======");

  if (auto closed = ensureAppClosed(); !closed) {
    println("✗ " + closed.error().message());
    return;
  }
  // The one look at the data directory: every later step goes by this answer. What cannot be
  // restored into is refused before anything is verified or written; a data directory that
  // cannot be located is reported at its own step below.
  auto configured = dataDirPath();
  std::optional<DataDirState> state;
  if (configured) {
    state = inspectDataDir(*configured, fs);
    if (state->kind == DataDirState::Kind::NotADirectory) {
      println("✗ 数据目录 " + *configured +
              " 不是目录，无法还原到这里（请检查 KUV_BR_DATA_DIR 是否指向了文件）");
      return;
    }
    if (state->kind == DataDirState::Kind::Unreadable) {
      // A link whose target is gone, with the old data set aside beside that target by a restore
      // that a kill cut short: say where the data is and how to put it back.
      if (auto target = danglingLinkTarget(*configured, fs))
        (void)reportLeftoversOf(*configured, *target, true, fs);
      println("✗ 无法读取数据目录 " + *configured + " 的状态，为保护现有数据，已中止还原：" +
              state->problem.message());
      return;
    }
    // A restore from a work root inside the data directory would delete the import folder and
    // the safety backup together with the old data.
    if (auto outside = checkWorkRootOutside(state->dataDir, fs); !outside) {
      println("✗ " + outside.error().message());
      return;
    }
  }
  auto zipPath = findImportZip(fs);
  if (!zipPath) {
    println("✗ " + zipPath.error().message());
    return;
  }
  // An archive reached through a link into the data directory would go with the old data.
  if (state && state->kind != DataDirState::Kind::Absent) {
    const std::string refusal = "备份包 " + text::displayName(*zipPath) +
                                " 经由链接或挂载，实际位于数据目录 " + state->dataDir +
                                " 之内：还原会把它连同旧数据一起删除\n"
                                "请把它复制到导入目录中（不要用链接）后再运行";
    if (auto outside = checkOutsideDataDir(*zipPath, state->dataDir, refusal, fs); !outside) {
      println("✗ " + outside.error().message());
      return;
    }
    // The staging and set-aside directories go beside the data directory, never inside it.
    const std::string aside = "数据目录的上级目录 " + state->appDir + " 经由链接或挂载，实际位于数据目录 " +
                              state->dataDir + " 之内，无法在这里安全地还原";
    if (auto outside = checkOutsideDataDir(state->appDir, state->dataDir, aside, fs); !outside) {
      println("✗ " + outside.error().message());
      return;
    }
  }

  println("正在校验备份包：" + text::displayName(*zipPath));
  ConsoleProgressReporter progress;
  auto verified = verifyZipFile(*zipPath, fs, progress);
  if (!verified) {
    println("✗ 无法使用该备份: " + verified.error().message());
    return;
  }
  const Manifest& manifest = verified->manifest;
  if (!verified->problems.empty()) {
    println("✗ 备份校验未通过（" + std::to_string(verified->problems.size()) + " 个问题），已中止还原：");
    for (const std::string& problem : verified->problems) println("  - " + problem);
    println("备份文件可能已损坏或被篡改，请勿继续使用。");
    return;
  }
  // Names and texts from the archive or the environment reach the console escaped.
  println("√ 校验通过：" + std::to_string(verified->listedFiles) + " 个文件，备份创建于 " +
          text::displayName(manifest.CreatedAt) + encryptionSuffix(manifest.Encrypted));

  if (!configured) {
    println("✗ " + configured.error().message());
    return;
  }
  const bool exists = state->kind != DataDirState::Kind::Absent;

  printEncryptionWarning(manifest.Encrypted);
  println("\n还原目标：" + text::displayName(*configured));
  if (state->kind == DataDirState::Kind::LinkToDirectory) println(linkNotice(*configured, state->dataDir));
  if (exists) println("现有数据将先自动备份到「还原时自动备份」目录，然后被替换。");
  if (!confirm("确认执行还原？")) {
    println("已取消。");
    return;
  }

  // One run at a time per data directory, held until the swap is over. The application
  // directory is made here when missing: the restore needs it for the lock and the staging.
  if (auto made = fs.createDirsDurably(state->appDir); !made) {
    println("✗ 无法创建目录 " + state->appDir + ": " + made.error().message());
    return;
  }
  auto lock = lockDataDir(state->appDir, state->dataDir);
  if (!lock) {
    println("✗ " + lock.error().message());
    return;
  }
  const LeftoverReport leftovers = reportLeftoversOf(state->configured, state->dataDir, !exists, fs);
  if (!exists && leftovers.setAsideFound) {
    println("✗ 数据目录 " + state->dataDir +
            " 不存在，但上次还原移开的旧数据还在（见上）：为免把它当作“没有数据”，已中止还原。");
    return;
  }

  bool safetyBackupMade = false;
  SafetyBackup safety;
  if (!exists) {
    println("\n· 当前没有已有数据目录，跳过还原前自动备份。");
  } else {
    println("\n正在自动备份当前数据…");
    auto backedUp = autoBackupBeforeRestore(state->dataDir, fs);
    if (!backedUp) {
      println("✗ 还原前自动备份失败，为保护现有数据，已中止还原： " + backedUp.error().message());
      return;
    }
    safetyBackupMade = backedUp->made;
    safety = std::move(*backedUp);
  }

  if (auto closed = ensureAppClosed(); !closed) {
    println("✗ " + closed.error().message());
    return;
  }
  ConsoleRestoreReporter reporter;
  RestoreRequest request;
  request.zipPath = *zipPath;
  request.manifest = &manifest;
  request.dataDir = state->dataDir;
  request.appDir = state->appDir;
  request.dataDirExists = exists;
  request.before = exists ? &safety.record : nullptr;
  // Once more right before the swap: the extraction can take long enough for the user to start
  // the host application meanwhile.
  request.lastCheck = [] { return ensureAppClosed(); };
  const RestoreResult restored = applyRestore(request, fs, reporter);
  if (!restored.replaced()) {
    printRestoreFailure(restored, state->dataDir);
    return;
  }
  printOldDataNotice(restored, safetyBackupMade);
  println("√ 还原完成。");
  printClosingLines(manifest.Encrypted);
  noticeSafetyBackups(fs);
}
