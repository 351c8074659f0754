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

std::string processName(std::optional<std::string_view> cmdline, std::optional<std::string_view> exeTarget,
                        std::string_view comm) {
  if (cmdline) {
    std::string_view argv0 = cmdline->substr(0, cmdline->find('\0'));
    if (!argv0.empty()) return std::string(baseOf(argv0));
  }
  if (exeTarget && !exeTarget->empty()) {
    std::string_view target = *exeTarget;
    // The kernel marks the link of a program whose file was removed after it started.
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.ends_with(kDeleted)) target.remove_suffix(kDeleted.size());
    return std::string(baseOf(target));
  }
  if (comm.ends_with('\n')) comm.remove_suffix(1);
  return std::string(comm);
}

Result<std::vector<std::string>> runningProcessNames(const std::string& procRoot) {
  auto entries = listDir(procRoot);
  if (!entries) return fail(entries.error());
  std::vector<std::string> names;
  bool sawProcess = false;
  for (const DirEntry& de : *entries) {
    if (!isPid(de.name.c_str())) continue;
    sawProcess = true;
    const std::string base = procRoot + "/" + de.name;
    auto cmdline = readProcFile(base + "/cmdline");
    auto exe = readLink(base + "/exe");
    auto comm = readProcFile(base + "/comm");
    if (!cmdline && !exe && !comm) continue; // ended while being read
    std::optional<std::string_view> cmdView, exeView;
    if (cmdline) cmdView = *cmdline;
    if (exe) exeView = *exe;
    names.push_back(processName(cmdView, exeView, comm ? std::string_view(*comm) : std::string_view()));
  }
  // This process itself is always listed: a readable but empty folder is a /proc that is not
  // mounted, and answering "nothing runs" from it would let a backup run beside the host.
  if (!sawProcess) return fail(procRoot + " lists no processes (is /proc mounted?)");
  return names;
}

} // namespace platform
