// Runs createBackupZip once, as the backup command would: bench/writer_bench.sh
// times it.
#include <cstdio>

#include "archive/backup_writer.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DATA_DIR ZIP_PATH\n", argv[0]);
    return 2;
  }
  auto s = createBackupZip(argv[1], argv[2], std::nullopt);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  return 0;
}
