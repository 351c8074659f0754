// Runs createBackupZip once, as the backup command would: bench/writer_bench.sh times it.
// An optional third argument sets the number of compression workers (0: none, no threads).
#include <cstdio>
#include <cstdlib>

#include "archive/backup_writer.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s DATA_DIR ZIP_PATH [WORKERS]\n", argv[0]);
    return 2;
  }
  platform::RealFileSystem fs;
  archive::BackupReporter quiet; // reports nothing
  archive::BackupZipOptions options;
  options.dataDir = argv[1];
  options.zipPath = argv[2];
  if (argc == 4) options.workers = static_cast<unsigned>(std::atoi(argv[3]));
  auto s = archive::createBackupZip(options, fs, quiet);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  return 0;
}
