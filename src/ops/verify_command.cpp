#include "ops/verify_command.h"

#include <algorithm>

#include "archive/verifier.h"
#include "console/prompt.h"
#include "hostenv/locations.h"
#include "ops/command_texts.h"
#include "ops/console_reporters.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "text/number_text.h"
#include "text/size_text.h"
#include "text/text.h"

namespace {

// Depth-first over the tree without following links; a folder that cannot be listed
// contributes nothing and the walk goes on.
void collectZips(const std::string& dir, std::vector<std::string>& out, platform::ReadOnlyFileSystem& fs) {
  auto entries = fs.listDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string p = dir + path::kSep + e.name;
    if (e.kind == platform::EntryKind::Directory) {
      collectZips(p, out, fs);
    } else if (hasZipExtension(e.name)) {
      out.push_back(std::move(p));
    }
  }
}

} // namespace

Result<std::vector<std::string>> listBackupZips(platform::ReadOnlyFileSystem& fs) {
  std::vector<std::string> out;
  collectZips(kWorkRoot, out, fs);
  std::sort(out.begin(), out.end());
  return out;
}

void runVerify(platform::ReadOnlyFileSystem& fs) {
  println();
  println("====== 校验备份 ======");
  auto zips = listBackupZips(fs);
  if (!zips) {
    println("✗ 扫描备份目录失败: " + zips.error().message());
    return;
  }
  if (zips->empty()) {
    println(std::string("在 ./") + kWorkRoot + " 下没有找到任何 zip 备份文件。");
    return;
  }
  println("找到以下备份文件：");
  for (size_t i = 0; i < zips->size(); ++i) {
    const std::string& p = (*zips)[i];
    auto info = fs.statPath(p);
    std::string size = info ? humanSize(static_cast<int64_t>(info->size)) : std::string();
    println("  " + std::to_string(i + 1) + ". " + text::displayName(p) + "  (" + size + ")");
  }
  print("请输入要校验的编号（回车取消）: ");
  LineResult in = readLine();
  if (!in.ok || in.text.empty()) {
    println("已取消。");
    return;
  }
  int64_t choice = atoiSafe(in.text);
  if (choice < 1 || choice > static_cast<int64_t>(zips->size())) {
    println("✗ 编号无效。");
    return;
  }
  const std::string& chosen = (*zips)[static_cast<size_t>(choice - 1)];
  println();
  println("正在校验：" + text::displayName(chosen));
  ConsoleProgressReporter progress;
  auto res = verifyZipFile(chosen, fs, progress);
  if (!res) {
    println("✗ " + res.error().message());
    return;
  }
  if (!res->problems.empty()) {
    println("✗ 校验未通过，共 " + std::to_string(res->problems.size()) + " 个问题：");
    for (const std::string& p : res->problems) println("  - " + p);
    return;
  }
  const Manifest& m = res->manifest;
  println("√ 校验通过：" + std::to_string(res->listedFiles) + " 个文件，创建于 " +
          text::displayName(m.CreatedAt) + encryptionSuffix(m.Encrypted));
}
