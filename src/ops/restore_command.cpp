#include "ops/restore_command.h"

#include "console/prompt.h"

void runRestore() {
  println();
  println("====== 还 原 ======");
}
