// Runs createBackupZip once, as the backup command would: bench/writer_bench.sh times it.
// An optional third argument sets the number of compression workers (0: none, no threads).
#include <cstdio>
#include <cstdlib>

#include "archive/backup_writer.h"

int main(int argc, char **argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s DATA_DIR ZIP_PATH [WORKERS]\n", argv[0]);
    return 2;
  }
  platform::RealFileSystem fs;
  BackupReporter quiet; // reports nothing
  auto s = argc == 4 ? createBackupZip(argv[1], argv[2], std::nullopt, nullptr, fs, quiet,
                                       static_cast<unsigned>(std::atoi(argv[3])))
                     : createBackupZip(argv[1], argv[2], std::nullopt, nullptr, fs, quiet);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  return 0;
}
