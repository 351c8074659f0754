// Where things are: the host application's data directory and the tool's work folders.
#pragma once

#include <string>

#include "error.h"

inline constexpr const char* kWorkRoot = "澄川看板备份还原";
inline constexpr const char* kBackupFolder = "备份目录";
inline constexpr const char* kImportFolder = "导入备份目录";
inline constexpr const char* kAutoBackupFolder = "还原时自动备份";

// KUV_BR_DATA_DIR, read once at start-up; unset and empty are the same.
extern const std::string dataDirOverride;

struct DataDirs {
  std::string dataDir;
  std::string appDir; // lexical parent of dataDir
};

// Where the data directory is; no check on the file system.
Result<std::string> dataDirPath();
// The data directory, found fit for a backup (a directory holding kuv.db), and its parent.
Result<DataDirs> resolveDataDir();
// The same with an explicit override in place of dataDirOverride (empty: the default place).
Result<std::string> dataDirPath(const std::string& overrideDir);
Result<DataDirs> resolveDataDir(const std::string& overrideDir);
// The work root joined with `name`, created if missing; relative to the current directory.
Result<std::string> workDir(const std::string& name);
// A path in dir that does not exist yet: base-STAMP.ext, then base-STAMP-2.ext, -3, ...
Result<std::string> timestampName(const std::string& dir, const std::string& base, const std::string& ext);
