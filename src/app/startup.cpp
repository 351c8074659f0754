#include "app/startup.h"

#include <string>

#include "console/prompt.h"
#include "disk_names.h"
#include "kuv_version.h"
#include "ops/backup_command.h"
#include "ops/interrupt_exit.h"
#include "ops/restore_command.h"
#include "ops/verify_command.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "text/text.h"

namespace app {

using console::print;
using console::println;

namespace {

bool insideTemp(std::string cwd, std::string tmp, char sep) {
  if (cwd == tmp) return true;
  // A temporary directory at a root (C:\ or /) already ends with its separator; adding a
  // second one would make the prefix test miss every sub-folder of it.
  if (tmp.empty() || tmp.back() != sep) tmp.push_back(sep);
  return cwd.size() > tmp.size() && cwd.compare(0, tmp.size(), tmp) == 0;
}

} // namespace

bool isInsideTempWindows(std::string_view cwd, std::string_view tmp) {
  return insideTemp(text::foldCase(path::cleanWindows(cwd)), text::foldCase(path::cleanWindows(tmp)), '\\');
}

bool isInsideTempPosix(std::string_view cwd, std::string_view tmp) {
  return insideTemp(path::cleanPosix(cwd), path::cleanPosix(tmp), '/');
}

void setupConsole() {
  platform::setupConsoleCodePages();
}

bool warnIfRunningFromTemp() {
  auto cwd = platform::currentDir();
  if (!cwd) return true;
  std::string tmp = platform::tempDir();
#ifdef _WIN32
  bool inside = isInsideTempWindows(*cwd, tmp);
#else
  bool inside = isInsideTempPosix(*cwd, tmp);
#endif
  if (!inside) return true;
  // Asked before the work folders are made: nothing of this run is on the disk yet.
  ops::InterruptExit onInterrupt("！收到中断信号：已退出，没有写入任何文件。");
  println("！警告：当前目录位于系统临时目录，你可能是在压缩软件里直接双击运行了本工具。");
  println("  这样产生的备份文件会落在临时目录，压缩软件关闭后可能被自动清理丢失。");
  println("  请先把 zip 完整解压到任意文件夹，再运行解压出来的程序。");
  return console::confirm("确认仍要在临时目录中继续？");
}

namespace {

int runSession() {
  if (!warnIfRunningFromTemp()) {
    println("已退出。请解压 zip 后重新运行本工具。");
    return 0;
  }
  // The one real file system of the process: every command reaches the disk through it.
  platform::RealFileSystem fs;
  for (const char* sub : {kBackupFolder, kImportFolder, kAutoBackupFolder}) {
    // Failures are ignored here: a command that needs the folder reports it itself.
    (void)fs.createDirsDurably(path::join(kWorkRoot, sub));
  }
  println("========================================");
  // The version comes from the build (project version, major.minor shown).
  println("     澄川看板 · 备份还原工具 v" KUV_BR_VERSION_SHORT);
  println("========================================");
  println();
  println("说明：备份/还原前请先完全退出澄川看板（关闭窗口即退出，无托盘）。");
  println("操作均在本目录下的「澄川看板备份还原」文件夹中进行。");
  for (;;) {
    console::LineResult in;
    {
      // Only while the menu waits: each command answers interrupts itself, and only one can.
      ops::InterruptExit onInterrupt("！收到中断信号：已退出，数据没有被改动。");
      println();
      println("请选择操作：");
      println("  1. 备份数据");
      println("  2. 还原数据");
      println("  3. 校验备份文件");
      println("  0. 退出");
      print("> ");
      in = console::readLine();
    }
    if (!in.ok) {
      println("\n再见。");
      return 0;
    }
    const std::string& c = in.text;
    if (c == "1") {
      ops::runBackup(fs);
    } else if (c == "2") {
      ops::runRestore(fs);
    } else if (c == "3") {
      ops::runVerify(fs);
    } else if (c == "0" || c == "q" || c == "exit" || c == "quit") {
      println("再见。");
      return 0;
    } else if (!c.empty()) {
      println("无效选项，请输入 0-3。");
      (void)console::hintHalfWidth(c); // a hint only; the menu comes again either way
    }
  }
}

} // namespace

int runMain() {
  setupConsole();
  int status = runSession();
  console::holdOwnConsoleWindow();
  return status;
}

} // namespace app
