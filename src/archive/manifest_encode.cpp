// The manifest text is written by hand rather than through a JSON library: its layout and its
// escapes are part of the archive format and must come out byte for byte the same everywhere.
#include <cstdio>
#include <functional>

#include "archive/manifest.h"
#include "text/text.h"

namespace archive {

namespace {

// A byte that stands for itself in the text: printable ASCII that needs no escape.
bool plainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // Names and digests are mostly plain: a run of such bytes is copied at once.
    size_t plain = i;
    while (plain < s.size() && plainByte(static_cast<unsigned char>(s[plain]))) ++plain;
    if (plain > i) {
      out.append(s.substr(i, plain - i));
      i = plain;
      continue;
    }
    uint32_t cp = 0;
    bool valid = true;
    const size_t len = text::decodeUtf8(s, i, &cp, &valid);
    if (!valid) {
      out += "\\ufffd"; // each byte that does not start valid UTF-8 stands for one replacement character
      i += len;
      continue;
    }
    switch (cp) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    // Escaped so the text is safe to embed in HTML and in JavaScript source.
    case '<': out += "\\u003c"; break;
    case '>': out += "\\u003e"; break;
    case '&': out += "\\u0026"; break;
    case 0x2028: out += "\\u2028"; break;
    case 0x2029: out += "\\u2029"; break;
    default:
      if (cp < 0x20) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(cp));
        out += esc;
      } else {
        out.append(s.substr(i, len));
      }
    }
    i += len;
  }
  out.push_back('"');
}

void appendKey(std::string& out, const char* indent, const char* key) {
  out += indent;
  out.push_back('"');
  out += key;
  out += "\": ";
}

} // namespace

void encodeManifest(const Manifest& m, const std::function<void(std::string_view)>& put) {
  // Handed on in pieces of about this size: a manifest of many files is never whole in memory.
  constexpr size_t kPiece = 64 * 1024;
  std::string out;
  out.reserve(kPiece + 1024);
  auto spill = [&] {
    if (out.size() < kPiece) return;
    put(out);
    out.clear();
  };
  out += "{\n";
  appendKey(out, "  ", "version");
  out += std::to_string(m.Version) + ",\n";
  appendKey(out, "  ", "tool");
  appendString(out, m.Tool);
  out += ",\n";
  appendKey(out, "  ", "createdAt");
  appendString(out, m.CreatedAt);
  out += ",\n";
  appendKey(out, "  ", "encrypted");
  out += !m.Encrypted ? "null" : (*m.Encrypted ? "true" : "false");
  out += ",\n";
  appendKey(out, "  ", "sourceDirName");
  appendString(out, m.SourceDirName);
  out += ",\n";
  appendKey(out, "  ", "sourceDataDir");
  appendString(out, m.SourceDataDir);
  out += ",\n";

  // An empty list is absent, written as null, never as [].
  appendKey(out, "  ", "files");
  if (m.Files.empty()) {
    out += "null";
  } else {
    out += "[\n";
    for (size_t i = 0; i < m.Files.size(); ++i) {
      const FileEntry& f = m.Files[i];
      out += "    {\n";
      appendKey(out, "      ", "path");
      appendString(out, f.Path);
      out += ",\n";
      appendKey(out, "      ", "size");
      out += std::to_string(f.Size) + ",\n";
      appendKey(out, "      ", "sha256");
      appendString(out, f.SHA256);
      out += i + 1 < m.Files.size() ? "\n    },\n" : "\n    }\n";
      spill();
    }
    out += "  ]";
  }
  out += ",\n";

  appendKey(out, "  ", "dirs");
  if (m.Dirs.empty()) {
    out += "null";
  } else {
    out += "[\n";
    for (size_t i = 0; i < m.Dirs.size(); ++i) {
      out += "    ";
      appendString(out, m.Dirs[i]);
      out += i + 1 < m.Dirs.size() ? ",\n" : "\n";
      spill();
    }
    out += "  ]";
  }
  out += "\n}\n";
  put(out);
}

std::string encodeManifest(const Manifest& m) {
  // Measured first, so the text takes its own size and no more (a growing string would hold up
  // to twice it, and a copy while it grows).
  size_t size = 0;
  encodeManifest(m, [&size](std::string_view piece) { size += piece.size(); });
  std::string text;
  text.reserve(size);
  encodeManifest(m, [&text](std::string_view piece) { text.append(piece); });
  return text;
}

} // namespace archive
