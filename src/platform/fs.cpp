#include "platform/fs.h"

#include <vector>

#include "platform/path.h"

namespace platform {

namespace {

// A removal walk keeps at most this many folder handles open; the folders above them are opened
// again (and proved to be the same folders) when the walk climbs back.
constexpr size_t kWalkHandles = 32;
// How often a folder that something was put into during the walk is listed again.
constexpr int kWalkRelists = 2;

struct WalkFrame {
  std::string name; // in its parent
  uint64_t fileId = 0;
  Dir dir; // closed while the walk is deep below it
  std::vector<DirEntry> entries;
  size_t next = 0;
  int relists = 0;
  bool stays = false; // something inside could not go: the folder stays too
};

} // namespace

Status FileSystem::removeTreeAt(const Dir& parent, const std::string& name) {
  auto top = statAt(parent, name);
  if (!top) return top.error().kind() == ErrorKind::NotFound ? Status{} : fail(top.error());
  if (!top->isDir || top->isLink) {
    auto r = unlinkAt(parent, name);
    return r || r.error().kind() == ErrorKind::NotFound ? Status{} : r;
  }
  Status first;
  auto note = [&](const Status& s) {
    if (!s && first) first = s;
  };
  std::vector<WalkFrame> stack;
  // Opens the folder `entryName` of `at` and puts it on the stack; a link or a file found there
  // instead (swapped in since it was listed) loses its name and is not followed.
  auto enter = [&](const Dir& at, const std::string& entryName, WalkFrame* above) {
    auto opened = openDirAt(at, entryName);
    if (!opened) {
      if (opened.error().kind() == ErrorKind::NotFound) return;
      auto now = statAt(at, entryName);
      if (now && (!now->isDir || now->isLink)) {
        auto r = unlinkAt(at, entryName);
        if (r || r.error().kind() == ErrorKind::NotFound) return;
      }
      note(fail(opened.error()));
      if (above) above->stays = true;
      return;
    }
    auto info = dirInfo(*opened);
    Result<std::vector<DirEntry>> entries =
        info ? listDirAt(*opened) : Result<std::vector<DirEntry>>(fail(info.error()));
    if (info && info->device != top->device)
      entries = fail(Error("remove " + opened->path() + ": another file system is mounted there"));
    if (!entries) {
      note(fail(entries.error()));
      if (above) above->stays = true;
      return;
    }
    WalkFrame f;
    f.name = entryName;
    f.fileId = info->fileId;
    f.dir = std::move(*opened);
    f.entries = std::move(*entries);
    stack.push_back(std::move(f));
    if (stack.size() > kWalkHandles) stack[stack.size() - kWalkHandles - 1].dir = Dir();
  };
  enter(parent, name, nullptr);
  while (!stack.empty()) {
    WalkFrame& cur = stack.back();
    if (cur.next < cur.entries.size()) {
      const DirEntry& e = cur.entries[cur.next++];
      if (e.kind != EntryKind::Directory) {
        auto r = unlinkAt(cur.dir, e.name);
        if (r || r.error().kind() == ErrorKind::NotFound) continue;
        // A folder now (made there since the listing): walked as one.
        auto now = statAt(cur.dir, e.name);
        if (!now || !now->isDir || now->isLink) {
          note(r);
          cur.stays = true;
          continue;
        }
      }
      const std::string entryName = e.name; // enter() may move the stack
      enter(cur.dir, entryName, &cur);
      continue;
    }
    // Everything listed is gone: the folder itself goes from its parent.
    const bool atTop = stack.size() == 1;
    if (!atTop && !stack[stack.size() - 2].dir.isOpen()) {
      WalkFrame& up = stack[stack.size() - 2];
      auto reopened = openParentOf(cur.dir);
      auto info = reopened ? dirInfo(*reopened) : Result<FileInfo>(fail(reopened.error()));
      if (!info || info->device != top->device || info->fileId != up.fileId) {
        // Moved elsewhere meanwhile: the way back is not the way down, so the walk ends here.
        note(fail(Error("remove " + cur.dir.path() + ": the folder was moved during its removal")));
        return first;
      }
      up.dir = std::move(*reopened);
    }
    const Dir& holder = atTop ? parent : stack[stack.size() - 2].dir;
    if (!cur.stays) {
      auto r = removeDirAt(holder, cur.name);
      if (!r && r.error().kind() == ErrorKind::Exists && cur.relists < kWalkRelists) {
        // Something was put in meanwhile: it goes too.
        if (auto again = listDirAt(cur.dir)) {
          ++cur.relists;
          cur.entries = std::move(*again);
          cur.next = 0;
          continue;
        }
      }
      if (!r && r.error().kind() != ErrorKind::NotFound) {
        note(r);
        cur.stays = true;
      }
    }
    const bool stays = cur.stays;
    stack.pop_back();
    if (stays && !stack.empty()) stack.back().stays = true;
  }
  return first;
}

Status RealFileSystem::removeTree(const std::string& p) {
  for (int walk = 1;; ++walk) {
    auto parent = openDir(path::parent(path::clean(p)));
    if (!parent) return parent.error().kind() == ErrorKind::NotFound ? Status{} : fail(parent.error());
    Status removed = removeTreeAt(*parent, path::baseName(path::clean(p)));
    // A file another thread or program was still writing when its folder was listed is not in
    // that listing, and its folder cannot go: a new walk lists it and removes it.
    if (removed || walk == 3) return removed;
  }
}

Status removeTree(const std::string& p) {
  RealFileSystem real;
  return real.removeTree(p);
}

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

Result<Dir> RealFileSystem::openDir(const std::string& p) {
  return platform::openDir(p);
}
Result<Dir> RealFileSystem::openDirAt(const Dir& parent, const std::string& name) {
  return platform::openDirAt(parent, name);
}
Result<Dir> RealFileSystem::openParentOf(const Dir& child) {
  return platform::openParentOf(child);
}
Result<FileInfo> RealFileSystem::dirInfo(const Dir& dir) {
  return platform::dirInfo(dir);
}
Result<std::vector<DirEntry>> RealFileSystem::listDirAt(const Dir& dir) {
  return platform::listDirAt(dir);
}
Result<FileInfo> RealFileSystem::statAt(const Dir& dir, const std::string& name) {
  return platform::statAt(dir, name);
}
Status RealFileSystem::makeDirAt(const Dir& dir, const std::string& name) {
  return platform::makeDirAt(dir, name);
}
Status RealFileSystem::unlinkAt(const Dir& dir, const std::string& name) {
  return platform::unlinkAt(dir, name);
}
Status RealFileSystem::removeDirAt(const Dir& dir, const std::string& name) {
  return platform::removeDirAt(dir, name);
}
Status RealFileSystem::syncDirAt(const Dir& dir) {
  return platform::syncDirAt(dir);
}
Result<File> RealFileSystem::createFileAt(const Dir& dir, const std::string& name) {
  return platform::createFileAt(dir, name);
}
Result<File> RealFileSystem::openReadAt(const Dir& dir, const std::string& name) {
  return platform::openReadAt(dir, name);
}
Result<File> RealFileSystem::openForRemovalAt(const Dir& dir, const std::string& name) {
  return platform::openForRemovalAt(dir, name);
}
Status RealFileSystem::removeOpenedAt(const Dir& dir, const std::string& name, File& file) {
  return platform::removeOpenedAt(dir, name, file);
}

} // namespace platform
