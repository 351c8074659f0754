#include "ops/verify_command.h"

#include "console/prompt.h"

void runVerify() {
  println();
  println("====== 校验备份 ======");
}
