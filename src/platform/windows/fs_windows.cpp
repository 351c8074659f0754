#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/windows/wide.h"
#include "text/text.h"

// Reparse tags that the SDK headers of some MinGW versions lack.
#ifndef IO_REPARSE_TAG_LX_SYMLINK
#define IO_REPARSE_TAG_LX_SYMLINK 0xA000001DL
#endif

namespace platform {
namespace {

using win::osError;
using win::widePath;

// FILETIME counts 100 ns ticks since 1601-01-01 UTC.
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksFrom1601To1970 = 116444736000000000;

int64_t unixSeconds(const FILETIME& ft) {
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  const int64_t since1970 = ticks - kTicksFrom1601To1970;
  // Floor division, so a moment before 1970 still lands in the second it belongs to.
  return since1970 >= 0 ? since1970 / kTicksPerSecond
                        : -((-since1970 + kTicksPerSecond - 1) / kTicksPerSecond);
}

FileInfo infoFrom(DWORD attrs, DWORD sizeHigh, DWORD sizeLow, const FILETIME& mtime) {
  FileInfo info;
  info.isDir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.size = info.isDir ? 0 : (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow;
  info.mtime = unixSeconds(mtime);
  info.readOnly = (attrs & FILE_ATTRIBUTE_READONLY) != 0;
  return info;
}

// Kind of an entry from its attributes and, for a reparse point, its tag. A symbolic link is a
// link; a junction or mount point counts as a file so a walk never descends through it
// (whoever opens it later finds the directory behind it); any other reparse point, such as a
// cloud placeholder, is what its directory bit says.
EntryKind kindFrom(DWORD attrs, DWORD reparseTag) {
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (reparseTag == IO_REPARSE_TAG_SYMLINK || reparseTag == IO_REPARSE_TAG_LX_SYMLINK)
      return EntryKind::Symlink;
    if (reparseTag == IO_REPARSE_TAG_MOUNT_POINT) return EntryKind::File;
  }
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::Directory : EntryKind::File;
}

// The entry's own find data (links not followed): the reparse tag is only reported here.
bool findData(const std::wstring& wpath, WIN32_FIND_DATAW* data, DWORD* err) {
  HANDLE h = FindFirstFileExW(wpath.c_str(), FindExInfoBasic, data, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    *err = GetLastError();
    return false;
  }
  FindClose(h);
  return true;
}

// Codes after which removing a tree is worth another round: a handle that someone is about
// to close (our own main thread ending a file, a virus scanner, an indexer), or an entry made
// in the directory while it was being emptied.
bool isTransientRemovalError(DWORD err) {
  return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION || err == ERROR_DIR_NOT_EMPTY;
}

// How long removeTree keeps trying against such codes.
constexpr DWORD kTreeRemovalPatienceMs = 5000;
constexpr DWORD kRetryPauseMs = 50;

// STATUS_DELETE_PENDING: the entry is already deleted and goes when its last handle closes.
// The Win32 code for it is the ERROR_ACCESS_DENIED of a real refusal; only the NT status
// that the failing call left behind tells them apart.
bool lastFailureWasDeletePending() {
  using GetStatus = LONG(WINAPI*)();
  static const auto getStatus = reinterpret_cast<GetStatus>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetLastNtStatus")));
  constexpr LONG kStatusDeletePending = static_cast<LONG>(0xC0000056);
  return getStatus && getStatus() == kStatusDeletePending;
}

// Removes one entry with `remove` (DeleteFileW for a file, RemoveDirectoryW for an empty
// directory or a link to one). Windows refuses a read-only entry (unlike POSIX, where only the
// directory's permissions matter), so the attribute is cleared first, and put back when the entry
// stays. Returns 0 or the error code; an entry already pending deletion counts as removed.
DWORD removeEntryCode(const std::wstring& wpath, BOOL(WINAPI* remove)(LPCWSTR)) {
  if (remove(wpath.c_str())) return 0;
  DWORD err = GetLastError();
  if (err != ERROR_ACCESS_DENIED) return err;
  if (lastFailureWasDeletePending()) return 0;
  const DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_READONLY)) return err;
  if (!SetFileAttributesW(wpath.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) return err;
  if (remove(wpath.c_str())) return 0;
  err = GetLastError();
  SetFileAttributesW(wpath.c_str(), attrs);
  return err;
}

DWORD deleteFileCode(const std::wstring& wpath) {
  return removeEntryCode(wpath, DeleteFileW);
}
DWORD removeDirectoryCode(const std::wstring& wpath) {
  return removeEntryCode(wpath, RemoveDirectoryW);
}

// Moves with retries while the code says a handle inside is still open.
Status moveWithRetries(const std::string& from, const std::string& to, DWORD patienceMs) {
  const std::wstring wfrom = widePath(from);
  const std::wstring wto = widePath(to);
  const DWORD attrs = GetFileAttributesW(wfrom.c_str());
  const bool isDir = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
  const ULONGLONG start = GetTickCount64();
  // Without MOVEFILE_REPLACE_EXISTING nothing at `to` is ever replaced, file or directory,
  // and an occupied destination reports ERROR_ALREADY_EXISTS.
  for (;;) {
    if (MoveFileExW(wfrom.c_str(), wto.c_str(), 0)) return {};
    DWORD err = GetLastError();
    if (err == ERROR_ACCESS_DENIED && GetFileAttributesW(wto.c_str()) != INVALID_FILE_ATTRIBUTES)
      err = ERROR_ALREADY_EXISTS;
    // A directory with a file open inside cannot be moved until that handle closes.
    if (isDir && (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) &&
        GetTickCount64() - start < patienceMs) {
      Sleep(100);
      continue;
    }
    return fail(osError("rename " + from + " ->", to, err));
  }
}

} // namespace

Result<FileInfo> statPath(const std::string& path) {
  const std::wstring wpath = widePath(path);
  WIN32_FILE_ATTRIBUTE_DATA fa{};
  if (!GetFileAttributesExW(wpath.c_str(), GetFileExInfoStandard, &fa)) {
    DWORD err = GetLastError();
    if (err != ERROR_SHARING_VIOLATION) return fail(osError("stat", path, err));
    // Files held open without sharing (pagefile.sys, a locked database) still list.
    WIN32_FIND_DATAW fd{};
    if (!findData(wpath, &fd, &err)) return fail(osError("stat", path, err));
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      return infoFrom(fd.dwFileAttributes, fd.nFileSizeHigh, fd.nFileSizeLow, fd.ftLastWriteTime);
    fa.dwFileAttributes = fd.dwFileAttributes;
  }
  if (!(fa.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return infoFrom(fa.dwFileAttributes, fa.nFileSizeHigh, fa.nFileSizeLow, fa.ftLastWriteTime);

  // A link: the status of what it points to, through a handle that follows it.
  HANDLE h =
      CreateFileW(wpath.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(osError("stat", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION bh{};
  BOOL ok = GetFileInformationByHandle(h, &bh);
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return fail(osError("stat", path, err));
  return infoFrom(bh.dwFileAttributes, bh.nFileSizeHigh, bh.nFileSizeLow, bh.ftLastWriteTime);
}

Result<EntryKind> entryKind(const std::string& path) {
  const std::wstring wpath = widePath(path);
  WIN32_FILE_ATTRIBUTE_DATA fa{};
  if (!GetFileAttributesExW(wpath.c_str(), GetFileExInfoStandard, &fa)) {
    DWORD err = GetLastError();
    if (err != ERROR_SHARING_VIOLATION) return fail(osError("lstat", path, err));
    fa.dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT; // ask the directory listing below
  }
  if (!(fa.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return kindFrom(fa.dwFileAttributes, 0);
  WIN32_FIND_DATAW fd{};
  DWORD err = 0;
  if (!findData(wpath, &fd, &err)) return fail(osError("lstat", path, err));
  return kindFrom(fd.dwFileAttributes, fd.dwReserved0);
}

namespace {

FileInfo infoFromHandle(const BY_HANDLE_FILE_INFORMATION& bh) {
  FileInfo info = infoFrom(bh.dwFileAttributes, bh.nFileSizeHigh, bh.nFileSizeLow, bh.ftLastWriteTime);
  const int64_t ticks = static_cast<int64_t>(
      (static_cast<uint64_t>(bh.ftLastWriteTime.dwHighDateTime) << 32) | bh.ftLastWriteTime.dwLowDateTime);
  info.mtimeNanos = (ticks - kTicksFrom1601To1970) * 100;
  info.device = bh.dwVolumeSerialNumber;
  info.fileId = (static_cast<uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
  return info;
}

// Opens the entry itself (a link or junction is not followed) for its attributes only, which
// no other program's sharing mode can refuse.
HANDLE openEntry(const std::wstring& wpath) {
  return CreateFileW(wpath.c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The layout of FSCTL_GET_REPARSE_POINT's answer for links and junctions (the SDK keeps it in
// the driver headers).
struct LinkReparseData {
  DWORD tag;
  WORD dataLength;
  WORD reserved;
  WORD substituteOffset;
  WORD substituteLength;
  WORD printOffset;
  WORD printLength;
};

} // namespace

Result<FileInfo> statEntry(const std::string& path) {
  HANDLE h = openEntry(widePath(path));
  if (h == INVALID_HANDLE_VALUE) return fail(osError("lstat", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION bh{};
  const BOOL ok = GetFileInformationByHandle(h, &bh);
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return fail(osError("lstat", path, err));
  return infoFromHandle(bh);
}

Result<std::string> readLink(const std::string& path) {
  HANDLE h = openEntry(widePath(path));
  if (h == INVALID_HANDLE_VALUE) return fail(osError("readlink", path, GetLastError()));
  std::vector<unsigned char> buf(16 * 1024);
  DWORD got = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(),
                                  static_cast<DWORD>(buf.size()), &got, nullptr);
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return fail(osError("readlink", path, err));
  LinkReparseData head{};
  if (got < sizeof head) return fail(osError("readlink", path, ERROR_INVALID_DATA));
  std::memcpy(&head, buf.data(), sizeof head);
  // A symbolic link's path buffer starts after one more field (its flags) than a junction's.
  size_t pathStart = sizeof head;
  if (head.tag == IO_REPARSE_TAG_SYMLINK)
    pathStart += sizeof(ULONG);
  else if (head.tag != IO_REPARSE_TAG_MOUNT_POINT)
    return fail(osError("readlink", path, ERROR_NOT_A_REPARSE_POINT));
  const WORD offset = head.printLength ? head.printOffset : head.substituteOffset;
  const WORD length = head.printLength ? head.printLength : head.substituteLength;
  if (pathStart + offset + length > got) return fail(osError("readlink", path, ERROR_INVALID_DATA));
  std::wstring target(length / sizeof(wchar_t), L'\0');
  std::memcpy(target.data(), buf.data() + pathStart + offset, length);
  if (target.starts_with(L"\\??\\")) target = target.substr(4);
  return win::toUtf8(target);
}

Result<std::vector<DirEntry>> listDir(const std::string& path) {
  std::wstring pattern = widePath(path);
  if (!pattern.empty() && pattern.back() != L'\\') pattern.push_back(L'\\');
  pattern.push_back(L'*');
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirEntry> out;
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // A drive root has no "." entry, so an empty one reports "file not found".
    if (err == ERROR_FILE_NOT_FOUND) {
      auto st = statPath(path);
      if (st && st->isDir) return out;
    }
    return fail(osError("open directory", path, err));
  }
  for (;;) {
    std::wstring_view name(fd.cFileName);
    if (name != L"." && name != L"..") {
      DWORD tag = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? fd.dwReserved0 : 0;
      out.push_back(DirEntry{win::toUtf8(name), kindFrom(fd.dwFileAttributes, tag)});
    }
    if (!FindNextFileW(h, &fd)) {
      DWORD err = GetLastError();
      FindClose(h);
      if (err != ERROR_NO_MORE_FILES) return fail(osError("read directory", path, err));
      break;
    }
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Status createDirs(const std::string& path) {
  if (path.empty()) return fail("mkdir: empty path");
  auto st = statPath(path);
  if (st) {
    if (st->isDir) return {};
    return fail("mkdir " + text::displayName(path) + ": not a directory");
  }
  const std::string cleaned = path::cleanWindows(path);
  const std::string parent = path::parentWindows(cleaned);
  if (parent != cleaned && parent != ".") {
    if (auto r = createDirs(parent); !r) return r;
  }
  if (!CreateDirectoryW(widePath(path).c_str(), nullptr)) {
    DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS) {
      auto again = statPath(path);
      if (again && again->isDir) return {};
      return fail("mkdir " + text::displayName(path) + ": not a directory");
    }
    return fail(osError("mkdir", path, err));
  }
  return {};
}

Status createDir(const std::string& path) {
  if (!CreateDirectoryW(widePath(path).c_str(), nullptr)) return fail(osError("mkdir", path, GetLastError()));
  return {};
}

Status removeFile(const std::string& path) {
  const DWORD err = deleteFileCode(widePath(path));
  if (err != 0) return fail(osError("remove", path, err));
  return {};
}

Status removeDir(const std::string& path) {
  const std::wstring wpath = widePath(path);
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    const DWORD err = removeDirectoryCode(wpath);
    if (err == 0) return {};
    // A file deleted a moment ago stays listed until a scanner or an indexer closes its handle.
    if (!isTransientRemovalError(err) || GetTickCount64() - start >= kTreeRemovalPatienceMs)
      return fail(osError("remove directory", path, err));
    Sleep(kRetryPauseMs);
  }
}

Status removeOpened(File& file, const std::string& path) {
  HANDLE h = reinterpret_cast<HANDLE>(file.handle_);
  // A read-only file refuses its delete disposition; the handle may clear the attribute.
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic))
      return fail(osError("remove", path, GetLastError()));
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition))
    return fail(osError("remove", path, GetLastError()));
  // The file goes as this, the only handle with write or delete access, closes.
  if (auto closed = file.close(); !closed) return closed;
  return {};
}

Status renameNoReplace(const std::string& from, const std::string& to, RenamePatience patience) {
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(renamePatienceLimit(patience));
  return moveWithRetries(from, to, static_cast<DWORD>(limit.count()));
}

// NTFS journals directory entries itself; there is no directory handle to flush.
Status syncDir(const std::string&) {
  return {};
}

// Windows has no flush of a whole volume that an unprivileged program may call: files are flushed
// one by one.
Result<File> openVolumeFlush(const std::string&) {
  return fail("no volume flush on Windows");
}
Status syncVolume(File&) {
  return fail("no volume flush on Windows");
}

Result<std::string> currentDir() {
  DWORD need = GetCurrentDirectoryW(0, nullptr);
  if (need == 0) return fail(osError("getcwd", ".", GetLastError()));
  std::wstring buf(need, L'\0');
  DWORD got = GetCurrentDirectoryW(need, buf.data());
  if (got == 0 || got >= need) return fail(osError("getcwd", ".", GetLastError()));
  buf.resize(got);
  return win::toUtf8(buf);
}

Result<std::string> realPath(const std::string& path) {
  HANDLE h = CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(osError("realpath", path, GetLastError()));
  auto finalName = [h](DWORD flags) -> std::wstring {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), flags);
      if (n == 0) return {};
      if (n < buf.size()) {
        buf.resize(n);
        return buf;
      }
      buf.resize(n); // n is the size needed, terminator included
    }
  };
  // A volume mounted without a drive letter has no DOS name; its GUID name still opens.
  std::wstring w = finalName(FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (w.empty()) w = finalName(FILE_NAME_NORMALIZED | VOLUME_NAME_GUID);
  const DWORD err = GetLastError();
  CloseHandle(h);
  // The path exists, so this failure is never "not found".
  if (w.empty()) return fail(Error(osError("realpath", path, err).message()));
  if (w.starts_with(L"\\\\?\\UNC\\"))
    w = L"\\\\" + w.substr(8);
  else if (w.size() >= 6 && w.starts_with(L"\\\\?\\") && w[5] == L':')
    w = w.substr(4);
  return win::toUtf8(w);
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return {};
  std::wstring w(buf, n);
  // TMP may hold the 8.3 short form (C:\Users\ADMINI~1\...) while the current folder is
  // reported in long form; the guard compares text, so both must be in long form.
  wchar_t longBuf[MAX_PATH + 2];
  DWORD longLen = GetLongPathNameW(w.c_str(), longBuf, MAX_PATH + 2);
  if (longLen > 0 && longLen <= MAX_PATH + 1) w.assign(longBuf, longLen);
  // GetTempPathW always ends in "\"; the guard wants it without, except for a drive root.
  if (w.size() > 3 && w.back() == L'\\') w.pop_back();
  return win::toUtf8(w);
}

std::string getEnv(const char* name) {
  const std::wstring wname = win::toWide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {}; // unset, empty, or unreadable: all read as ""
    if (n < value.size()) {
      value.resize(n);
      return win::toUtf8(value);
    }
    value.resize(n); // n is the size needed, terminator included
  }
}

// ---- folder handles ------------------------------------------------------------------------
//
// A child is opened relative to its parent's handle (NtCreateFile with the parent as the root
// directory and the one name), with FILE_OPEN_REPARSE_POINT, so no link, junction or mount
// point at that name is followed; a reparse point found there counts as a link.

namespace {

using NtCreateFileFn = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                    PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using StatusToErrorFn = ULONG(NTAPI*)(LONG);

// Options of NtCreateFile (the SDK keeps them in the driver headers).
constexpr ULONG kNtFileDirectory = 0x00000001;
constexpr ULONG kNtSynchronousIo = 0x00000020;
constexpr ULONG kNtNonDirectory = 0x00000040;
constexpr ULONG kNtSequentialOnly = 0x00000004;
constexpr ULONG kNtBackupIntent = 0x00004000;
constexpr ULONG kNtOpenReparsePoint = 0x00200000;
constexpr ULONG kNtOpen = 1;
constexpr ULONG kNtCreate = 2;

const NtCreateFileFn ntCreateFile = reinterpret_cast<NtCreateFileFn>(
    reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtCreateFile")));
const StatusToErrorFn statusToError = reinterpret_cast<StatusToErrorFn>(
    reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlNtStatusToDosError")));

std::string childPathOf(const Dir& dir, const std::string& name) {
  return path::joinWindows(dir.path(), name);
}

// One element only: a separator or a dot name would let the system walk past the handle.
bool isOneName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Opens `name` relative to the folder handle; INVALID_HANDLE_VALUE and *err on failure.
HANDLE openRelative(const Dir& dir, const std::string& name, ACCESS_MASK access, ULONG share,
                    ULONG disposition, ULONG options, DWORD* err) {
  if (!isOneName(name)) {
    *err = ERROR_INVALID_NAME;
    return INVALID_HANDLE_VALUE;
  }
  if (!ntCreateFile || !statusToError) {
    *err = ERROR_CALL_NOT_IMPLEMENTED;
    return INVALID_HANDLE_VALUE;
  }
  std::wstring wname = win::toWide(name);
  if (wname.size() * sizeof(wchar_t) > 0xFFF0) {
    *err = ERROR_FILENAME_EXCED_RANGE;
    return INVALID_HANDLE_VALUE;
  }
  UNICODE_STRING us;
  us.Buffer = wname.data();
  us.Length = static_cast<USHORT>(wname.size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa{};
  oa.Length = sizeof oa;
  oa.RootDirectory = reinterpret_cast<HANDLE>(dir.nativeHandle());
  oa.ObjectName = &us;
  oa.Attributes = OBJ_CASE_INSENSITIVE;
  IO_STATUS_BLOCK io{};
  HANDLE h = INVALID_HANDLE_VALUE;
  const LONG status = ntCreateFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                                   disposition, options | kNtSynchronousIo | kNtOpenReparsePoint, nullptr, 0);
  if (status < 0) {
    *err = statusToError(status);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The attributes and, for a reparse point, its tag, of an open handle.
bool attributesOf(HANDLE h, DWORD* attrs, DWORD* tag) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return false;
  *attrs = info.FileAttributes;
  *tag = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? info.ReparseTag : 0;
  return true;
}

// Deletes what `h` (opened with DELETE) is open on, clearing a read-only attribute first.
DWORD deleteThroughHandle(HANDLE h) {
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    (void)SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition))
    return GetLastError();
  return 0;
}

} // namespace

Dir::Dir(Dir&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}
Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}
Dir::~Dir() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

namespace {
constexpr DWORD kDirAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// A folder handle must be a folder and no reparse point (a link or junction is not followed).
DWORD checkPlainFolder(HANDLE h) {
  DWORD attrs = 0, tag = 0;
  if (!attributesOf(h, &attrs, &tag)) return GetLastError();
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return ERROR_CANT_ACCESS_FILE;
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_DIRECTORY;
  return 0;
}
} // namespace

Result<Dir> openDir(const std::string& path) {
  HANDLE h = CreateFileW(widePath(path).c_str(), kDirAccess, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(osError("open directory", path, GetLastError()));
  if (const DWORD err = checkPlainFolder(h); err != 0) {
    CloseHandle(h);
    return fail(osError("open directory", path, err));
  }
  Dir d;
  d.handle_ = reinterpret_cast<intptr_t>(h);
  d.path_ = path;
  return d;
}

Result<Dir> openDirAt(const Dir& parent, const std::string& name) {
  DWORD err = 0;
  HANDLE h =
      openRelative(parent, name, kDirAccess, kShareAll, kNtOpen, kNtFileDirectory | kNtBackupIntent, &err);
  if (h == INVALID_HANDLE_VALUE) return fail(osError("open directory", childPathOf(parent, name), err));
  if (err = checkPlainFolder(h); err != 0) {
    CloseHandle(h);
    return fail(Error("open directory " + childPathOf(parent, name) + ": " + win::systemMessage(err)));
  }
  Dir d;
  d.handle_ = reinterpret_cast<intptr_t>(h);
  d.path_ = childPathOf(parent, name);
  return d;
}

Result<Dir> openParentOf(const Dir& child) {
  return openDir(path::parentWindows(child.path()));
}

Result<FileInfo> dirInfo(const Dir& dir) {
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(dir.nativeHandle()), &bh))
    return fail(osError("stat", dir.path(), GetLastError()));
  return infoFromHandle(bh);
}

Result<std::vector<DirEntry>> listDirAt(const Dir& dir) {
  HANDLE h = reinterpret_cast<HANDLE>(dir.nativeHandle());
  std::vector<DirEntry> out;
  std::vector<unsigned char> buf(64 * 1024);
  for (bool first = true;; first = false) {
    if (!GetFileInformationByHandleEx(h, first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
                                      buf.data(), static_cast<DWORD>(buf.size()))) {
      const DWORD err = GetLastError();
      if (err == ERROR_NO_MORE_FILES) break;
      return fail(osError("read directory", dir.path(), err));
    }
    for (size_t at = 0;;) {
      FILE_ID_BOTH_DIR_INFO info;
      std::memcpy(&info, buf.data() + at, offsetof(FILE_ID_BOTH_DIR_INFO, FileName));
      std::wstring wname(info.FileNameLength / sizeof(wchar_t), L'\0');
      std::memcpy(wname.data(), buf.data() + at + offsetof(FILE_ID_BOTH_DIR_INFO, FileName),
                  info.FileNameLength);
      if (wname != L"." && wname != L"..") {
        // For a reparse point the EA size field holds its tag.
        const DWORD tag = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? info.EaSize : 0;
        out.push_back(DirEntry{win::toUtf8(wname), kindFrom(info.FileAttributes, tag)});
      }
      if (info.NextEntryOffset == 0) break;
      at += info.NextEntryOffset;
    }
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<FileInfo> statAt(const Dir& dir, const std::string& name) {
  DWORD err = 0;
  HANDLE h = openRelative(dir, name, FILE_READ_ATTRIBUTES, kShareAll, kNtOpen, kNtBackupIntent, &err);
  if (h == INVALID_HANDLE_VALUE) return fail(osError("lstat", childPathOf(dir, name), err));
  BY_HANDLE_FILE_INFORMATION bh{};
  DWORD attrs = 0, tag = 0;
  const bool ok = GetFileInformationByHandle(h, &bh) && attributesOf(h, &attrs, &tag);
  err = GetLastError();
  CloseHandle(h);
  if (!ok) return fail(osError("lstat", childPathOf(dir, name), err));
  FileInfo info = infoFromHandle(bh);
  info.isLink = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) &&
                (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_LX_SYMLINK ||
                 tag == IO_REPARSE_TAG_MOUNT_POINT);
  return info;
}

Status makeDirAt(const Dir& dir, const std::string& name) {
  DWORD err = 0;
  HANDLE h = openRelative(dir, name, FILE_LIST_DIRECTORY, kShareAll, kNtCreate, kNtFileDirectory, &err);
  if (h == INVALID_HANDLE_VALUE) return fail(osError("mkdir", childPathOf(dir, name), err));
  CloseHandle(h);
  return {};
}

namespace {
// Opens `name` of `dir` for its deletion and deletes it, waiting a moment for a handle that a
// scanner or our own closing thread still holds; `folder` says which kind it must be.
Status deleteAt(const Dir& dir, const std::string& name, bool folder) {
  const char* op = folder ? "remove directory" : "remove";
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    DWORD err = 0;
    HANDLE h = openRelative(dir, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                            kNtOpen, kNtBackupIntent | (folder ? kNtFileDirectory : 0), &err);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD attrs = 0, tag = 0;
      if (!attributesOf(h, &attrs, &tag)) {
        err = GetLastError();
      } else if (folder && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        err = ERROR_DIRECTORY; // a link is not removed as a folder
      } else if (!folder && (attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        err = ERROR_ACCESS_DENIED; // a real folder is not removed as a file
      } else {
        err = deleteThroughHandle(h);
      }
      CloseHandle(h);
    } else if (err == ERROR_ACCESS_DENIED && lastFailureWasDeletePending()) {
      return {};
    }
    if (err == 0) return {};
    if (!isTransientRemovalError(err) || GetTickCount64() - start >= kTreeRemovalPatienceMs)
      return fail(osError(op, childPathOf(dir, name), err));
    Sleep(kRetryPauseMs);
  }
}
} // namespace

Status unlinkAt(const Dir& dir, const std::string& name) {
  return deleteAt(dir, name, false);
}

Status removeDirAt(const Dir& dir, const std::string& name) {
  return deleteAt(dir, name, true);
}

// NTFS journals directory entries itself; there is no directory handle to flush.
Status syncDirAt(const Dir&) {
  return {};
}

Result<File> createFileAt(const Dir& dir, const std::string& name) {
  DWORD err = 0;
  // Another program may delete it while it is being written (it goes when our handle closes).
  HANDLE h = openRelative(dir, name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, kNtCreate,
                          kNtNonDirectory, &err);
  if (h == INVALID_HANDLE_VALUE) return fail(osError("open", childPathOf(dir, name), err));
  File f;
  f.handle_ = reinterpret_cast<intptr_t>(h);
  return f;
}

namespace {
HANDLE openRegularAt(const Dir& dir, const std::string& name, ACCESS_MASK access, ULONG share, DWORD* err) {
  HANDLE h = openRelative(dir, name, access, share, kNtOpen, kNtNonDirectory | kNtSequentialOnly, err);
  if (h == INVALID_HANDLE_VALUE) return h;
  DWORD attrs = 0, tag = 0;
  if (!attributesOf(h, &attrs, &tag) || (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
      GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    *err = ERROR_INVALID_PARAMETER;
    return INVALID_HANDLE_VALUE;
  }
  return h;
}
} // namespace

Result<File> openReadAt(const Dir& dir, const std::string& name) {
  DWORD err = 0;
  HANDLE h = openRegularAt(dir, name, GENERIC_READ, kShareAll, &err);
  if (h == INVALID_HANDLE_VALUE) return fail(osError("open", childPathOf(dir, name), err));
  File f;
  f.handle_ = reinterpret_cast<intptr_t>(h);
  return f;
}

Result<File> openForRemovalAt(const Dir& dir, const std::string& name) {
  DWORD err = 0;
  // As File::Mode::ReadForRemoval: nobody else may write or delete it while it is checked.
  HANDLE h = openRegularAt(dir, name, GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, &err);
  if (h == INVALID_HANDLE_VALUE) return fail(osError("open", childPathOf(dir, name), err));
  File f;
  f.handle_ = reinterpret_cast<intptr_t>(h);
  return f;
}

Status removeOpenedAt(const Dir& dir, const std::string& name, File& file) {
  return removeOpened(file, childPathOf(dir, name));
}

Result<File> File::open(const std::string& path, Mode mode) {
  DWORD access = GENERIC_READ;
  DWORD share = FILE_SHARE_READ;
  DWORD disposition = OPEN_EXISTING;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  switch (mode) {
  case Mode::Read: share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE; break;
  case Mode::ReadForRemoval:
    // Read and delete, and clear a read-only attribute; others may only read. A program that
    // has the file open for writing makes the open fail, and the file is not removed.
    access = GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES;
    share = FILE_SHARE_READ;
    flags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN;
    break;
  case Mode::CreateNew:
    // A partial archive: an interrupt that ends the process removes it even if the writer has
    // not closed it yet (the file goes when the process's handle does).
    access = GENERIC_WRITE;
    share = FILE_SHARE_READ | FILE_SHARE_DELETE;
    disposition = CREATE_NEW;
    break;
  case Mode::Truncate:
    // Scratch files: the interrupt watcher removes the staging directory while the main thread
    // may still be writing one; with FILE_SHARE_DELETE the removal is not refused, and the file
    // goes when the writer closes it.
    access = GENERIC_WRITE;
    share = FILE_SHARE_READ | FILE_SHARE_DELETE;
    disposition = CREATE_ALWAYS;
    break;
  }
  HANDLE h = CreateFileW(widePath(path).c_str(), access, share, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(osError("open", path, GetLastError()));
  if (mode == Mode::ReadForRemoval && GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return fail(osError("open", path, ERROR_INVALID_PARAMETER));
  }
  if (mode == Mode::ReadForRemoval) {
    BY_HANDLE_FILE_INFORMATION bh{};
    if (!GetFileInformationByHandle(h, &bh) ||
        (bh.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
      CloseHandle(h);
      return fail(osError("open", path, ERROR_INVALID_PARAMETER));
    }
  }
  File f;
  f.handle_ = reinterpret_cast<intptr_t>(h);
  return f;
}

File::File(File&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}
File::~File() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}
bool File::isOpen() const {
  return handle_ != -1;
}

namespace {
constexpr size_t kMaxIo = 1u << 30; // ReadFile / WriteFile take a 32-bit count
}

Result<size_t> File::read(void* buf, size_t n) {
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min(n, kMaxIo));
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buf, want, &got, nullptr)) {
    DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return size_t{0};
    return fail(osError("read", "", err));
  }
  return static_cast<size_t>(got);
}

// Safe from several threads at once on one handle (the verifier's hashing threads): the offset
// travels with each call, and on a handle opened without FILE_FLAG_OVERLAPPED the system runs
// the calls one after another, each whole. Each call leaves the shared file pointer behind its
// own bytes, which nothing that reads by offset looks at.
Result<size_t> File::readAt(uint64_t offset, void* buf, size_t n) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min(n, kMaxIo));
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buf, want, &got, &ov)) {
    DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF) return size_t{0};
    return fail(osError("read", "", err));
  }
  return static_cast<size_t>(got);
}

Status File::writeAll(const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    DWORD put = 0;
    DWORD want = static_cast<DWORD>(std::min(n, kMaxIo));
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), p, want, &put, nullptr))
      return fail(osError("write", "", GetLastError()));
    if (put == 0) return fail(osError("write", "", ERROR_WRITE_FAULT));
    p += put;
    n -= put;
  }
  return {};
}

Status File::sync() {
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) return fail(osError("flush", "", GetLastError()));
  return {};
}

Result<uint64_t> File::size() {
  LARGE_INTEGER sz{};
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &sz))
    return fail(osError("size", "", GetLastError()));
  return static_cast<uint64_t>(sz.QuadPart);
}

Result<FileInfo> File::info() {
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle_), &bh))
    return fail(osError("stat", "", GetLastError()));
  return infoFromHandle(bh);
}

Status File::close() {
  if (handle_ == -1) return {};
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  handle_ = -1;
  if (!CloseHandle(h)) return fail(osError("close", "", GetLastError()));
  return {};
}

} // namespace platform
