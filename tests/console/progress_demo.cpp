// Drives the console's status line the way a long command does, for the end-to-end test that
// runs it in a pseudo-terminal and through a pipe: about two seconds of "work" on two items,
// with permanent lines before, between and after. On a terminal the screen must end up holding
// only the permanent lines; a pipe must receive only them.
#include <chrono>
#include <thread>

#include "console/progress.h"
#include "console/prompt.h"

using namespace console;

int main() {
  constexpr int64_t MiB = 1048576;
  println("开始");
  {
    progress::Phase phase("正在备份", 40 * MiB);
    for (const char* name : {"data/kuv.db", "data/附件/图片.png"}) {
      phase.item(name, 20 * MiB);
      for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        phase.advance(MiB);
      }
      println(std::string("  √ ") + name);
    }
  }
  println("结束");
  return 0;
}
