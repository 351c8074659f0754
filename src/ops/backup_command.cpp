#include "ops/backup_command.h"

#include <optional>

#include "archive/backup_writer.h"
#include "archive/path_rules.h"
#include "archive/scan.h"
#include "archive/verifier.h"
#include "console/prompt.h"
#include "hostenv/encryption_probe.h"
#include "hostenv/locations.h"
#include "hostenv/process_check.h"
#include "hostenv/work_root_guard.h"
#include "ops/console_reporters.h"
#include "ops/leftovers.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "text/size_text.h"
#include "text/text.h"

std::vector<std::string> restoreBlockers(const Manifest& written) {
  // The verifier's own rules, applied to what was written, so that every reason a verification
  // of this archive would fail is known before success is claimed.
  return problemsOfWrittenArchive(written);
}

void runBackup(platform::FileSystem& fs) {
  println();
  println("====== 备 份 ======");

  if (auto closed = ensureAppClosed(); !closed) {
    println("✗ " + closed.error().message());
    return;
  }
  auto dirs = resolveDataDir(fs);
  if (!dirs) {
    // A data directory that an earlier restore moved aside and never put back is not "never
    // installed": say where the data is before the failure.
    if (auto configured = dataDirPath()) {
      if (auto target = danglingLinkTarget(*configured, fs))
        (void)reportLeftoversOf(*configured, *target, true, fs);
      else
        (void)reportLeftovers(path::parent(*configured), *configured, !fs.statPath(*configured), fs);
    }
    println("✗ " + dirs.error().message());
    return;
  }
  const std::string& dataDir = dirs->dataDir;
  if (!dirs->linkedFrom.empty()) println(linkNotice(dirs->linkedFrom, dataDir));
  if (auto outside = checkWorkRootOutside(dataDir, fs); !outside) {
    println("✗ " + outside.error().message());
    return;
  }
  // One run at a time per data directory: a restore must not swap the data away under a
  // backup that is reading it. A folder where no lock file can be made (read-only media) is
  // still backed up: a restore could not work there either.
  auto lock = lockDataDir(dirs->appDir, dataDir);
  if (!lock && lock.error().kind() == ErrorKind::Exists) {
    println("✗ " + lock.error().message());
    return;
  }
  (void)reportLeftoversOf(dirs->linkedFrom.empty() ? dataDir : dirs->linkedFrom, dataDir, false, fs);

  std::optional<bool> encrypted;
  if (auto enc = detectEncrypted(dataDir, fs); !enc) {
    print("！无法读取数据库判断加密状态（" + enc.error().message() + "）\n");
    println("  若数据已启用加密，备份内容为密文，换设备还原后需要恢复密钥才能解密。");
  } else if (*enc) {
    encrypted = true;
    println("！检测到数据已启用加密：备份内容为密文，换设备还原后需要恢复密钥才能解密。");
    println("  如果不确定还记得恢复密钥，建议先在应用内关闭加密后再备份。");
    println("  （加解密入口：数据大屏 → 数据概览，页面顶部状态提示条 →「详情」）");
  } else {
    encrypted = false;
    println("· 数据未启用加密，备份内容为明文。");
  }

  ConsoleBackupReporter reporter;
  auto scan = scanDataDir(dataDir, fs, &reporter);
  if (!scan) {
    println("✗ " + scan.error().message());
    return;
  }
  if (scan->LinksSkipped) reporter.linksSkipped();
  print("\n数据目录：" + text::displayName(dataDir) + "\n待备份文件（" + std::to_string(scan->Files.size()) +
        " 个）：\n");
  int64_t total = 0;
  for (const std::string& rel : scan->Files) {
    auto info = fs.statPath(path::join(dataDir, rel));
    if (!info) {
      print("  - " + text::padRight(text::displayName(rel), 40) + "（无法读取大小）\n");
      continue;
    }
    const auto size = static_cast<int64_t>(info->size);
    print("  - " + text::padRight(text::displayName(rel), 40) + " " + humanSize(size) + "\n");
    total += size;
  }
  print("合计：" + humanSize(total) + "（已排除 log 目录）\n");

  if (!confirm("\n确认开始备份？")) {
    println("已取消。");
    return;
  }
  auto folder = workDir(kBackupFolder, fs);
  if (!folder) {
    println("✗ " + folder.error().message());
    return;
  }
  auto zipPath = timestampName(*folder, "澄川看板备份", ".zip", fs);
  if (!zipPath) {
    println("✗ 生成备份文件名失败: " + zipPath.error().message());
    return;
  }
  print("\n正在备份到：" + *zipPath + "\n");

  Manifest written;
  if (auto r = createBackupZip(
          {.dataDir = dataDir, .zipPath = *zipPath, .encrypted = encrypted, .written = &written}, fs,
          reporter);
      !r) {
    println("✗ 备份失败: " + r.error().message());
    return;
  }
  if (auto running = isAppRunning(); running && *running)
    println("！警告：备份期间检测到澄川看板已启动，本次备份可能不一致，建议重做备份。");

  // Calling this a success would let the user delete their data trusting a backup that the
  // restore command will refuse; the archive stays, since other unzip tools can still read it.
  const std::vector<std::string> blockers = restoreBlockers(written);
  if (!blockers.empty()) {
    println("！警告：备份包已写入，但本工具无法校验或还原这个备份包：");
    for (const std::string& b : blockers) println("  - " + b);
    println("  请先处理上述文件（改名、移走或拆分），再重新备份。");
    return;
  }
  println("√ 备份完成。");
}
