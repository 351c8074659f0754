// File-system facility. Paths are UTF-8 with native separators; the Windows
// implementation converts to UTF-16 (with the \\?\ form for long paths) at each call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "error.h"

namespace platform {

struct FileInfo {
  bool isDir = false;
  uint64_t size = 0;
  int64_t mtime = 0;     // modification time, seconds since 1970-01-01 UTC
  bool readOnly = false; // POSIX: owner write bit clear; Windows: FILE_ATTRIBUTE_READONLY
  // Neither a regular file nor a directory: a socket, a FIFO or a device (POSIX only).
  bool isSpecial = false;
  // Filled by statEntry and File::info (and by statPath on POSIX); zero elsewhere.
  int64_t mtimeNanos = 0; // modification time in nanoseconds since 1970 (100 ns steps on Windows)
  uint64_t device = 0;    // POSIX: st_dev; Windows: the volume serial number
  uint64_t fileId = 0;    // POSIX: st_ino; Windows: the file index, stable across renames on one volume
  // Filled by statAt: the entry is a symbolic link (Windows: any name-surrogate reparse point,
  // a junction included), which a handle-relative walk removes and never follows.
  bool isLink = false;
};

// The same file, unchanged: identity, size and modification time all equal. A file rewritten in
// place changes its time; one replaced by another file of that name changes its identity.
inline bool sameFileUnchanged(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.fileId == b.fileId && a.size == b.size && a.mtimeNanos == b.mtimeNanos &&
         a.isDir == b.isDir;
}
// The same file or directory (identity only).
inline bool sameEntry(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.fileId == b.fileId;
}

// Kind of a directory entry taken without following links.
// Windows: a directory junction counts as File (the writer later finds a directory behind it),
// a symbolic-link reparse point as Symlink. Special: a socket, a FIFO or a device (POSIX only),
// which holds no data of its own and must never be opened.
enum class EntryKind { File, Directory, Symlink, Special };

struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::File;
};

// Status that follows links. "Does not exist" (file, path or network path not found)
// fails with ErrorKind::NotFound; every other failure with ErrorKind::Other.
Result<FileInfo> statPath(const std::string& path);
// Kind of the entry itself, links not followed.
Result<EntryKind> entryKind(const std::string& path);
// Status of the entry itself, links not followed, with its identity (device and inode; on
// Windows volume serial number and file index) and its modification time in nanoseconds.
Result<FileInfo> statEntry(const std::string& path);
// The target of a symbolic link (Windows: also a junction) as stored in it, which may be
// relative to the link's folder; works for a dangling link.
Result<std::string> readLink(const std::string& path);
// Entries of a directory, without "." and "..", sorted by the bytes of their names.
Result<std::vector<DirEntry>> listDir(const std::string& path);

// Creates path and any missing parents (0755). An existing directory is success;
// an existing non-directory at the path or at a parent is a failure.
Status createDirs(const std::string& path);
// Creates one directory (0755) whose parent exists; fails (ErrorKind::Exists) when anything is
// already there. The one step that makes a directory this run's own: two runs cannot both
// succeed.
Status createDir(const std::string& path);
Status removeFile(const std::string& path);
// Removes an empty directory; fails when anything is in it (on Windows after waiting a moment for
// entries whose deletion is pending).
Status removeDir(const std::string& path);
// Removes a directory tree (links inside are removed, never followed). A missing path is success.
// On Windows an entry held open for a moment (a file another thread is still closing, one a
// scanner looks at) is waited for a few seconds, and entries that appear meanwhile go too.
Status removeTree(const std::string& path);
// How long a rename keeps trying while another program (a virus scanner, an indexer) holds a
// handle inside the directory being moved. Windows only; POSIX renames do not wait.
enum class RenamePatience {
  Normal,
  Long, // for moving the old data back, the last line of defence
};
// How long a rename of each patience keeps trying; the console says the long one to a user
// whose old data could not be moved back.
constexpr std::chrono::seconds renamePatienceLimit(RenamePatience patience) {
  return patience == RenamePatience::Long ? std::chrono::seconds(30) : std::chrono::seconds(2);
}
// Renames within one volume; fails (ErrorKind::Exists) when anything exists at `to`,
// so a directory never silently replaces another one.
Status renameNoReplace(const std::string& from, const std::string& to,
                       RenamePatience patience = RenamePatience::Normal);
// Flushes a directory's entries to stable storage (POSIX); a no-op where not needed.
Status syncDir(const std::string& path);

Result<std::string> currentDir();
// The absolute, final location of an existing path with every link and junction resolved;
// fails (ErrorKind::NotFound) if it does not exist.
Result<std::string> realPath(const std::string& path);
// System temporary directory as the platform reports it (absolute, no trailing separator but for a root).
std::string tempDir();
// Environment variable; unset reads as "".
std::string getEnv(const char* name);

// A folder the tool opened itself, closed by the destructor. Below the tool's own folders every
// write and deletion goes through such handles: a child is opened relative to its parent's
// handle by one name, and a link at that name is never followed, so a folder swapped for a link
// between a listing and its use cannot send a write or a deletion elsewhere. The path is the one
// the folder was opened at, for messages (and for tests that must tell which folder it is); no
// operation resolves it again, but for the Windows steps that docs/design.md names.
class Dir {
public:
  Dir() = default;
  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  bool isOpen() const { return handle_ != -1; }
  const std::string& path() const { return path_; }
  intptr_t nativeHandle() const { return handle_; }

private:
  friend Result<Dir> openDir(const std::string& path);
  friend Result<Dir> openDirAt(const Dir& parent, const std::string& name);
  friend Result<Dir> openParentOf(const Dir& child);
  intptr_t handle_ = -1;
  std::string path_;
};

// Opens a folder by its path; the last element is not followed when it is a link (fails), the
// ones above it are resolved as usual (they lie above the tool's own folders).
Result<Dir> openDir(const std::string& path);
// Opens the child folder `name` (one element) of `parent`, never following a link at that name:
// a link, a file or nothing there fails (a link with ErrorKind::Other, nothing with NotFound).
Result<Dir> openDirAt(const Dir& parent, const std::string& name);
// The folder that holds `child` now (POSIX: its ".."; Windows: the parent of its path). The
// caller proves it is the folder it expects by its identity.
Result<Dir> openParentOf(const Dir& child);
// Status of the open folder itself (identity and device).
Result<FileInfo> dirInfo(const Dir& dir);
// Entries of the open folder, without "." and "..", sorted by the bytes of their names.
Result<std::vector<DirEntry>> listDirAt(const Dir& dir);
// Status of the entry `name` of `dir`, a link not followed (isLink tells).
Result<FileInfo> statAt(const Dir& dir, const std::string& name);
// Creates the empty folder `name` in `dir` (0755); fails (ErrorKind::Exists) when anything,
// a link included, has that name.
Status makeDirAt(const Dir& dir, const std::string& name);
// Removes the entry `name` of `dir` that is not a folder: a file, a link (its name only) or a
// special file.
Status unlinkAt(const Dir& dir, const std::string& name);
// Removes the empty folder `name` of `dir` (ErrorKind::Exists when something is in it); a link
// there is not removed as a folder.
Status removeDirAt(const Dir& dir, const std::string& name);
// Flushes the folder's entries to stable storage (POSIX); a no-op where not needed.
Status syncDirAt(const Dir& dir);

// An open file, closed by the destructor on every way out.
class File {
public:
  enum class Mode {
    Read,
    CreateNew, // write; fails with ErrorKind::Exists if the path exists (never overwrites)
    Truncate,  // write; creates or truncates. For scratch files: on Windows another thread or
               // program may delete the file while it is open (it goes when the last handle closes)
    // Read, to be checked and then removed through this very handle (removeOpened). A link is
    // not followed and anything but a regular file is refused. On Windows nobody else may hold
    // or get the file open for writing or deleting meanwhile (no write or delete sharing), so the
    // bytes checked are the bytes removed. POSIX has no such exclusion: see docs/design.md.
    ReadForRemoval,
  };
  static Result<File> open(const std::string& path, Mode mode);
  friend Result<File> openVolumeFlush(const std::string& dir);
  friend Status removeOpened(File& file, const std::string& path);
  friend Result<File> createFileAt(const Dir& dir, const std::string& name);
  friend Result<File> openReadAt(const Dir& dir, const std::string& name);
  friend Result<File> openForRemovalAt(const Dir& dir, const std::string& name);
  friend Status removeOpenedAt(const Dir& dir, const std::string& name, File& file);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool isOpen() const;
  // The descriptor (POSIX) or HANDLE (Windows), for a test that must tell which file it is.
  intptr_t nativeHandle() const { return handle_; }
  // Reads up to n bytes; 0 means end of file.
  Result<size_t> read(void* buf, size_t n);
  // Reads up to n bytes at an absolute offset; 0 means the offset is at or past the end. For
  // random access (the ZIP reader); where read() continues afterwards is unspecified.
  Result<size_t> readAt(uint64_t offset, void* buf, size_t n);
  Status writeAll(const void* buf, size_t n);
  // Makes the written bytes durable (fsync / FlushFileBuffers).
  Status sync();
  Result<uint64_t> size();
  // Status of the open file, with identity and nanosecond modification time (as statEntry).
  Result<FileInfo> info();
  // Closes explicitly and reports the outcome; the destructor ignores it.
  Status close();

private:
  intptr_t handle_ = -1;
};

// Removes the file `file` was opened on with File::Mode::ReadForRemoval, found at `path`, and
// closes it. Windows: through the handle (its delete disposition). POSIX: `path` is unlinked
// only while it still names the file that was opened (same device and inode).
Status removeOpened(File& file, const std::string& path);

// Creates the file `name` in `dir` new, for writing: anything already at that name, a link
// included, fails (ErrorKind::Exists) and is left as it is. On Windows another program may
// delete it while it is open (it goes when the last handle closes).
Result<File> createFileAt(const Dir& dir, const std::string& name);
// Opens the regular file `name` of `dir` for reading, a link at that name not followed.
Result<File> openReadAt(const Dir& dir, const std::string& name);
// File::Mode::ReadForRemoval for the file `name` of `dir`.
Result<File> openForRemovalAt(const Dir& dir, const std::string& name);
// Removes the file opened with openForRemovalAt, and closes it. Windows: through the handle.
// POSIX: `name` is unlinked in `dir` only while it still names the file that was opened.
Status removeOpenedAt(const Dir& dir, const std::string& name, File& file);

// A flush of the whole file system that holds `dir` at one call, where the platform has one that
// reports errors (Linux 5.8 and later: syncfs). The handle is opened on dir before the files it
// is to cover are written: syncVolume reports the write-back errors of the file system since the
// handle was opened, its own files' and any other's. Fails where no such flush exists (Windows,
// older kernels); the caller then flushes file by file.
Result<File> openVolumeFlush(const std::string& dir);
// Makes every file and directory entry of that file system durable.
Status syncVolume(File& handle);

// Every effect the tool has on the file system goes through these interfaces, made once by the
// entry point (RealFileSystem) and passed down. They exist for tests: a fake derived from
// RealFileSystem can make exactly one step fail (a rename after the one before it succeeded, a
// file's flush, a folder that cannot be listed) or record every step, and nothing goes around
// it. The free functions above are the platform's primitives behind RealFileSystem.

// What reading needs: the scan, the verifier and the ZIP reader get no more than this.
class ReadOnlyFileSystem {
public:
  virtual ~ReadOnlyFileSystem() = default;
  virtual Result<FileInfo> statPath(const std::string& path) = 0;
  virtual Result<EntryKind> entryKind(const std::string& path) = 0;
  virtual Result<FileInfo> statEntry(const std::string& path) = 0;
  virtual Result<std::string> readLink(const std::string& path) = 0;
  virtual Result<std::vector<DirEntry>> listDir(const std::string& path) = 0;
  virtual Result<std::string> realPath(const std::string& path) = 0;
  virtual Result<File> openRead(const std::string& path) = 0;
  // File::read on a file opened through openRead. The backup reads the files it stores through
  // here, so that a test can change a file at an exact point of its reading.
  virtual Result<size_t> read(File& file, void* buf, size_t n) = 0;
};

class FileSystem : public ReadOnlyFileSystem {
public:
  virtual Status createDirs(const std::string& path) = 0;
  virtual Status createDir(const std::string& path) = 0;
  virtual Status removeFile(const std::string& path) = 0;
  virtual Status removeDir(const std::string& path) = 0;
  // File::Mode::ReadForRemoval, and the removal through that handle.
  virtual Result<File> openForRemoval(const std::string& path) = 0;
  virtual Status removeOpened(File& file, const std::string& path) = 0;
  virtual Status removeTree(const std::string& path) = 0;
  virtual Status renameNoReplace(const std::string& from, const std::string& to, RenamePatience patience) = 0;
  virtual Status syncDir(const std::string& path) = 0;
  // mode: File::Mode::CreateNew or File::Mode::Truncate.
  virtual Result<File> openWrite(const std::string& path, File::Mode mode) = 0;
  virtual Status syncFile(File& file) = 0;
  virtual Result<File> openVolumeFlush(const std::string& dir) = 0;
  virtual Status syncVolume(File& handle) = 0;

  // Folder handles: each is the platform primitive of the same name.
  virtual Result<Dir> openDir(const std::string& path) = 0;
  virtual Result<Dir> openDirAt(const Dir& parent, const std::string& name) = 0;
  virtual Result<Dir> openParentOf(const Dir& child) = 0;
  virtual Result<FileInfo> dirInfo(const Dir& dir) = 0;
  virtual Result<std::vector<DirEntry>> listDirAt(const Dir& dir) = 0;
  virtual Result<FileInfo> statAt(const Dir& dir, const std::string& name) = 0;
  virtual Status makeDirAt(const Dir& dir, const std::string& name) = 0;
  virtual Status unlinkAt(const Dir& dir, const std::string& name) = 0;
  virtual Status removeDirAt(const Dir& dir, const std::string& name) = 0;
  virtual Status syncDirAt(const Dir& dir) = 0;
  virtual Result<File> createFileAt(const Dir& dir, const std::string& name) = 0;
  virtual Result<File> openReadAt(const Dir& dir, const std::string& name) = 0;
  virtual Result<File> openForRemovalAt(const Dir& dir, const std::string& name) = 0;
  virtual Status removeOpenedAt(const Dir& dir, const std::string& name, File& file) = 0;

  // Removes the entry `name` of `parent` and, when it is a folder, everything in it, through
  // the handles above: one folder at a time and without recursion, so its cost does not grow
  // with depth beyond the entries themselves, and with a bounded number of handles open. A link
  // met anywhere (also one swapped in for a folder during the walk) loses its name and is never
  // followed; a folder on another device (a mount) is not entered and stays, and so does its
  // parent, with a failure. Every entry is tried even after a failure; the first is returned.
  // Nothing at `name` is success.
  Status removeTreeAt(const Dir& parent, const std::string& name);

  // Creates path and its missing parents, then flushes the parent of each directory it made,
  // so that a power cut cannot take away a directory that later steps rely on.
  Status createDirsDurably(const std::string& path);
};

// The real one: each call is the platform primitive of the same name.
class RealFileSystem : public FileSystem {
public:
  Result<FileInfo> statPath(const std::string& path) override;
  Result<EntryKind> entryKind(const std::string& path) override;
  Result<FileInfo> statEntry(const std::string& path) override;
  Result<std::string> readLink(const std::string& path) override;
  Result<std::vector<DirEntry>> listDir(const std::string& path) override;
  Result<std::string> realPath(const std::string& path) override;
  Result<File> openRead(const std::string& path) override;
  Result<size_t> read(File& file, void* buf, size_t n) override;
  Status createDirs(const std::string& path) override;
  Status createDir(const std::string& path) override;
  Status removeFile(const std::string& path) override;
  Status removeDir(const std::string& path) override;
  Result<File> openForRemoval(const std::string& path) override;
  Status removeOpened(File& file, const std::string& path) override;
  Status removeTree(const std::string& path) override;
  Status renameNoReplace(const std::string& from, const std::string& to, RenamePatience patience) override;
  Status syncDir(const std::string& path) override;
  Result<File> openWrite(const std::string& path, File::Mode mode) override;
  Status syncFile(File& file) override;
  Result<File> openVolumeFlush(const std::string& dir) override;
  Status syncVolume(File& handle) override;
  Result<Dir> openDir(const std::string& path) override;
  Result<Dir> openDirAt(const Dir& parent, const std::string& name) override;
  Result<Dir> openParentOf(const Dir& child) override;
  Result<FileInfo> dirInfo(const Dir& dir) override;
  Result<std::vector<DirEntry>> listDirAt(const Dir& dir) override;
  Result<FileInfo> statAt(const Dir& dir, const std::string& name) override;
  Status makeDirAt(const Dir& dir, const std::string& name) override;
  Status unlinkAt(const Dir& dir, const std::string& name) override;
  Status removeDirAt(const Dir& dir, const std::string& name) override;
  Status syncDirAt(const Dir& dir) override;
  Result<File> createFileAt(const Dir& dir, const std::string& name) override;
  Result<File> openReadAt(const Dir& dir, const std::string& name) override;
  Result<File> openForRemovalAt(const Dir& dir, const std::string& name) override;
  Status removeOpenedAt(const Dir& dir, const std::string& name, File& file) override;
};

} // namespace platform
