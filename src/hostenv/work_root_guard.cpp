#include "hostenv/work_root_guard.h"

#include <string_view>

#include "hostenv/locations.h"
#include "platform/fs.h"
#include "platform/path.h"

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

Status refuseRootWithin(const std::string& root, const std::string& data) {
  if (!path::isWithin(root, data)) return {};
  return fail("工作目录 " + root + " 位于数据目录 " + data +
              " 之内：备份会把以前的备份一并打包，还原会连同安全备份一起删除\n"
              "请把本工具放到数据目录之外的文件夹中再运行");
}

} // namespace

Status checkWorkRootOutsideOf(const std::string& currentDir, const std::string& dataDir) {
  return refuseRootWithin(path::join(currentDir, kWorkRoot), absoluteFrom(currentDir, dataDir));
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

Status checkWorkRootOutside(const std::string& dataDir, platform::ReadOnlyFileSystem& fs) {
  auto cwd = platform::currentDir();
  if (!cwd) return failWrap("无法确定当前目录，无法确认工作目录不在数据目录之内: ", cwd.error());
  auto root = realLocation(path::join(*cwd, kWorkRoot), fs);
  if (!root) return failWrap("无法确定工作目录的实际位置，无法确认它不在数据目录之内: ", root.error());
  auto data = realLocation(absoluteFrom(*cwd, dataDir), fs);
  if (!data) return failWrap("无法确定数据目录的实际位置，无法确认工作目录不在它之内: ", data.error());
  return refuseRootWithin(*root, *data);
}
