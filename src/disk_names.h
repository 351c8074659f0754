// The names on disk that the tool writes and finds again, and the host application's names it
// looks for. The code that makes a name, the code that finds it again and the tests all take it
// from here, so a leftover is always recognised for what it is and a folder is always the same
// folder.
//
// Names that live elsewhere, and why:
//   - inside an archive, "manifest.json" (kManifestName, archive/manifest.h): a name of the
//     archive's format, never a file of its own on disk;
//   - the host application's scratch files, "kuv.db.<n>.tmp" (tempDbPattern, archive/scan.cpp):
//     a pattern, not a name, kept beside the scan that leaves them out;
//   - the host application's image name, "kuv-desktop.exe" (hostenv/process_check.cpp): it names
//     a process, not a file.
// A text the user reads keeps its names literally in the function that prints it; only the
// names used as paths come from here.
#pragma once

#include <string>
#include <string_view>

// The tool's work folders, relative to the directory it is started in: the work root and the
// folders inside it.
inline constexpr const char* kWorkRoot = "澄川看板备份还原";
// Where the backup command writes its archives.
inline constexpr const char* kBackupFolder = "备份目录";
// Where the restore command looks for the one archive to restore.
inline constexpr const char* kImportFolder = "导入备份目录";
// Where the restore writes the safety backup of the data it replaces.
inline constexpr const char* kAutoBackupFolder = "还原时自动备份";

// An archive's name: "<base>-<stamp><extension>" (timestampName); any name with the extension,
// letter case ignored, is taken for an archive when one is looked for.
inline constexpr const char* kBackupArchiveBase = "澄川看板备份";         // in kBackupFolder
inline constexpr const char* kSafetyBackupArchiveBase = "还原前自动备份"; // in kAutoBackupFolder
inline constexpr const char* kArchiveExtension = ".zip";
// Added to an archive's name while it is being written; such a file is never a backup.
inline constexpr const char* kPartialSuffix = ".partial";
// The path an archive is written under until it is whole, and renamed from then.
inline std::string partialPathOf(std::string_view zipPath) {
  return std::string(zipPath) + kPartialSuffix;
}
// Whether a file's name is such a path's last element: what a writer left, never a backup.
inline bool isPartialName(std::string_view name) {
  return name.ends_with(kPartialSuffix);
}

// The host application's: its folder under the user configuration directory (also recorded in
// each manifest as SourceDirName), the data directory's name in that folder, the core database
// in the data directory (a data directory without it is not backed up) and the log folder
// directly inside the data directory (no backup holds it; a restore moves the old one over).
inline constexpr const char* kHostAppFolder = "kuv-desktop";
inline constexpr const char* kHostDataFolder = "data";
inline constexpr const char* kDatabaseName = "kuv.db";
inline constexpr const char* kLogFolder = "log";
// Beside the core database, SQLite's own (added to its name): the write-ahead log and the
// rollback journal. The encryption probe looks for them to tell whether kuv.db alone is the data.
inline constexpr const char* kDatabaseWalSuffix = "-wal";
inline constexpr const char* kDatabaseJournalSuffix = "-journal";

// In an archive, every data entry's name is this prefix and the entry's path within the data
// directory; an archive extracted into the staging directory so holds the data in the folder
// kArchiveDataFolder there, which the swap renames into place.
inline constexpr std::string_view kArchiveDataPrefix = "data/";
inline constexpr std::string_view kArchiveDataFolder =
    kArchiveDataPrefix.substr(0, kArchiveDataPrefix.size() - 1);

// Beside the data directory: where a restore extracts the archive ("<prefix><stamp>").
inline constexpr const char* kStagingPrefix = ".kuvbr-stage-";
// Beside the data directory: the old data, moved aside by the swap and whole.
inline constexpr const char* kSetAsidePrefix = "data.replaced-";
// Beside the data directory: the old data being deleted after a restore, so no longer whole.
inline constexpr const char* kRemovingPrefix = "data.removing-";
// Beside the data directory: what a restore kept of the old data because no verified backup holds
// it as it is (everything else of the old data was deleted).
inline constexpr const char* kKeptPrefix = "data.kept-";
// Beside the data directory: the file whose lock keeps a second run away.
inline constexpr const char* kLockFileName = ".kuvbr-lock";
