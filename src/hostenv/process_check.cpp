#include "hostenv/process_check.h"

#include <string>
#include <vector>

#include "platform/process.h"
#include "text/text.h"

namespace {

constexpr std::string_view kImageName = "kuv-desktop.exe";

} // namespace

bool tasklistShowsApp(std::string_view output) {
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string line = text::trimSpace(output.substr(start, end - start));
    start = end + 1;
    // The informational line ("no tasks are running ...") never starts with a quote; only
    // the first field is read, without further CSV unquoting.
    if (line.size() <= 1 || line[0] != '"') continue;
    const size_t close = line.find('"', 1);
    if (close == std::string::npos || close == 1) continue;
    if (text::equalsIgnoringAsciiCase(std::string_view(line).substr(1, close - 1), kImageName)) return true;
  }
  return false;
}

bool isAppProcessName(std::string_view name) {
  return text::equalsIgnoringAsciiCase(name, kImageName) ||
         text::equalsIgnoringAsciiCase(name, "kuv-desktop");
}

Result<bool> isAppRunning() {
#ifdef _WIN32
  auto out = platform::runCaptured("tasklist", {"/FI", "IMAGENAME eq kuv-desktop.exe", "/FO", "CSV", "/NH"});
  if (!out) return failWrap("无法执行 tasklist 检测进程状态: ", out.error());
  return tasklistShowsApp(*out);
#else
  auto names = platform::runningProcessNames();
  if (!names) return failWrap("无法执行 tasklist 检测进程状态: ", names.error());
  for (const auto& n : *names)
    if (isAppProcessName(n)) return true;
  return false;
#endif
}
