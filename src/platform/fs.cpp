#include "platform/fs.h"

#include <vector>

#include "platform/path.h"

namespace platform {

Status FileSystem::createDirsDurably(const std::string& dirPath) {
  std::vector<std::string> missing;
  for (std::string p = path::clean(dirPath); !statPath(p);) {
    missing.push_back(p);
    std::string up = path::parent(p);
    if (up == p) break;
    p = std::move(up);
  }
  if (auto made = createDirs(dirPath); !made) return made;
  for (const std::string& m : missing) {
    if (auto synced = syncDir(path::parent(m)); !synced) return synced;
  }
  return {};
}

Result<FileInfo> RealFileSystem::statPath(const std::string& p) {
  return platform::statPath(p);
}
Result<EntryKind> RealFileSystem::entryKind(const std::string& p) {
  return platform::entryKind(p);
}
Result<FileInfo> RealFileSystem::statEntry(const std::string& p) {
  return platform::statEntry(p);
}
Result<std::string> RealFileSystem::readLink(const std::string& p) {
  return platform::readLink(p);
}
Result<std::vector<DirEntry>> RealFileSystem::listDir(const std::string& p) {
  return platform::listDir(p);
}
Result<std::string> RealFileSystem::realPath(const std::string& p) {
  return platform::realPath(p);
}
Result<File> RealFileSystem::openRead(const std::string& p) {
  return File::open(p, File::Mode::Read);
}
Result<size_t> RealFileSystem::read(File& file, void* buf, size_t n) {
  return file.read(buf, n);
}
Status RealFileSystem::createDirs(const std::string& p) {
  return platform::createDirs(p);
}
Status RealFileSystem::createDir(const std::string& p) {
  return platform::createDir(p);
}
Status RealFileSystem::removeFile(const std::string& p) {
  return platform::removeFile(p);
}
Status RealFileSystem::removeDir(const std::string& p) {
  return platform::removeDir(p);
}
Result<File> RealFileSystem::openForRemoval(const std::string& p) {
  return File::open(p, File::Mode::ReadForRemoval);
}
Status RealFileSystem::removeOpened(File& file, const std::string& p) {
  return platform::removeOpened(file, p);
}
Status RealFileSystem::removeTree(const std::string& p) {
  return platform::removeTree(p);
}
Status RealFileSystem::renameNoReplace(const std::string& from, const std::string& to,
                                       RenamePatience patience) {
  return platform::renameNoReplace(from, to, patience);
}
Status RealFileSystem::syncDir(const std::string& p) {
  return platform::syncDir(p);
}
Result<File> RealFileSystem::openWrite(const std::string& p, File::Mode mode) {
  return File::open(p, mode);
}
Status RealFileSystem::syncFile(File& file) {
  return file.sync();
}
Result<File> RealFileSystem::openVolumeFlush(const std::string& dir) {
  return platform::openVolumeFlush(dir);
}
Status RealFileSystem::syncVolume(File& handle) {
  return platform::syncVolume(handle);
}

} // namespace platform
