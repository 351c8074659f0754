#include "ops/console_reporters.h"

#include "text/size_text.h"
#include "console/prompt.h"
#include "text/text.h"

void ConsoleRestoreReporter::fileExtracted(const std::string& archiveName, int64_t size) {
  println("  √ " + text::displayName(archiveName) + " (" + humanSize(size) + ")");
}
void ConsoleRestoreReporter::interruptBeforeSwap() {
  println("\n！收到中断信号，正在清理暂存文件后退出（现有数据未受影响）…");
}
void ConsoleRestoreReporter::interruptDuringSwap() { println("\n！关键阶段收到中断信号，请稍候（不会中断数据交换）…"); }

void ConsoleBackupReporter::linksSkipped() { println("！提示：数据目录中存在符号链接，已跳过（应用数据不应包含链接）"); }
void ConsoleBackupReporter::fileStored(const std::string& archiveName, int64_t bytes) {
  print("  √ " + text::displayName(archiveName) + " (" + humanSize(bytes) + ")\n");
}
void ConsoleBackupReporter::archiveClosed(int64_t archiveBytes, int64_t dataBytes) {
  print("  备份包大小：" + humanSize(archiveBytes) + "（数据共 " + humanSize(dataBytes) + "）\n");
}
