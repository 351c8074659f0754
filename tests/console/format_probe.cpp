// Prints humanSize of each argument, one per line. The end-to-end suite runs it as a Windows
// .exe under Wine: the unit tests only prove the formatting of the Linux build, and the .exe
// links another C runtime.
#include <string>

#include "console/format.h"
#include "console/prompt.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) println(humanSize(atoiSafe(argv[i])));
  return 0;
}
