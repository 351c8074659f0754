/*
 * Turns restore and backup events into console lines, passing names and paths through shown()
 * before printing. Restore events print at once and keep nothing. The backup reporter holds state
 * between calls: two flags that limit the link and special-file notices to one each, and a list of
 * changed files that fileChangedWhileRead fills and archiveClosed prints and empties.
 */
#include "ops/console_reporters.h"

#include <utility>

#include "console/prompt.h"
#include "ops/command_texts.h"
#include "text/size_text.h"

namespace ops {

using console::print;
using console::println;

void ConsoleRestoreReporter::fileExtracted(const std::string& archiveName, int64_t size) {
  println("  √ " + shown(archiveName) + " (" + text::humanSize(size) + ")");
}
void ConsoleRestoreReporter::interruptBeforeSwap() {
  println("\n！收到中断信号，正在清理暂存文件后退出（现有数据未受影响）…");
}
void ConsoleRestoreReporter::logFolderKept() {
  println("· 旧数据目录中的 log 目录（应用日志，不在备份中）已移入还原后的数据目录。");
}
void ConsoleRestoreReporter::interruptDuringSwap() {
  println("\n！关键阶段收到中断信号，请稍候（不会中断数据交换）…");
}
void ConsoleRestoreReporter::interruptDuringRemoval(const std::string& removingDir) {
  println("\n！收到中断信号：还原已经完成，删除旧数据到此停止。");
  println("  没删完的旧数据留在下面的文件夹里（下次备份或还原时会再提示）：");
  println("  " + shown(removingDir));
}

// The listing's scan and the writer's scan both find them: said once per run.
void ConsoleBackupReporter::linksSkipped() {
  // The exchange sets the flag and returns its old value, so the first call prints and later ones
  // return here.
  if (std::exchange(linksSaid_, true)) return;
  println("！提示：数据目录中存在符号链接，已跳过（应用数据不应包含链接）");
}
void ConsoleBackupReporter::fileStored(const std::string& archiveName, int64_t bytes) {
  print("  √ " + shown(archiveName) + " (" + text::humanSize(bytes) + ")\n");
}
void ConsoleBackupReporter::specialFilesSkipped() {
  if (std::exchange(specialSaid_, true)) return;
  println("！提示：数据目录中存在特殊文件（套接字、管道或设备），已跳过");
  println("  （应用数据不应包含这类文件）");
}
void ConsoleBackupReporter::fileChangedWhileRead(const std::string& relPath) {
  changedWhileRead_.push_back(relPath);
}
void ConsoleBackupReporter::archiveClosed(int64_t archiveBytes, int64_t dataBytes) {
  print("  备份包大小：" + text::humanSize(archiveBytes) + "（数据共 " + text::humanSize(dataBytes) + "）\n");
  // Said once the archive is complete, where the user reads the outcome.
  for (const std::string& rel : changedWhileRead_)
    println("！文件 " + shown(rel) + " 在备份读取期间发生了变化：备份中的副本可能不一致。");
  if (!changedWhileRead_.empty()) println("  建议关闭所有可能写入数据目录的程序后重做备份。");
  // Emptied so that another archive closed through this reporter does not name these files again;
  // the two notice flags stay set.
  changedWhileRead_.clear();
}

} // namespace ops
