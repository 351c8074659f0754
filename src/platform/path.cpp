#include "platform/path.h"

#include <algorithm>

#include "text/text.h"

namespace path {
namespace {

bool isWinSep(char c) { return c == '\\' || c == '/'; }
bool isPosixSep(char c) { return c == '/'; }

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

size_t volumeNameLenWindows(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':') {
    char c = p[0];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 2;
  }
  // \\server\share: two separators, a server name, a separator, a share name.
  if (p.size() >= 5 && isWinSep(p[0]) && isWinSep(p[1]) && !isWinSep(p[2]) && p[2] != '.') {
    size_t i = 3;
    while (i < p.size() && !isWinSep(p[i])) ++i;
    if (i < p.size()) {
      ++i;
      if (i < p.size() && !isWinSep(p[i])) {
        while (i < p.size() && !isWinSep(p[i])) ++i;
        return i;
      }
    }
  }
  return 0;
}

std::string cleanWindows(std::string_view p) {
  const size_t vol = volumeNameLenWindows(p);
  std::string_view tail = p.substr(vol);
  if (tail.empty()) {
    if (vol > 2) return toBackslashes(std::string(p)); // a bare UNC volume stays as it is
    return std::string(p) + ".";
  }
  return toBackslashes(std::string(p.substr(0, vol)) + cleanTail(tail, '\\', isWinSep));
}

std::string joinWindows(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanWindows(b);
  if (b.empty()) return cleanWindows(a);
  return cleanWindows(std::string(a) + "\\" + std::string(b));
}

std::string parentWindows(std::string_view p) {
  const size_t vol = volumeNameLenWindows(p);
  size_t i = p.size();
  while (i > vol && !isWinSep(p[i - 1])) --i;
  std::string dir = cleanWindows(p.substr(vol, i - vol));
  if (dir == "." && vol > 2) return toBackslashes(std::string(p.substr(0, vol)));
  return toBackslashes(std::string(p.substr(0, vol))) + dir;
}

std::string cleanPosix(std::string_view p) { return cleanTail(p, '/', isPosixSep); }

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
std::string clean(std::string_view p) { return cleanWindows(p); }
std::string join(std::string_view a, std::string_view b) { return joinWindows(a, b); }
std::string parent(std::string_view p) { return parentWindows(p); }
std::string baseName(std::string_view p) {
  size_t i = p.find_last_of("\\/");
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}
#else
std::string clean(std::string_view p) { return cleanPosix(p); }
std::string join(std::string_view a, std::string_view b) { return joinPosix(a, b); }
std::string parent(std::string_view p) { return parentPosix(p); }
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
