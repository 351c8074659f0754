#include "archive/path_rules.h"

#include <algorithm>

#include "disk_names.h"
#include "platform/clock.h"
#include "platform/path.h"
#include "text/text.h"

namespace archive {

namespace {

// Lexical cleaning of a slash-separated path would change the name: a doubled slash, a "."
// element anywhere, or a trailing slash. Earlier steps have already turned away "..", a
// leading slash and the empty name, so only these remain to look for.
bool isCanonical(std::string_view name) {
  if (name == ".") return true;
  if (name.back() == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view elem =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem.empty() || elem == ".") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool hasReservedStem(std::string_view name) {
  std::string stem(name.substr(name.rfind('/') + 1));
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  size_t dot = stem.find('.');
  if (dot != std::string::npos && dot != 0) stem.resize(dot);
  return reservedDeviceNames.contains(stem);
}

} // namespace

const std::set<std::string, std::less<>> reservedDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

std::string archiveNameOf(std::string_view relativePath) {
  std::string n = std::string(kArchiveDataPrefix) + std::string(relativePath);
  std::replace(n.begin(), n.end(), path::kSep, '/');
  return n;
}

std::optional<std::string> relativePathOf(std::string_view archiveName) {
  if (!archiveName.starts_with(kArchiveDataPrefix)) return std::nullopt;
  std::string n(archiveName.substr(kArchiveDataPrefix.size()));
  std::replace(n.begin(), n.end(), '/', path::kSep);
  return n;
}

Status safeZipPath(std::string_view name) {
  // Rule messages reach the console; a name may hold line breaks or escape sequences. Worded
  // only for a name that breaks a rule: the verifier asks this of every listed file.
  auto n = [name] { return text::displayName(name); };
  if (name.empty()) return fail("空路径");
  // No system can create a name holding NUL: it would end the name early, and two such names
  // would become one file.
  if (name.find('\0') != std::string_view::npos) return fail("包含 NUL 字符: " + n());
  if (name.find('\\') != std::string_view::npos) return fail("包含反斜杠: " + n());
  if (name.find("..") != std::string_view::npos) return fail("包含 ..: " + n());
  if (name.front() == '/') return fail("绝对路径: " + n());
  if (name.size() >= 2 && name[1] == ':') return fail("包含盘符: " + n());
  if (!isCanonical(name)) return fail("非规范路径: " + n());
  if (!name.starts_with(kArchiveDataPrefix)) return fail("不在 data/ 前缀下: " + n());
  if (hasReservedStem(name)) return fail("Windows 保留设备名: " + n());
  return {};
}

Status creatableAsWritten(std::string_view name, NameSystem system) {
  if (name.find('\0') != std::string_view::npos) return fail("包含 NUL 字符: " + text::displayName(name));
  if (system == NameSystem::Posix) return {};
  // Windows drops a trailing dot or space of an element (so "a." is "a"), reads "a:b" as the
  // stream "b" of the file "a", and refuses the other characters outright.
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    std::string_view elem =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    for (char c : elem)
      if (static_cast<unsigned char>(c) < 0x20 ||
          std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
        return fail("Windows 不允许的字符: " + text::displayName(name));
    if (!elem.empty() && (elem.back() == '.' || elem.back() == ' ') && elem != "." && elem != "..")
      return fail("Windows 不允许以点或空格结尾: " + text::displayName(name));
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

Status restorableZipPath(std::string_view name) {
  if (auto r = safeZipPath(name); !r) return r;
#ifdef _WIN32
  return creatableAsWritten(name, NameSystem::Windows);
#else
  return creatableAsWritten(name, NameSystem::Posix);
#endif
}

namespace {

// Length of a name in the units the system counts: bytes, or UTF-16 units (an invalid byte
// becomes U+FFFD, one unit).
size_t unitsOf(std::string_view s, NameSystem system) {
  if (system == NameSystem::Posix) return s.size();
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    bool valid;
    i += text::decodeUtf8(s, i, &cp, &valid);
    units += cp >= 0x10000 ? 2 : 1;
  }
  return units;
}

} // namespace

RestorePlace restorePlaceOf(std::string_view dataDir, NameSystem system) {
  // "\\?\" in front of a drive path, "\\?\UNC\" in place of the "\\" of a share.
  const size_t verbatim = system == NameSystem::Posix ? 0 : dataDir.starts_with("\\\\") ? 6 : 4;
  const std::string appDir = dataDir.empty()                 ? std::string()
                             : system == NameSystem::Windows ? path::parentWindows(dataDir)
                                                             : path::parentPosix(dataDir);
  // <appDir>/<staging>/ then the name, "data/..." whole; or <dataDir>/ then the name less "data/".
  const size_t staged = (appDir.empty() ? 0 : unitsOf(appDir, system) + 1) +
                        std::string_view(kStagingPrefix).size() + kStampLength + 1; // "<prefix><stamp>/"
  const size_t dataUnits = unitsOf(dataDir, system);
  const size_t prefixLess = kArchiveDataPrefix.size() - 1; // the name's "data/" less the "/" joining it
  const size_t placed = dataUnits > prefixLess ? dataUnits - prefixLess : 0;
  return RestorePlace{verbatim + std::max(staged, placed)};
}

Status fitsRestorePlace(std::string_view name, const RestorePlace& place, NameSystem system) {
  const bool windows = system == NameSystem::Windows;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view elem =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (unitsOf(elem, system) > kMaxElementUnits)
      return fail(std::string(windows ? "名称超过 255 个字符: " : "名称超过 255 字节: ") +
                  text::displayName(name));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const size_t limit = windows ? kMaxPathUnitsWindows : kMaxPathUnitsPosix;
  if (place.prefixUnits + unitsOf(name, system) > limit)
    return fail("还原后的完整路径超过 " + std::to_string(limit) + (windows ? " 个字符: " : " 字节: ") +
                text::displayName(name));
  return {};
}

} // namespace archive
