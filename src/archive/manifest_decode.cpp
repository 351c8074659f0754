// decodeManifest: a SAX handler over RapidJSON's reader. The reader runs iteratively (its
// stack lives on the heap, so deep nesting cannot exhaust the call stack) and without
// encoding validation, so the handler sees raw bytes and can turn invalid UTF-8 into U+FFFD
// itself instead of rejecting the document.
//
// RapidJSON 1.1.0 (Debian's) computes "null + n" in its internal stack before the first
// allocation, harmless on every real target but undefined behaviour that clang's UBSan
// reports; the check is switched off for the library's own functions only.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif

#include <charconv>
#include <cstring>

#include "archive/manifest.h"
#include "archive/path_rules.h"
#include "text/text.h"

namespace archive {

namespace {

enum class Field { None, Version, Tool, CreatedAt, Encrypted, SourceDirName, SourceDataDir, Files, Dirs };
enum class FileField { None, Path, Size, SHA256 };

struct Key {
  const char* name;
  int id;
};
constexpr Key kManifestKeys[] = {
    {"version", int(Field::Version)},
    {"tool", int(Field::Tool)},
    {"createdAt", int(Field::CreatedAt)},
    {"encrypted", int(Field::Encrypted)},
    {"sourceDirName", int(Field::SourceDirName)},
    {"sourceDataDir", int(Field::SourceDataDir)},
    {"files", int(Field::Files)},
    {"dirs", int(Field::Dirs)},
};
constexpr Key kFileKeys[] = {
    {"path", int(FileField::Path)},
    {"size", int(FileField::Size)},
    {"sha256", int(FileField::SHA256)},
};

// Case folding of one key for matching. Besides ASCII, the only characters whose case folding
// lands on an ASCII letter are the Kelvin sign (k) and the long s (s).
std::string foldKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    bool valid;
    size_t n = text::decodeUtf8(s, i, &cp, &valid);
    if (valid && cp == 0x212A) {
      out += 'k';
    } else if (valid && cp == 0x17F) {
      out += 's';
    } else if (n == 1 && s[i] >= 'A' && s[i] <= 'Z') {
      out += static_cast<char>(s[i] - 'A' + 'a');
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

template <size_t N> int matchKey(std::string_view key, const Key (&keys)[N]) {
  for (const Key& k : keys)
    if (key == k.name) return k.id;
  std::string folded = foldKey(key);
  for (const Key& k : keys)
    if (folded == foldKey(k.name)) return k.id;
  return 0;
}

std::string sanitizeUtf8(std::string_view s) {
  if (text::isValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    bool valid;
    size_t n = text::decodeUtf8(s, i, &cp, &valid);
    if (valid) {
      out.append(s.substr(i, n));
    } else {
      text::appendUtf8(out, 0xFFFD);
    }
    i += n;
  }
  return out;
}

const char* typeName(rapidjson::Type t) {
  switch (t) {
  case rapidjson::kNullType: return "null";
  case rapidjson::kFalseType:
  case rapidjson::kTrueType: return "bool";
  case rapidjson::kObjectType: return "object";
  case rapidjson::kArrayType: return "array";
  case rapidjson::kStringType: return "string";
  case rapidjson::kNumberType: return "number";
  }
  return "value";
}

// The length of the JSON number at s[i] when it follows the grammar, else 0.
size_t numberLength(std::string_view s, size_t i) {
  const size_t start = i;
  auto digits = [&] {
    size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++n;
    return n;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return 0;
  }
  return i - start;
}

// Where the parser is in the document. Only the shapes the manifest uses get a state; any
// other value under an unknown key is skipped by counting its nesting depth.
enum class State {
  Root,       // expecting the top-level value
  Top,        // inside the top-level object, expecting a key or its end
  TopValue,   // expecting the value of a top-level member
  FilesArray, // inside "files", expecting an element or the end
  FileObject, // inside one element of "files", expecting a key or its end
  FileValue,  // expecting the value of a member of a file object
  DirsArray,  // inside "dirs", expecting an element or the end
  Skip,       // inside a value under an unknown key
  Done,
};

// Tool, CreatedAt, SourceDirName and SourceDataDir longer than this are cut (with "…"): the
// real ones are a few dozen bytes.
constexpr size_t kMaxLabelBytes = 256;

// Nesting deeper than this fails the document, wherever it is: a value under an unknown key
// is skipped, but its depth still costs the parser memory.
constexpr size_t kMaxDepth = 10000;

class Handler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Handler> {
public:
  Handler(ManifestSink& sink, const rapidjson::MemoryStream& stream, std::string_view original)
      : sink_(sink), stream_(stream), original_(original) {}

  Manifest m;            // the scalar fields; the lists go to the sink
  std::string typeError; // set when a value has the wrong JSON type; stops the parser

  bool Null() { return scalar(rapidjson::kNullType, {}, false); }
  bool Bool(bool b) { return scalar(b ? rapidjson::kTrueType : rapidjson::kFalseType, {}, b); }
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    std::string_view raw(s, len);
    // A number the parser could not hold was replaced by "0" and blanks before parsing (see
    // prepareText); its own text is still in the original where the "0" stands.
    if (raw == "0" && stream_.Tell() >= 1)
      raw = original_.substr(stream_.Tell() - 1, numberLength(original_, stream_.Tell() - 1));
    return scalar(rapidjson::kNumberType, raw, false);
  }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    return scalar(rapidjson::kStringType, std::string_view(s, len), false);
  }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    std::string_view k(s, len);
    if (state_ == State::Skip) return true;
    if (state_ == State::Top) {
      topField_ = static_cast<Field>(matchKey(k, kManifestKeys));
      keyName_ = sanitizeUtf8(k);
      state_ = State::TopValue;
    } else if (state_ == State::FileObject) {
      fileField_ = static_cast<FileField>(matchKey(k, kFileKeys));
      keyName_ = sanitizeUtf8(k);
      state_ = State::FileValue;
    }
    return true;
  }
  bool StartObject() {
    if (!deeper()) return false;
    switch (state_) {
    case State::Root: state_ = State::Top; return true;
    case State::TopValue:
      if (topField_ == Field::None) return startSkip();
      return wrongType(rapidjson::kObjectType);
    case State::FilesArray:
      file_ = FileEntry{};
      overlongPath_ = 0;
      state_ = State::FileObject;
      return true;
    case State::FileValue:
      if (fileField_ == FileField::None) return startSkip();
      return wrongType(rapidjson::kObjectType);
    case State::Skip: ++skipDepth_; return true;
    default: return wrongType(rapidjson::kObjectType);
    }
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    switch (state_) {
    case State::Top: state_ = State::Done; return true;
    case State::FileObject:
      if (overlongPath_ > 0)
        sink_.overlongFile(file_.Path, overlongPath_);
      else
        sink_.file(std::move(file_));
      overlongPath_ = 0;
      state_ = State::FilesArray;
      return true;
    case State::Skip: return endSkip();
    default: return true;
    }
  }
  bool StartArray() {
    if (!deeper()) return false;
    switch (state_) {
    case State::TopValue:
      if (topField_ == Field::Files) {
        sink_.resetFiles();
        state_ = State::FilesArray;
        return true;
      }
      if (topField_ == Field::Dirs) {
        sink_.resetDirs();
        state_ = State::DirsArray;
        return true;
      }
      if (topField_ == Field::None) return startSkip();
      return wrongType(rapidjson::kArrayType);
    case State::FileValue:
      if (fileField_ == FileField::None) return startSkip();
      return wrongType(rapidjson::kArrayType);
    case State::Skip: ++skipDepth_; return true;
    default: return wrongType(rapidjson::kArrayType);
    }
  }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    switch (state_) {
    case State::FilesArray:
    case State::DirsArray: state_ = State::Top; return true;
    case State::Skip: return endSkip();
    default: return true;
    }
  }

private:
  // One scalar value in whatever place the parser is.
  bool scalar(rapidjson::Type t, std::string_view raw, bool b) {
    switch (state_) {
    case State::Skip: return true;
    case State::Root:
      // A top-level null is an empty record; any other scalar is the wrong type.
      if (t != rapidjson::kNullType) return wrongType(t);
      state_ = State::Done;
      return true;
    case State::TopValue: state_ = State::Top; return topValue(t, raw, b);
    case State::FileValue: state_ = State::FileObject; return fileValue(t, raw);
    case State::FilesArray:
      if (t != rapidjson::kNullType) return wrongType(t);
      sink_.file(FileEntry{});
      return true;
    case State::DirsArray:
      if (t == rapidjson::kNullType) {
        sink_.dir(std::string());
        return true;
      }
      if (t != rapidjson::kStringType) return wrongType(t);
      if (raw.size() > kMaxNameBytes) {
        sink_.overlongDir(head(raw), raw.size());
        return true;
      }
      sink_.dir(sanitizeUtf8(raw));
      return true;
    default: return wrongType(t);
    }
  }

  // Null leaves a field as it is, which for a key seen once is its empty value.
  bool topValue(rapidjson::Type t, std::string_view raw, bool b) {
    if (t == rapidjson::kNullType) {
      if (topField_ == Field::Files) sink_.resetFiles();
      if (topField_ == Field::Dirs) sink_.resetDirs();
      return true;
    }
    switch (topField_) {
    case Field::None: return true;
    case Field::Version: return integer(t, raw, m.Version);
    case Field::Tool: return label(t, raw, m.Tool);
    case Field::CreatedAt: return label(t, raw, m.CreatedAt);
    case Field::SourceDirName: return label(t, raw, m.SourceDirName);
    case Field::SourceDataDir: return label(t, raw, m.SourceDataDir);
    case Field::Encrypted:
      if (t != rapidjson::kTrueType && t != rapidjson::kFalseType) return wrongType(t);
      m.Encrypted = b;
      return true;
    case Field::Files:
    case Field::Dirs: return wrongType(t);
    }
    return true;
  }

  bool fileValue(rapidjson::Type t, std::string_view raw) {
    if (t == rapidjson::kNullType) return true;
    FileEntry& f = file_;
    switch (fileField_) {
    case FileField::None: return true;
    case FileField::Path:
      if (t == rapidjson::kStringType && raw.size() > kMaxNameBytes) {
        // Never decoded: a name no system can create is only shown, by its start.
        f.Path = head(raw);
        overlongPath_ = raw.size();
        return true;
      }
      overlongPath_ = 0;
      return string(t, raw, f.Path);
    case FileField::Size: return integer(t, raw, f.Size);
    case FileField::SHA256: return string(t, raw, f.SHA256);
    }
    return true;
  }

  bool string(rapidjson::Type t, std::string_view raw, std::string& out) {
    if (t != rapidjson::kStringType) return wrongType(t);
    out = sanitizeUtf8(raw);
    return true;
  }

  // The texts that are only compared or shown, never used as names: kept as their bytes (the
  // console escapes what is not UTF-8, one escape a byte) and cut to kMaxLabelBytes, so a
  // manifest of one huge string neither grows threefold nor floods the console.
  bool label(rapidjson::Type t, std::string_view raw, std::string& out) {
    if (t != rapidjson::kStringType) return wrongType(t);
    if (raw.size() <= kMaxLabelBytes) {
      out.assign(raw);
      return true;
    }
    size_t cut = kMaxLabelBytes;
    // Not inside a character: back to the start of the sequence the cut falls in.
    for (size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(raw[cut]) & 0xC0) == 0x80;
         ++back)
      --cut;
    out.assign(raw.substr(0, cut));
    out += "\u2026";
    return true;
  }

  // The first bytes of an over-long name, not inside a character.
  static std::string head(std::string_view raw) {
    size_t cut = std::min(raw.size(), kOverlongHeadBytes);
    for (size_t back = 0;
         back < 3 && cut > 0 && cut < raw.size() && (static_cast<unsigned char>(raw[cut]) & 0xC0) == 0x80;
         ++back)
      --cut;
    return std::string(raw.substr(0, cut));
  }

  // The number arrives as its source text, so a fraction or an exponent is seen even when
  // its value is whole (1.0, 1e2), and the 64-bit range is checked without rounding.
  bool integer(rapidjson::Type t, std::string_view raw, int64_t& out) {
    if (t != rapidjson::kNumberType) return wrongType(t);
    if (raw.find_first_of(".eE") != std::string_view::npos) {
      typeError = "number " + std::string(raw) + " for " + text::quote(keyName_) + " is not an integer";
      return false;
    }
    int64_t v = 0;
    auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    if (ec != std::errc() || p != raw.data() + raw.size()) {
      typeError =
          "number " + std::string(raw) + " for " + text::quote(keyName_) + " is out of the 64-bit range";
      return false;
    }
    out = v;
    return true;
  }

  bool wrongType(rapidjson::Type t) {
    if (state_ == State::Root || keyName_.empty())
      typeError = std::string("unexpected ") + typeName(t) + " value";
    else
      typeError = std::string("wrong type for ") + text::quote(keyName_) + ": " + typeName(t);
    return false;
  }

  bool startSkip() {
    resume_ = state_ == State::TopValue ? State::Top : State::FileObject;
    state_ = State::Skip;
    skipDepth_ = 1;
    return true;
  }
  bool endSkip() {
    if (--skipDepth_ == 0) state_ = resume_;
    return true;
  }

  bool deeper() {
    if (++depth_ <= kMaxDepth) return true;
    typeError = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }

  ManifestSink& sink_;
  const rapidjson::MemoryStream& stream_;
  std::string_view original_;
  FileEntry file_;
  uint64_t overlongPath_ = 0; // the length of file_'s path when it is too long to be a name
  size_t depth_ = 0;
  State state_ = State::Root;
  State resume_ = State::Top;
  Field topField_ = Field::None;
  FileField fileField_ = FileField::None;
  std::string keyName_;
  size_t skipDepth_ = 0;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at i, or -1 when there is none.
int escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Prepares the text for RapidJSON without changing its length, so the parser's error offsets
// stay true:
// - JSON's grammar allows an escaped surrogate without its other half; like invalid UTF-8 it
//   decodes to U+FFFD. RapidJSON instead rejects a lone high half and turns a lone low half into
//   three bytes that are not UTF-8, so such escapes are rewritten to \ufffd.
// - RapidJSON fails the whole document on a number beyond a double's range (1e400, 310 digits)
//   even under a key that is ignored. Every number with an exponent or more digits than a
//   64-bit integer holds becomes "0" and blanks; none of them is an integer, so a field that
//   reads one fails with its original text, and elsewhere it is ignored.
std::string_view prepareText(std::string_view text, std::string& copy) {
  auto edit = [&]() -> std::string& {
    if (copy.empty()) copy.assign(text);
    return copy;
  };
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      if (c == '"') {
        inString = true;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        const size_t len = numberLength(text, i);
        if (len == 0) continue; // a broken number the parser will report
        std::string_view num = text.substr(i, len);
        if (num.size() > 20 || num.find_first_of("eE") != std::string_view::npos) {
          edit().replace(i, len, "0" + std::string(len - 1, ' '));
        }
        i += len - 1;
      }
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = escapedUnit(text, i);
    if (unit < 0) {
      ++i; // a two-character escape, or a broken one the parser will report
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = escapedUnit(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;
        continue;
      }
    } else if (unit < 0xDC00 || unit > 0xDFFF) {
      i += 5;
      continue;
    }
    edit().replace(i + 2, 4, "fffd");
    i += 5;
  }
  return copy.empty() ? text : std::string_view(copy);
}

// Collects the lists in full, as a caller of decodeManifest expects them.
class CollectingSink : public ManifestSink {
public:
  explicit CollectingSink(Manifest& m) : m_(m) {}
  void resetFiles() override { m_.Files.clear(); }
  void resetDirs() override { m_.Dirs.clear(); }
  void file(FileEntry&& f) override { m_.Files.push_back(std::move(f)); }
  void dir(std::string&& d) override { m_.Dirs.push_back(std::move(d)); }

private:
  Manifest& m_;
};

} // namespace

Result<Manifest> decodeManifest(std::string_view text, ManifestSink& sink) {
  // RapidJSON reads a NUL byte as the end of its input, which would accept anything after
  // one; a NUL is never valid JSON outside a string, nor unescaped inside one.
  if (const void* nul = std::memchr(text.data(), 0, text.size())) {
    size_t at = static_cast<size_t>(static_cast<const char*>(nul) - text.data());
    return fail("invalid character NUL at offset " + std::to_string(at));
  }
  std::string rewritten;
  const std::string_view json = prepareText(text, rewritten);
  rapidjson::MemoryStream stream(json.data(), json.size());
  rapidjson::Reader reader;
  Handler handler(sink, stream, text);
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult r = reader.Parse<kFlags>(stream, handler);
  if (r.IsError()) {
    if (!handler.typeError.empty())
      return fail(handler.typeError + " at offset " + std::to_string(r.Offset()));
    return fail(std::string(rapidjson::GetParseError_En(r.Code())) + " at offset " +
                std::to_string(r.Offset()));
  }
  return std::move(handler.m);
}

Result<Manifest> decodeManifest(std::string_view text) {
  Manifest m;
  CollectingSink sink(m);
  auto header = decodeManifest(text, sink);
  if (!header) return fail(header.error());
  header->Files = std::move(m.Files);
  header->Dirs = std::move(m.Dirs);
  return std::move(*header);
}

void ManifestSink::overlongFile(std::string_view head, uint64_t length) {
  (void)length;
  file(FileEntry{sanitizeUtf8(head) + "\u2026", 0, {}});
}

void ManifestSink::overlongDir(std::string_view head, uint64_t length) {
  (void)length;
  dir(sanitizeUtf8(head) + "\u2026");
}

} // namespace archive
