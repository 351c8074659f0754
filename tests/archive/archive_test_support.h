// Shared by the archive tests: scratch folders, files, digests and manifest texts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/sha256.h"

namespace archivetest {

// Owns one scratch folder: the constructor creates it and the destructor deletes it with all its
// contents, so paths from file() are of use only while the object lives.
class TempDir {
public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kuv-archive-XXXXXX").string();
    // mkdtemp replaces the six X's in place, which is why tmpl is a writable string, and returns a
    // pointer into that buffer; path_ takes its own copy before tmpl goes away.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

// Replaces any earlier content. The unnamed stream is destroyed at the end of the statement, so
// the file is closed before the function returns.
inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Stream buffer iterators keep whitespace and line ends as they are. A file that cannot be opened
// gives an empty string, just like an empty file.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string sha256(const std::string& data) {
  platform::Sha256 h;
  h.update(data.data(), data.size());
  return h.hexDigest();
}

struct ListedFile {
  std::string path;
  int64_t size;
  std::string sha;
};

// Takes size and digest from the same content, so they agree: content "abc" gives size 3. To list
// a mismatch, fill in a ListedFile directly.
inline ListedFile listed(const std::string& path, const std::string& content) {
  return {path, static_cast<int64_t>(content.size()), sha256(content)};
}

// A manifest text in the writer's layout; the values are taken as given (no escaping needed
// for the names the tests use).
inline std::string manifestJson(const std::vector<ListedFile>& files,
                                const std::vector<std::string>& dirs = {},
                                const std::string& encrypted = "false",
                                const std::string& createdAt = "2024-05-06 07:08:09") {
  // The encrypted text goes in without quotes, so it must itself be a JSON value such as true or
  // null.
  std::string s = "{\n  \"version\": 1,\n  \"tool\": \"kuv-backup\",\n  \"createdAt\": \"" + createdAt +
                  "\",\n  \"encrypted\": " + encrypted +
                  ",\n  \"sourceDirName\": \"kuv-desktop\",\n  \"sourceDataDir\": \"/d\",\n  \"files\": ";
  // An empty list is written as null, not as [].
  if (files.empty()) {
    s += "null";
  } else {
    s += "[\n";
    for (size_t i = 0; i < files.size(); ++i) {
      // JSON allows no comma after the last element: of two files, the first ends with a comma and
      // the second with only a line break.
      s += "    {\n      \"path\": \"" + files[i].path +
           "\",\n      \"size\": " + std::to_string(files[i].size) + ",\n      \"sha256\": \"" +
           files[i].sha + "\"\n    }" + (i + 1 < files.size() ? ",\n" : "\n");
    }
    s += "  ]";
  }
  s += ",\n  \"dirs\": ";
  if (dirs.empty()) {
    s += "null";
  } else {
    s += "[\n";
    for (size_t i = 0; i < dirs.size(); ++i)
      s += "    \"" + dirs[i] + "\"" + (i + 1 < dirs.size() ? ",\n" : "\n");
    s += "  ]";
  }
  return s + "\n}\n";
}

} // namespace archivetest
