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

Status createDirsDurably(const std::string& dirPath) { return realFileSystem().createDirsDurably(dirPath); }

} // namespace platform
