#include "platform/path.h"

#include <algorithm>

#include "text/text.h"

namespace path {
namespace {

bool isWinSep(char c) {
  return c == '\\' || c == '/';
}
bool isPosixSep(char c) {
  return c == '/';
}

// Lexical cleaning of the part after the volume name: one separator between elements,
// "." dropped, ".." resolved against the element before it where there is one (and dropped
// right behind a root), no trailing separator. Empty input gives ".".
template <class IsSep> std::string cleanTail(std::string_view p, char sep, IsSep isSep) {
  const bool rooted = !p.empty() && isSep(p[0]);
  std::string out;
  size_t dotdot = 0; // out[0, dotdot) may not be backtracked over
  if (rooted) {
    out.push_back(sep);
    dotdot = 1;
  }
  size_t r = 0;
  const size_t n = p.size();
  if (rooted) r = 1;
  while (r < n) {
    if (isSep(p[r])) {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || isSep(p[r + 1]))) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || isSep(p[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != sep) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      for (; r < n && !isSep(p[r]); ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) out = ".";
  return out;
}

std::string toBackslashes(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

} // namespace

namespace {

// The kinds of prefix a Windows path can start with. Each decides where the volume name ends
// (the part that "..", cleaning and the parent never cut into) and how the rest is cleaned.
enum class VolumeKind {
  None,     // relative, or rooted on the current drive (\x)
  Drive,    // C: (C:x is relative to drive C's own current folder, C:\x absolute)
  Unc,      // \\server\share, or a bare \\server
  Device,   // \\.\C:, \\.\UNC\server\share, //?/C: ...: the system normalises the rest
  Verbatim, // \\?\C:, \\?\UNC\server\share, \??\C: ...: the system takes the rest literally
};

struct Volume {
  size_t len = 0;
  VolumeKind kind = VolumeKind::None;
};

bool isBackslash(char c) {
  return c == '\\';
}

template <class IsSep> size_t elementEnd(std::string_view p, size_t i, IsSep isSep) {
  while (i < p.size() && !isSep(p[i])) ++i;
  return i;
}

// From i (just behind the separators of a UNC start): the server and, when one follows,
// the share.
template <class IsSep> size_t serverShareEnd(std::string_view p, size_t i, IsSep isSep) {
  i = elementEnd(p, i, isSep);
  if (i + 1 < p.size() && !isSep(p[i + 1])) i = elementEnd(p, i + 1, isSep);
  return i;
}

bool startsWithUncElement(std::string_view p, size_t i, size_t end) {
  return end - i == 3 && text::equalsIgnoringAsciiCase(p.substr(i, 3), "UNC");
}

Volume volumeOf(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':') {
    const char c = p[0];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return {2, VolumeKind::Drive};
    return {};
  }
  if (p.size() < 2 || !isWinSep(p[0]) || !isWinSep(p[1])) {
    // \??\ is the object-manager form, which the file functions also take literally.
    if (p.substr(0, 4) == "\\??\\") {
      size_t end = elementEnd(p, 4, isBackslash);
      if (startsWithUncElement(p, 4, end) && end < p.size()) end = serverShareEnd(p, end + 1, isBackslash);
      return {end, VolumeKind::Verbatim};
    }
    return {};
  }
  // Only \\?\ written with backslashes turns normalisation off; //?/ is an ordinary device path.
  const bool verbatim = p.substr(0, 4) == "\\\\?\\";
  if (verbatim || (p.size() >= 4 && (p[2] == '.' || p[2] == '?') && isWinSep(p[3]))) {
    // The first element names the device (C:, Volume{...}, UNC); under UNC the server and
    // share belong to the volume as well, so ".." never climbs out of a share.
    size_t end = verbatim ? elementEnd(p, 4, isBackslash) : elementEnd(p, 4, isWinSep);
    if (startsWithUncElement(p, 4, end) && end < p.size())
      end = verbatim ? serverShareEnd(p, end + 1, isBackslash) : serverShareEnd(p, end + 1, isWinSep);
    return {end, verbatim ? VolumeKind::Verbatim : VolumeKind::Device};
  }
  if (p.size() >= 3 && !isWinSep(p[2])) return {serverShareEnd(p, 2, isWinSep), VolumeKind::Unc};
  return {};
}

// The text of the volume name as the cleaned path shows it: separators as "\" except in a
// verbatim name, where "/" would be a character of a name.
std::string volumeText(std::string_view p, const Volume& v) {
  std::string vol(p.substr(0, v.len));
  return v.kind == VolumeKind::Verbatim ? vol : toBackslashes(std::move(vol));
}

// The part after a verbatim volume name: the system takes it literally ("." and ".." are
// names, "/" a character), so only trailing separators go, keeping a root.
std::string verbatimTail(std::string_view tail) {
  while (tail.size() > 1 && tail.back() == '\\') tail.remove_suffix(1);
  return std::string(tail);
}

// A path that is only a volume name: "C:" means the current folder of drive C ("C:."); the
// other volume names stand for their own root.
std::string bareVolume(const std::string& vol, VolumeKind kind) {
  if (kind == VolumeKind::None) return ".";
  if (kind == VolumeKind::Drive) return vol + ".";
  return vol;
}

} // namespace

size_t volumeNameLenWindows(std::string_view p) {
  return volumeOf(p).len;
}

std::string cleanWindows(std::string_view p) {
  const Volume v = volumeOf(p);
  const std::string vol = volumeText(p, v);
  const std::string_view tail = p.substr(v.len);
  if (tail.empty()) return bareVolume(vol, v.kind);
  if (v.kind == VolumeKind::Verbatim) return vol + verbatimTail(tail);
  return vol + cleanTail(tail, '\\', isWinSep);
}

std::string joinWindows(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanWindows(b);
  if (b.empty()) return cleanWindows(a);
  const Volume v = volumeOf(a);
  // "D:" joined with "x" stays on drive D's current folder ("D:x"), not its root.
  if (v.kind == VolumeKind::Drive && a.size() == 2) return cleanWindows(std::string(a) + std::string(b));
  if (v.kind != VolumeKind::Verbatim) return cleanWindows(std::string(a) + "\\" + std::string(b));
  // A name joined to a verbatim path is still a relative name of the program's (an archive
  // name, a folder name, a path relative to a verbatim current folder): cleaned by the usual
  // rules, its leading ".." taking elements off the base, never its volume name.
  std::string base = cleanWindows(a);
  std::string rel = cleanTail(b, '\\', isWinSep);
  if (!rel.empty() && rel[0] == '\\') rel.erase(0, 1);
  while (rel == ".." || rel.starts_with("..\\")) {
    rel.erase(0, rel.size() == 2 ? 2 : 3);
    const size_t cut = base.rfind('\\');
    if (cut != std::string::npos && cut > v.len)
      base.resize(cut);
    else if (cut == v.len)
      base.resize(v.len + 1); // the root
  }
  if (rel.empty() || rel == ".") return base;
  if (base.back() != '\\') base.push_back('\\');
  return base + rel;
}

std::string parentWindows(std::string_view p) {
  const Volume v = volumeOf(p);
  const std::string vol = volumeText(p, v);
  size_t i = p.size();
  if (v.kind == VolumeKind::Verbatim) {
    while (i > v.len && p[i - 1] != '\\') --i;
    if (i == v.len) return vol;
    return vol + verbatimTail(p.substr(v.len, i - v.len));
  }
  while (i > v.len && !isWinSep(p[i - 1])) --i;
  if (i == v.len) return bareVolume(vol, v.kind);
  return vol + cleanTail(p.substr(v.len, i - v.len), '\\', isWinSep);
}

std::string cleanPosix(std::string_view p) {
  return cleanTail(p, '/', isPosixSep);
}

std::string joinPosix(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanPosix(b);
  if (b.empty()) return cleanPosix(a);
  return cleanPosix(std::string(a) + "/" + std::string(b));
}

std::string parentPosix(std::string_view p) {
  size_t i = p.size();
  while (i > 0 && p[i - 1] != '/') --i;
  return cleanPosix(p.substr(0, i));
}

#ifdef _WIN32
std::string clean(std::string_view p) {
  return cleanWindows(p);
}
std::string join(std::string_view a, std::string_view b) {
  return joinWindows(a, b);
}
std::string parent(std::string_view p) {
  return parentWindows(p);
}
std::string baseName(std::string_view p) {
  size_t i = p.find_last_of("\\/");
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}
#else
std::string clean(std::string_view p) {
  return cleanPosix(p);
}
std::string join(std::string_view a, std::string_view b) {
  return joinPosix(a, b);
}
std::string parent(std::string_view p) {
  return parentPosix(p);
}
std::string baseName(std::string_view p) {
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}
#endif

bool isWithin(std::string_view inner, std::string_view outer) {
  std::string in = clean(inner);
  std::string out = clean(outer);
#ifdef _WIN32
  in = text::foldCase(in);
  out = text::foldCase(out);
#endif
  if (in == out) return true;
  if (!out.empty() && out.back() != kSep) out.push_back(kSep);
  return in.size() > out.size() && in.compare(0, out.size(), out) == 0;
}

} // namespace path
