#include "hostenv/work_root_guard.h"

#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "disk_names.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace hostenv {

namespace {

bool isSep(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

// p made absolute against cwd, lexically. The data directory may be a relative override,
// and only absolute paths can be compared for containment.
std::string absoluteFrom(const std::string& cwd, const std::string& p) {
#ifdef _WIN32
  const size_t vol = path::volumeNameLenWindows(p);
  if (vol > 2) return path::clean(p); // \\server\share\...
  if (vol == 2) {
    if (p.size() > 2 && isSep(p[2])) return path::clean(p);
    // "D:dir" is relative to the current folder of drive D:, which is only known for the
    // current drive; elsewhere the drive's root is the best guess.
    const bool sameDrive = cwd.size() >= 2 && cwd[1] == ':' && (cwd[0] | 0x20) == (p[0] | 0x20);
    return sameDrive ? path::join(cwd, p.substr(2)) : path::join(p.substr(0, 2) + "\\", p.substr(2));
  }
  if (!p.empty() && isSep(p[0])) return path::join(cwd.substr(0, path::volumeNameLenWindows(cwd)), p);
  return path::join(cwd, p);
#else
  if (!p.empty() && isSep(p[0])) return path::clean(p);
  return path::join(cwd, p);
#endif
}

Containment rootWithin(const std::string& root, const std::string& data) {
  if (!path::isWithin(root, data)) return {};
  return {.kind = Containment::Kind::WorkRootInside, .place = root, .dataDir = data};
}

Containment unresolved(Containment::Kind kind, std::string place, const Error& problem) {
  return {.kind = kind, .place = std::move(place), .problem = problem};
}

} // namespace

Containment checkWorkRootOutsideOf(const std::string& currentDir, const std::string& dataDir) {
  return rootWithin(path::join(currentDir, kWorkRoot), absoluteFrom(currentDir, dataDir));
}

// Where p really is: the real location of its longest existing part (links, junctions and
// mapped drives resolved by the system), followed by the rest as written. Compared as text, a
// link anywhere in either path would hide that the work root lies inside the data directory.
static Result<std::string> realLocation(const std::string& p, platform::ReadOnlyFileSystem& fs) {
  std::string existing = path::clean(p);
  std::string rest;
  for (;;) {
    auto real = fs.realPath(existing);
    if (real) return rest.empty() ? *real : path::join(*real, rest);
    if (!real.error().notFound()) return fail(real.error());
    const std::string up = path::parent(existing);
    if (up == existing) return fail(real.error());
    const std::string name = path::baseName(existing);
    rest = rest.empty() ? name : path::join(name, rest);
    existing = up;
  }
}

// The data tree's folders as the scan visits them. A folder reached twice (a bind mount of an
// ancestor) is listed once; one that cannot be listed adds only itself.
using Identities = std::set<DataTree::Identity>;

static Result<Identities> dataTreeOf(const std::string& dataDir, platform::ReadOnlyFileSystem& fs) {
  auto real = fs.realPath(dataDir);
  if (!real) return fail(real.error());
  auto top = fs.statEntry(*real);
  if (!top) return fail(top.error());
  Identities tree{{top->device, top->fileId}};
  std::vector<std::string> pending{*real};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    auto entries = fs.listDir(dir);
    if (!entries) continue;
    for (const platform::DirEntry& e : *entries) {
      if (e.kind != platform::EntryKind::Directory) continue;
      const std::string child = path::join(dir, e.name);
      auto info = fs.statEntry(child);
      if (info && tree.insert({info->device, info->fileId}).second) pending.push_back(child);
    }
  }
  return tree;
}

// Whether p lies at or below any directory of the data tree by identity: each folder from p's
// real location (its longest existing part) up to the root is looked up in it. A link, a
// junction or a bind mount that leads into the data tree shows there, whatever the path's text
// says.
static Result<bool> liesWithin(const std::string& p, const Identities& data,
                               platform::ReadOnlyFileSystem& fs) {
  auto real = realLocation(p, fs);
  if (!real) return fail(real.error());
  // The part that does not exist yet cannot be in the data tree; start at the existing part.
  std::string at = *real;
  while (!fs.statEntry(at)) {
    const std::string up = path::parent(at);
    if (up == at) return false;
    at = up;
  }
  for (;;) {
    auto info = fs.statEntry(at);
    if (!info) return fail(info.error());
    if (data.contains({info->device, info->fileId})) return true;
    const std::string up = path::parent(at);
    if (up == at) return false;
    at = up;
  }
}

const Result<Identities>& DataTree::identities() {
  if (!walked_) walked_.emplace(dataTreeOf(dataDir_, fs_));
  return *walked_;
}

Containment checkWorkRootOutside(DataTree& dataTree, platform::ReadOnlyFileSystem& fs) {
  using Kind = Containment::Kind;
  const std::string& dataDir = dataTree.dataDir();
  auto cwd = platform::currentDir();
  if (!cwd) return unresolved(Kind::CurrentDirUnknown, "", cwd.error());
  const std::string rootPath = path::join(*cwd, kWorkRoot);
  auto root = realLocation(rootPath, fs);
  if (!root) return unresolved(Kind::WorkRootUnresolved, "", root.error());
  auto data = realLocation(absoluteFrom(*cwd, dataDir), fs);
  if (!data) return unresolved(Kind::DataDirUnresolved, "", data.error());
  if (Containment c = rootWithin(*root, *data); !c.outside()) return c;

  // By identity: the work root and each of its folders, any of which may be a link or a mount.
  const auto& dataId = dataTree.identities();
  if (!dataId) {
    if (dataId.error().notFound()) return {}; // no data directory: nothing to lie inside
    return unresolved(Kind::DataDirUnresolved, "", dataId.error());
  }
  for (const char* folder : {"", kBackupFolder, kImportFolder, kAutoBackupFolder}) {
    const std::string p = *folder ? path::join(rootPath, folder) : rootPath;
    auto within = liesWithin(p, *dataId, fs);
    if (!within) return unresolved(Kind::PlaceUnresolved, p, within.error());
    if (!*within) continue;
    return {.kind = *folder ? Kind::FolderInside : Kind::WorkRootInside, .place = p, .dataDir = *data};
  }
  return {};
}

Containment checkOutsideDataDir(const std::string& p, DataTree& dataTree, platform::ReadOnlyFileSystem& fs) {
  using Kind = Containment::Kind;
  const auto& dataId = dataTree.identities();
  if (!dataId) {
    if (dataId.error().notFound()) return {};
    return unresolved(Kind::DataDirUnresolved, p, dataId.error());
  }
  auto within = liesWithin(p, *dataId, fs);
  if (!within) return unresolved(Kind::PlaceUnresolved, p, within.error());
  if (*within) return {.kind = Kind::PlaceInside, .place = p, .dataDir = dataTree.dataDir()};
  return {};
}

} // namespace hostenv
