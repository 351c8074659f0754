#include "hostenv/process_check.h"

#include <string>
#include <vector>

#include "platform/process.h"
#include "text/text.h"

namespace hostenv {

namespace {

constexpr std::string_view kImageName = "kuv-desktop.exe";

} // namespace

Result<bool> tasklistShowsApp(std::string_view output) {
  // An answer is a process line or the system's informational line ("no tasks are running
  // ...", worded in the system's language, so only its shape is known: it does not start with
  // a quote). Output with neither, such as none at all, is no answer: a broken or stand-in
  // tasklist must not let a backup or a restore run beside the host application.
  bool answered = false;
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string line = text::trimSpace(output.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    if (line[0] != '"') {
      answered = true;
      continue;
    }
    // Only the first field is read, without further CSV unquoting.
    if (line.size() <= 1) continue;
    const size_t close = line.find('"', 1);
    if (close == std::string::npos || close == 1) continue;
    if (text::equalsIgnoringAsciiCase(std::string_view(line).substr(1, close - 1), kImageName)) return true;
    answered = true;
  }
  if (answered) return false;
  if (text::trimSpace(output).empty()) return fail("输出为空");
  return fail("输出中没有进程");
}

bool isAppProcessName(std::string_view name) {
  return text::equalsIgnoringAsciiCase(name, kImageName) ||
         text::equalsIgnoringAsciiCase(name, "kuv-desktop");
}

#ifndef _WIN32
bool isAppProcess(const platform::ProcessNames& p) {
  if (isAppProcessName(p.argv0) || isAppProcessName(p.exe)) return true;
  if (!isAppProcessName(p.comm)) return false;
  constexpr size_t kCommBytes = 15; // TASK_COMM_LEN less its terminating zero
  auto cutOf = [&](const std::string& full) {
    return full.size() > kCommBytes && text::equalsIgnoringAsciiCase(full.substr(0, kCommBytes), p.comm);
  };
  return p.comm.size() < kCommBytes || !(cutOf(p.argv0) || cutOf(p.exe));
}

Result<bool> isAppRunningIn(const std::string& procRoot) {
  auto processes = platform::runningProcesses(procRoot);
  if (!processes) return failWrap("无法执行 tasklist 检测进程状态: ", processes.error());
  // This process itself is always in the list: an empty one is a list that could not be read.
  if (processes->empty()) return fail("无法执行 tasklist 检测进程状态: /proc 中没有任何进程");
  for (const platform::ProcessNames& p : *processes)
    if (isAppProcess(p)) return true;
  return false;
}
#endif

Result<bool> isAppRunning() {
#ifdef _WIN32
  auto out = platform::runCaptured("tasklist", {"/FI", "IMAGENAME eq kuv-desktop.exe", "/FO", "CSV", "/NH"});
  if (!out) return failWrap("无法执行 tasklist 检测进程状态: ", out.error());
  auto shown = tasklistShowsApp(*out);
  if (!shown) return failWrap("无法执行 tasklist 检测进程状态: ", shown.error());
  return *shown;
#else
  return isAppRunningIn("/proc");
#endif
}

} // namespace hostenv
