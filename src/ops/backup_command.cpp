#include "ops/backup_command.h"

#include "console/prompt.h"

void runBackup() {
  println();
  println("====== 备 份 ======");
}
