// Real directories, real files and independent archive readers for the writer's tests.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <string>

namespace writer_test {

namespace fs = std::filesystem;

// A fresh directory under the system temporary directory, removed with everything in it.
class TempDir {
public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kuvbr-writer-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
    // Readable by everyone so a child running without privileges can reach what lies below.
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  std::string str(const std::string& rel = "") const {
    return rel.empty() ? path_.string() : (path_ / rel).string();
  }

private:
  fs::path path_;
};

inline void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// A Unix socket bound at p (a data directory may hold one a running program made): its
// descriptor, to close when done, or -1 when it cannot be made there.
inline int boundSocket(const fs::path& p) {
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (sock < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = p.string();
  if (path.size() >= sizeof addr.sun_path) {
    ::close(sock);
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(sock);
    return -1;
  }
  return sock;
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void setMtime(const fs::path& p, int64_t unixSeconds) {
  struct timeval tv[2] = {{static_cast<time_t>(unixSeconds), 0}, {static_cast<time_t>(unixSeconds), 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0) << p;
}

struct CommandResult {
  int status = -1;
  std::string output; // stdout and stderr together
};

inline CommandResult runCommand(const std::string& cmd) {
  CommandResult r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string sevenZip() {
  for (const char* name : {"7zz", "7z"}) {
    if (runCommand(std::string("command -v ") + name).status == 0) return name;
  }
  return "";
}

enum class SevenZip {
  Clean,
  // An entry of 4 GiB or more: its central record's ZIP64 field carries both sizes and the
  // local-header offset, as the archive format fixes, while the 32-bit offset field keeps an offset
  // below 4 GiB instead of the marker. 7-Zip wants that field to hold only the values whose 32-bit
  // fields hold the marker: it tests the entry fine and then reports a "Headers Error" warning.
  // (A ZIP64 field in the local header does not change that; the 8-byte data descriptor is fine.)
  HeadersWarningAllowed,
  // 7-Zip takes bytes before the first entry for a self-extractor stub, warns about them and gives
  // up when there are gigabytes of them, however correct the offsets are.
  Skip,
};

// The archive must pass every independent reader there is, without a warning.
inline void expectIndependentReadersAccept(const std::string& zip, SevenZip sevenZipMode = SevenZip::Clean) {
  // The readers run side by side: each reads the whole archive, which for the largest ones is
  // most of a test's time.
  const std::string sz = sevenZipMode == SevenZip::Skip ? "" : sevenZip();
  if (sevenZipMode != SevenZip::Skip) ASSERT_FALSE(sz.empty()) << "7-Zip (7zz or 7z) is not installed";
  auto unzipRun = std::async(std::launch::async, runCommand, "unzip -t " + shellQuote(zip));
  auto tarRun = std::async(std::launch::async, runCommand, "bsdtar -tf " + shellQuote(zip) + " >/dev/null");
  std::future<CommandResult> sevenRun;
  if (sevenZipMode != SevenZip::Skip)
    sevenRun = std::async(std::launch::async, runCommand, sz + " t " + shellQuote(zip));

  const CommandResult unzip = unzipRun.get();
  EXPECT_EQ(unzip.status, 0) << unzip.output;
  EXPECT_EQ(unzip.output.find("warning"), std::string::npos) << unzip.output;
  if (sevenZipMode != SevenZip::Skip) {
    const CommandResult seven = sevenRun.get();
    EXPECT_EQ(seven.status, 0) << seven.output;
    EXPECT_NE(seven.output.find("Everything is Ok"), std::string::npos) << seven.output;
    std::string rest = seven.output;
    if (sevenZipMode == SevenZip::HeadersWarningAllowed) {
      rest = std::regex_replace(rest, std::regex("WARNINGS:\\s*Headers Error"), "");
      rest = std::regex_replace(rest, std::regex("Archives with Warnings: 1|Warnings: 1"), "");
    }
    EXPECT_EQ(rest.find("Warning"), std::string::npos) << seven.output;
    EXPECT_EQ(rest.find("WARNING"), std::string::npos) << seven.output;
  }
  const CommandResult tar = tarRun.get();
  EXPECT_EQ(tar.status, 0) << tar.output;
  EXPECT_TRUE(tar.output.empty()) << tar.output;
}

// The archive as Python sees it: raw header fields plus zipfile's checks (tests/archive/zip_inspect.py).
inline rapidjson::Document inspectZip(const std::string& zip, bool brief = false) {
  static const std::string script = (fs::path(__FILE__).parent_path() / "zip_inspect.py").string();
  auto r = runCommand("python3 " + shellQuote(script) + " " + shellQuote(zip) + (brief ? " --brief" : ""));
  rapidjson::Document d;
  d.Parse(r.output.c_str());
  if (r.status != 0 || d.HasParseError() || !d.IsObject()) {
    ADD_FAILURE() << "zip_inspect.py failed: " << r.output;
    d.Parse(R"({"problems": ["inspection failed"], "entries": [], "count": 0})");
  }
  return d;
}

inline std::string problemsOf(const rapidjson::Value& d) {
  std::string s;
  for (const auto& p : d["problems"].GetArray()) s += std::string(p.GetString()) + "\n";
  return s;
}

// Runs fn where file permissions bind: as root in a child that gave up its privileges, otherwise
// in this process. Returns what fn returned.
inline std::string runWherePermissionsBind(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return fn();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = "setuid failed";
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) out = fn();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return out;
}

} // namespace writer_test
