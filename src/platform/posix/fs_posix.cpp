/*
 * Implements file and folder access on POSIX systems in two families: functions that take a path,
 * and functions that take an open Dir plus one name below it. The second family resolves names
 * from a held descriptor, so renaming a folder higher up does not lead it elsewhere. Names are
 * checked before they reach the kernel, and a failed system call comes back as an Error built from
 * errno. Dir and File each own one descriptor, with -1 standing for none, and close it when
 * destroyed. To delete a file whose content was examined, open it for removal, examine it through
 * that handle, then pass the same handle to removeOpened or removeOpenedAt, which compare
 * identities before unlinking.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/fs.h"
#include "text/text.h"

namespace platform {
namespace {

// The paths in a message are names from outside (the disk, the configuration): escaped here, as
// the message is built, so that no caller can print one raw. The operation may hold a path too
// ("rename <from> ->"), so the whole prefix is escaped; the escaping leaves an escaped name as it is.
Error errnoError(const std::string& op, const std::string& path, int err) {
  // The error number comes in as an argument because cleanup such as close may overwrite errno
  // before the message is built.
  ErrorKind kind = ErrorKind::Other;
  // ENOTDIR counts as not found: when "a" is a plain file, nothing can exist at "a/b".
  if (err == ENOENT || err == ENOTDIR) kind = ErrorKind::NotFound;
  if (err == EEXIST || err == ENOTEMPTY) kind = ErrorKind::Exists;
  return Error(text::displayName(op + " " + path) + ": " + std::strerror(err), kind);
}

// The system reads a path up to its first NUL byte, so "a\0x" would silently be "a": such a
// name must fail, never reach another file.
std::optional<Error> nulInPath(const std::string& op, const std::string& path) {
  // find looks at the full length of the string, past the point where c_str() would end for the
  // kernel.
  if (path.find('\0') == std::string::npos) return std::nullopt;
  return Error(text::displayName(op + " " + path) + ": the name holds a NUL byte");
}

// Works on the result of stat, lstat or fstat alike; whether a link is described itself or through
// its target depends on which call filled st.
FileInfo toInfo(const struct stat& st) {
  FileInfo info;
  info.isDir = S_ISDIR(st.st_mode);
  // For folders and devices st_size is no content length, so they report 0, and so does a link
  // looked at without following it.
  info.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  info.mtime = static_cast<int64_t>(st.st_mtime);
  // Looks at the owner's write bit alone, not at whether this process could write the file.
  info.readOnly = (st.st_mode & S_IWUSR) == 0;
  info.isSpecial = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
  // Whole seconds scaled up plus the fraction: 5 s and 250 ns give 5000000250, while mtime above
  // keeps just the 5.
  info.mtimeNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.device = static_cast<uint64_t>(st.st_dev);
  info.fileId = static_cast<uint64_t>(st.st_ino);
  return info;
}

// A name given to a handle-relative call is one element of a path: anything else would let the
// kernel walk further than the handle the caller holds.
std::optional<Error> notOneName(const std::string& op, const Dir& dir, const std::string& name) {
  // "." and ".." hold no slash but still lead out of the named entry, so they are refused along
  // with the empty name.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    std::string shown;
    // Spells a NUL byte out as four visible characters, so the message itself holds no raw NUL
    // that would cut it short when printed.
    for (char c : name) shown += c == '\0' ? std::string("\\x00") : std::string(1, c);
    return Error(op + " " + dir.path() + "/" + shown + ": not one name of a folder");
  }
  return std::nullopt;
}

// The root already ends in a slash: "/" and "etc" give "/etc", "/srv" and "a" give "/srv/a". The
// result is for messages and for the path a Dir remembers; the system calls get the handle and the
// bare name instead.
std::string childPath(const Dir& dir, const std::string& name) {
  return dir.path() == "/" ? "/" + name : dir.path() + "/" + name;
}

// The descriptor is only borrowed: the Dir still owns it, so callers here must not close it.
int fdOf(const Dir& dir) {
  return static_cast<int>(dir.nativeHandle());
}

// The mode must come from a call that does not follow links; after a plain stat the Symlink case
// could not occur.
EntryKind kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  if (S_ISREG(mode)) return EntryKind::File;
  return EntryKind::Special;
}

} // namespace

// Follows links, so the result describes the target, and a link whose target is gone fails as not
// found.
Result<FileInfo> statPath(const std::string& path) {
  if (auto nul = nulInPath("stat", path)) return fail(*nul);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(errnoError("stat", path, errno));
  return toInfo(st);
}

// Looks at the entry itself, so a link with a missing target still yields Symlink.
Result<EntryKind> entryKind(const std::string& path) {
  if (auto nul = nulInPath("lstat", path)) return fail(*nul);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return fail(errnoError("lstat", path, errno));
  return kindOf(st.st_mode);
}

// The counterpart of statPath that does not follow a final link: for a link, isDir and isSpecial
// are both false and the size is 0.
Result<FileInfo> statEntry(const std::string& path) {
  if (auto nul = nulInPath("lstat", path)) return fail(*nul);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return fail(errnoError("lstat", path, errno));
  return toInfo(st);
}

Result<std::string> readLink(const std::string& path) {
  if (auto nul = nulInPath("readlink", path)) return fail(*nul);
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(errnoError("readlink", path, errno));
    // readlink cuts a long target silently and adds no NUL, so only a count below the buffer size
    // proves the target is whole. A target of exactly 256 bytes fills the first buffer and is read
    // again with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::vector<DirEntry>> listDir(const std::string& path) {
  if (auto nul = nulInPath("open directory", path)) return fail(*nul);
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return fail(errnoError("open directory", path, errno));
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    struct dirent* de = ::readdir(dir);
    if (!de) {
      // Saved before closedir, which may change errno.
      int err = errno;
      ::closedir(dir);
      if (err != 0) return fail(errnoError("read directory", path, err));
      break;
    }
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e;
    e.name = name;
    if (de->d_type == DT_DIR) {
      e.kind = EntryKind::Directory;
    } else if (de->d_type == DT_LNK) {
      e.kind = EntryKind::Symlink;
    } else if (de->d_type == DT_FIFO || de->d_type == DT_SOCK || de->d_type == DT_CHR ||
               de->d_type == DT_BLK) {
      e.kind = EntryKind::Special;
    } else if (de->d_type == DT_UNKNOWN) {
      // Some file systems do not fill in the type, so the entry has to be asked for it, without
      // following a link.
      struct stat st{};
      std::string full = path + "/" + name;
      if (::lstat(full.c_str(), &st) != 0) {
        int err = errno;
        // Removed between readdir and lstat: it is no longer part of the directory.
        if (err == ENOENT) continue;
        ::closedir(dir);
        return fail(errnoError("lstat", full, err));
      }
      e.kind = kindOf(st.st_mode);
    } else {
      e.kind = EntryKind::File;
    }
    out.push_back(std::move(e));
  }
  // readdir gives names in no defined order; sorting by bytes makes the listing the same from run
  // to run.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Status createDirs(const std::string& path) {
  if (auto nul = nulInPath("mkdir", path)) return fail(*nul);
  // Refused early because the slash search below computes end - 1, which would wrap around for an
  // empty string.
  if (path.empty()) return fail("mkdir: empty path");
  struct stat st{};
  // stat follows links, so a link to a folder counts as an existing folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(errnoError("mkdir", path, ENOTDIR));
  }
  // Create the missing parents first, then this one.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // Trailing slashes are skipped first, or the parent of "a/b/" would come out as "a/b". For
  // "a/b//" end drops from 5 to 3, the slash is found at 1, and the parent is "a".
  size_t slash = path.rfind('/', end - 1);
  // A slash at 0 means the parent is the root, and no slash means it is the current folder;
  // neither needs creating. The recursion stops at the first ancestor that exists: for "/a/b/c"
  // with only "/a" present, "/a/b" is made before "/a/b/c".
  if (slash != std::string::npos && slash > 0) {
    if (auto r = createDirs(path.substr(0, slash)); !r) return r;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    // Another process may have created the folder since the stat above; that is the outcome wanted
    // here, so it counts as success.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(errnoError("mkdir", path, err));
  }
  return {};
}

// Unlike createDirs, makes one level only and fails with the kind Exists when the name is taken.
// The umask narrows the mode: 0755 under a umask of 027 becomes 0750.
Status createDir(const std::string& path) {
  if (auto nul = nulInPath("mkdir", path)) return fail(*nul);
  if (::mkdir(path.c_str(), 0755) != 0) return fail(errnoError("mkdir", path, errno));
  return {};
}

// unlink acts on the entry itself, so a link is removed and its target stays.
Status removeFile(const std::string& path) {
  if (auto nul = nulInPath("remove", path)) return fail(*nul);
  if (::unlink(path.c_str()) != 0) return fail(errnoError("remove", path, errno));
  return {};
}

// Takes empty folders only; one with content fails with ENOTEMPTY, which errnoError reports as
// Exists.
Status removeDir(const std::string& path) {
  if (auto nul = nulInPath("remove directory", path)) return fail(*nul);
  if (::rmdir(path.c_str()) != 0) return fail(errnoError("remove directory", path, errno));
  return {};
}

Status removeOpened(File& file, const std::string& path) {
  if (auto nul = nulInPath("remove", path)) return fail(*nul);
  // The name may have been given to another file since the open (renamed over it): that one was
  // never checked and stays.
  struct stat opened{}, named{};
  // On every error return from here on the file stays open and still belongs to the caller; it is
  // closed only once the name is gone.
  if (::fstat(static_cast<int>(file.handle_), &opened) != 0) return fail(errnoError("fstat", path, errno));
  if (::lstat(path.c_str(), &named) != 0) return fail(errnoError("lstat", path, errno));
  // An inode number is unique only within its device, so both must match. The open descriptor
  // keeps its inode from being reused, so equal pairs mean the same file. As lstat was used, a
  // link put in its place does not match either.
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
    return fail(errnoError("remove", path, ESTALE));
  if (::unlink(path.c_str()) != 0) return fail(errnoError("remove", path, errno));
  (void)file.close(); // opened for reading only, and the file is gone
  return {};
}

// The patience argument is left unnamed because it has no effect here: the rename is tried without
// waiting or repeating.
Status renameNoReplace(const std::string& from, const std::string& to, RenamePatience) {
  if (auto nul = nulInPath("rename", from)) return fail(*nul);
  if (auto nul = nulInPath("rename", to)) return fail(*nul);
  // renameat2 with RENAME_NOREPLACE: plain rename(2) would silently replace an empty directory.
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    // EINVAL comes from a file system that does not know the flag, ENOSYS from a kernel without
    // the call. Other errors, EEXIST among them, are final and skip the fallback.
    if (err == EINVAL || err == ENOSYS) {
      // File systems without RENAME_NOREPLACE: link-free fallback that checks first.
      struct stat st{};
      // lstat rather than stat, so that a link with a missing target also counts as a taken name.
      if (::lstat(to.c_str(), &st) == 0) return fail(errnoError("rename " + from + " ->", to, EEXIST));
      if (::rename(from.c_str(), to.c_str()) == 0) return {};
      err = errno;
    }
    return fail(errnoError("rename " + from + " ->", to, err));
  }
  return {};
}

// Flushes the folder's own entries: syncing a file's data does not by itself make its new or
// changed name durable.
Status syncDir(const std::string& path) {
  if (auto nul = nulInPath("open directory", path)) return fail(*nul);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open directory", path, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // EINVAL means this file system cannot sync a folder, which is not treated as a failure. err has
  // a meaning only when rc is not 0, and it was read before close could change it.
  if (rc != 0 && err != EINVAL) return fail(errnoError("fsync", path, err));
  return {};
}

namespace {
// syncfs reports write-back errors (through the file system's error counter, sampled when the
// descriptor was opened) from Linux 5.8 on; before, it flushes but always succeeds.
bool syncfsReportsErrors() {
#ifdef __linux__
  struct utsname u{};
  if (::uname(&u) != 0) return false;
  unsigned major = 0, minor = 0;
  // Only the two leading numbers are read, so a release such as "6.1.0-13" passes as 6 and 1.
  if (std::sscanf(u.release, "%u.%u", &major, &minor) != 2) return false;
  // Compared as numbers, not as text: 5.10 qualifies and 5.4 does not.
  return major > 5 || (major == 5 && minor >= 8);
#else
  return false;
#endif
}
} // namespace

// First half of a pair with syncVolume. Since errors are counted from the moment of opening, the
// handle must be opened before the writes it is to vouch for.
Result<File> openVolumeFlush(const std::string& dir) {
  if (!syncfsReportsErrors()) return fail("syncfs: not available");
  if (auto nul = nulInPath("open directory", dir)) return fail(*nul);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open directory", dir, errno));
  File f;
  // The File serves only as owner of the folder's descriptor, which it closes when destroyed.
  f.handle_ = fd;
  return f;
}

Status syncVolume(File& handle) {
#ifdef __linux__
  // Flushes the whole file system that holds the opened folder, not just the files below it.
  if (::syncfs(static_cast<int>(handle.nativeHandle())) != 0)
    return fail(Error(std::string("syncfs: ") + std::strerror(errno)));
  return {};
#else
  (void)handle;
  return fail("syncfs: not available");
#endif
}

Result<std::string> currentDir() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      // The buffer is larger than the path; cut it at the NUL that getcwd wrote.
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    // ERANGE alone means the buffer was too small, so it is doubled and tried again.
    if (errno != ERANGE) return fail(errnoError("getcwd", ".", errno));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> realPath(const std::string& path) {
  if (auto nul = nulInPath("realpath", path)) return fail(*nul);
  // With a null buffer realpath allocates the result itself, so it must be released with free
  // after the copy. Each element of the path has to exist, or the call fails.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return fail(errnoError("realpath", path, errno));
  std::string out = resolved;
  std::free(resolved);
  return out;
}

// A TMPDIR that is set but empty falls back to /tmp just like an unset one, since getEnv returns
// an empty string for both.
std::string tempDir() {
  std::string t = getEnv("TMPDIR");
  return t.empty() ? std::string("/tmp") : t;
}

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Dir::Dir(Dir&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  // Without this both objects would close the same number, and the second close could hit a
  // descriptor opened in between.
  other.handle_ = -1;
}
Dir& Dir::operator=(Dir&& other) noexcept {
  // Moving an object onto itself would otherwise close the handle it is about to keep.
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}
Dir::~Dir() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<Dir> openDir(const std::string& path) {
  if (auto nul = nulInPath("open directory", path)) return fail(*nul);
  // O_NOFOLLOW covers the last element only; links earlier in the path are still followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A link at the end is reported as "not a directory" instead of the confusing "too many levels
  // of symbolic links".
  if (fd < 0) return fail(errnoError("open directory", path, errno == ELOOP ? ENOTDIR : errno));
  Dir d;
  d.handle_ = fd;
  d.path_ = path;
  return d;
}

Result<Dir> openDirAt(const Dir& parent, const std::string& name) {
  if (auto bad = notOneName("open directory", parent, name)) return fail(*bad);
  // The lookup starts at the parent's descriptor, so it finds the entry in the folder that was
  // opened, even if that folder has since been renamed.
  const int fd = ::openat(fdOf(parent), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A link (ELOOP) or a file (ENOTDIR) where a folder was expected: not a missing entry.
    return fail(Error("open directory " + childPath(parent, name) + ": " + std::strerror(err),
                      err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other));
  }
  Dir d;
  d.handle_ = fd;
  d.path_ = childPath(parent, name);
  return d;
}

Result<Dir> openParentOf(const Dir& child) {
  // ".." is resolved by the kernel from the open folder, giving its present parent on disk,
  // whatever the remembered path says.
  const int fd = ::openat(fdOf(child), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open directory", child.path() + "/..", errno));
  Dir d;
  d.handle_ = fd;
  const size_t slash = child.path().find_last_of('/');
  // The remembered path is worked out from the text alone: "/srv/a" gives "/srv", "/a" gives "/",
  // and "a" gives "a/..".
  d.path_ = slash == std::string::npos ? child.path() + "/.."
            : slash == 0               ? "/"
                                       : child.path().substr(0, slash);
  return d;
}

Result<FileInfo> dirInfo(const Dir& dir) {
  struct stat st{};
  if (::fstat(fdOf(dir), &st) != 0) return fail(errnoError("fstat", dir.path(), errno));
  return toInfo(st);
}

Result<std::vector<DirEntry>> listDirAt(const Dir& dir) {
  // A descriptor of its own: the listing moves its offset, and closedir closes it.
  const int fd = ::openat(fdOf(dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open directory", dir.path(), errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // fdopendir takes over the descriptor only when it succeeds; on failure it still has to be
    // closed here, after errno is saved.
    const int err = errno;
    ::close(fd);
    return fail(errnoError("open directory", dir.path(), err));
  }
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return fail(errnoError("read directory", dir.path(), err));
      break;
    }
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e;
    // name is empty or unspecified after the move, so the code below uses e.name.
    e.name = std::move(name);
    // Types without a case of their own end up as Special here, whereas listDir takes what it does
    // not list as File.
    switch (de->d_type) {
    case DT_DIR: e.kind = EntryKind::Directory; break;
    case DT_LNK: e.kind = EntryKind::Symlink; break;
    case DT_REG: e.kind = EntryKind::File; break;
    case DT_UNKNOWN: {
      struct stat st{};
      if (::fstatat(fdOf(dir), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (err == ENOENT) continue; // removed between the listing and the look
        ::closedir(d);
        return fail(errnoError("lstat", childPath(dir, e.name), err));
      }
      e.kind = kindOf(st.st_mode);
      break;
    }
    default: e.kind = EntryKind::Special; break;
    }
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<FileInfo> statAt(const Dir& dir, const std::string& name) {
  if (auto bad = notOneName("lstat", dir, name)) return fail(*bad);
  struct stat st{};
  if (::fstatat(fdOf(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(errnoError("lstat", childPath(dir, name), errno));
  FileInfo info = toInfo(st);
  // Set here because toInfo leaves it alone; the call above did not follow links, so a link can be
  // seen as one.
  info.isLink = S_ISLNK(st.st_mode);
  return info;
}

Status makeDirAt(const Dir& dir, const std::string& name) {
  if (auto bad = notOneName("mkdir", dir, name)) return fail(*bad);
  if (::mkdirat(fdOf(dir), name.c_str(), 0755) != 0)
    return fail(errnoError("mkdir", childPath(dir, name), errno));
  return {};
}

Status unlinkAt(const Dir& dir, const std::string& name) {
  if (auto bad = notOneName("remove", dir, name)) return fail(*bad);
  // With flags of 0 this refuses folders; removeDirAt passes AT_REMOVEDIR for those.
  if (::unlinkat(fdOf(dir), name.c_str(), 0) != 0)
    return fail(errnoError("remove", childPath(dir, name), errno));
  return {};
}

Status removeDirAt(const Dir& dir, const std::string& name) {
  if (auto bad = notOneName("remove directory", dir, name)) return fail(*bad);
  if (::unlinkat(fdOf(dir), name.c_str(), AT_REMOVEDIR) != 0)
    return fail(errnoError("remove directory", childPath(dir, name), errno));
  return {};
}

Status syncDirAt(const Dir& dir) {
  // Syncs through the descriptor already held, so the path is not looked up again; EINVAL is
  // tolerated as in syncDir.
  if (::fsync(fdOf(dir)) != 0 && errno != EINVAL) return fail(errnoError("fsync", dir.path(), errno));
  return {};
}

// O_EXCL makes an existing name fail with the kind Exists, even if it is a link to nothing, so no
// present file is overwritten. The handle can only write, and a umask of 022 turns 0666 into 0644.
Result<File> createFileAt(const Dir& dir, const std::string& name) {
  if (auto bad = notOneName("open", dir, name)) return fail(*bad);
  const int fd =
      ::openat(fdOf(dir), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errnoError("open", childPath(dir, name), errno));
  File f;
  f.handle_ = fd;
  return f;
}

namespace {
// A regular file of `dir`, opened for reading without following a link; a FIFO does not block
// the open and is refused with anything else that is not a regular file.
Result<int> openRegularAt(const Dir& dir, const std::string& name) {
  if (auto bad = notOneName("open", dir, name)) return fail(*bad);
  const int fd = ::openat(fdOf(dir), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open", childPath(dir, name), errno));
  struct stat st{};
  // Checked on the open descriptor, not on the name, so the file tested is the very one handed
  // back. 0 stands for a regular file; a folder or FIFO becomes EINVAL.
  const int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (err != 0) {
    ::close(fd);
    return fail(errnoError("open", childPath(dir, name), err));
  }
  // A bare number closes nothing by itself, so the caller must put it into a File straight away.
  return fd;
}
} // namespace

Result<File> openReadAt(const Dir& dir, const std::string& name) {
  auto fd = openRegularAt(dir, name);
  if (!fd) return fail(fd.error());
  File f;
  f.handle_ = *fd;
  return f;
}

// Read access is enough: removing a name on POSIX needs rights on the folder, not on the file's
// handle.
Result<File> openForRemovalAt(const Dir& dir, const std::string& name) {
  auto fd = openRegularAt(dir, name);
  if (!fd) return fail(fd.error());
  File f;
  f.handle_ = *fd;
  return f;
}

// The same identity check as removeOpened, but with the name looked up and unlinked through the
// folder's handle. `file` must be the one opened under this name, and it stays open if anything
// fails.
Status removeOpenedAt(const Dir& dir, const std::string& name, File& file) {
  if (auto bad = notOneName("remove", dir, name)) return fail(*bad);
  const std::string shown = childPath(dir, name);
  // The name may have been given to another file since the open (renamed over it): that one was
  // never checked and stays.
  struct stat opened{}, named{};
  if (::fstat(static_cast<int>(file.handle_), &opened) != 0) return fail(errnoError("fstat", shown, errno));
  if (::fstatat(fdOf(dir), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(errnoError("lstat", shown, errno));
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
    return fail(errnoError("remove", shown, ESTALE));
  if (::unlinkat(fdOf(dir), name.c_str(), 0) != 0) return fail(errnoError("remove", shown, errno));
  (void)file.close(); // opened for reading only, and the file is gone
  return {};
}

Result<File> File::open(const std::string& path, Mode mode) {
  if (auto nul = nulInPath("open", path)) return fail(*nul);
  int flags = O_CLOEXEC;
  switch (mode) {
  // Non-blocking only for the open itself: a FIFO in the data directory would otherwise block
  // the open until some writer appears, and the backup would hang.
  case Mode::Read: flags |= O_RDONLY | O_NONBLOCK; break;
  // A link is refused rather than followed, since the later removal would delete the link and not
  // the file that was read.
  case Mode::ReadForRemoval: flags |= O_RDONLY | O_NONBLOCK | O_NOFOLLOW; break;
  // Fails if the name exists, while Truncate below empties an existing file or creates a new one.
  case Mode::CreateNew: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
  case Mode::Truncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
  }
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return fail(errnoError("open", path, errno));
  if (mode == Mode::ReadForRemoval) {
    struct stat st{};
    // Only a regular file may go on to removal; anything else is closed and reported as EINVAL.
    const int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (err != 0) {
      ::close(fd);
      return fail(errnoError("open", path, err));
    }
  }
  if (mode == Mode::Read) {
    // Opening a directory for reading succeeds on POSIX; reading it would fail later with a
    // less helpful message, so refuse here as Windows does.
    struct stat st{};
    const bool known = ::fstat(fd, &st) == 0;
    if (known && S_ISDIR(st.st_mode)) {
      ::close(fd);
      return fail(errnoError("open", path, EISDIR));
    }
    // Reads of a regular file never wait, with or without the flag: two system calls per file
    // saved on a backup of many small files.
    if (!known || !S_ISREG(st.st_mode)) {
      // For a FIFO or device the flag is taken off again, so that later reads wait for data
      // instead of failing with EAGAIN.
      int fl = ::fcntl(fd, F_GETFL);
      if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
  }
  File f;
  f.handle_ = fd;
  return f;
}

File::File(File&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}
File::~File() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}
bool File::isOpen() const {
  return handle_ >= 0;
}

// May return fewer bytes than asked for; 0 for a non-zero n means the end of the file. A read
// interrupted by a signal before any data arrived is started again.
Result<size_t> File::read(void* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(static_cast<int>(handle_), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return fail(Error(std::string("read: ") + std::strerror(errno)));
  }
}

Result<size_t> File::readAt(uint64_t offset, void* buf, size_t n) {
  // No file reaches past the largest off_t, so this reads as the end of the file; the cast below
  // would otherwise turn the offset negative.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return size_t{0};
  for (;;) {
    // pread leaves the file position alone, so these reads do not disturb a sequence of read
    // calls.
    ssize_t got = ::pread(static_cast<int>(handle_), buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return fail(Error(std::string("read: ") + std::strerror(errno)));
  }
}

Status File::writeAll(const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  // write may accept only part of the data: of 10 bytes, a first call taking 4 leaves 6 for the
  // next round. After an error, the part already written stays in the file.
  while (n > 0) {
    ssize_t put = ::write(static_cast<int>(handle_), p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(Error(std::string("write: ") + std::strerror(errno)));
    }
    p += put;
    n -= static_cast<size_t>(put);
  }
  return {};
}

Status File::sync() {
  // Data accepted by writeAll may still sit in the system's cache; only a successful return here
  // says it was flushed.
  if (::fsync(static_cast<int>(handle_)) != 0)
    return fail(Error(std::string("fsync: ") + std::strerror(errno)));
  return {};
}

Result<uint64_t> File::size() {
  struct stat st{};
  if (::fstat(static_cast<int>(handle_), &st) != 0)
    return fail(Error(std::string("fstat: ") + std::strerror(errno)));
  return static_cast<uint64_t>(st.st_size);
}

Result<FileInfo> File::info() {
  struct stat st{};
  if (::fstat(static_cast<int>(handle_), &st) != 0)
    return fail(Error(std::string("fstat: ") + std::strerror(errno)));
  return toInfo(st);
}

Status File::close() {
  if (handle_ < 0) return {};
  int fd = static_cast<int>(handle_);
  // Cleared before the result is known, because Linux releases the descriptor even when close
  // reports an error; a second close could hit a descriptor reused by someone else. Calling this
  // again is harmless and succeeds. The destructor drops the result, so a writer that must learn
  // of a late error has to call this itself.
  handle_ = -1;
  if (::close(fd) != 0) return fail(Error(std::string("close: ") + std::strerror(errno)));
  return {};
}

} // namespace platform
