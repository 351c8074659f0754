#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.h"
#include "platform/process.h"

namespace platform {
namespace {

// Reads a whole /proc file; absent when it cannot be opened or read (the process may be gone,
// or belong to another user).
std::optional<std::string> readProcFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string_view baseOf(std::string_view p) {
  size_t i = p.find_last_of("/\\");
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

bool isPid(const char* name) {
  if (!*name) return false;
  for (const char* c = name; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

} // namespace

ProcessNames processNames(std::optional<std::string_view> cmdline, std::optional<std::string_view> exeTarget,
                          std::optional<std::string_view> comm) {
  ProcessNames out;
  if (cmdline) out.argv0 = std::string(baseOf(cmdline->substr(0, cmdline->find('\0'))));
  if (exeTarget) {
    std::string_view target = *exeTarget;
    // The kernel marks the link of a program whose file was removed after it started.
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.ends_with(kDeleted)) target.remove_suffix(kDeleted.size());
    out.exe = std::string(baseOf(target));
  }
  if (comm) {
    std::string_view c = *comm;
    if (c.ends_with('\n')) c.remove_suffix(1);
    out.comm = std::string(c);
  }
  return out;
}

Result<std::vector<ProcessNames>> runningProcesses(const std::string& procRoot) {
  auto entries = listDir(procRoot);
  if (!entries) return fail(entries.error());
  std::vector<ProcessNames> found;
  bool sawProcess = false;
  for (const DirEntry& de : *entries) {
    if (!isPid(de.name.c_str())) continue;
    sawProcess = true;
    const std::string base = procRoot + "/" + de.name;
    auto cmdline = readProcFile(base + "/cmdline");
    auto exe = readLink(base + "/exe");
    auto comm = readProcFile(base + "/comm");
    std::optional<std::string_view> cmdView, exeView, commView;
    if (cmdline) cmdView = *cmdline;
    if (exe) exeView = *exe;
    if (comm) commView = *comm;
    ProcessNames names = processNames(cmdView, exeView, commView);
    if (names.argv0.empty() && names.exe.empty() && names.comm.empty()) continue; // ended while being read
    found.push_back(std::move(names));
  }
  // This process itself is always listed: a readable but empty folder is a /proc that is not
  // mounted, and answering "nothing runs" from it would let a backup run beside the host.
  if (!sawProcess) return fail(procRoot + " lists no processes (is /proc mounted?)");
  return found;
}

} // namespace platform
