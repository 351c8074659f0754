// Start-up: console set-up, the temporary-directory guard and the main menu.
#pragma once

#include <string_view>

namespace app {

void setupConsole();
// True means proceed; false means the user declined to run from the temporary directory.
bool warnIfRunningFromTemp();
// Whether cwd lies in (or is) the temporary directory, by each platform's rules
// (Windows: letter case ignored; POSIX: exact).
bool isInsideTempWindows(std::string_view cwd, std::string_view tmp);
bool isInsideTempPosix(std::string_view cwd, std::string_view tmp);
// The whole program after the start-up state is made; returns the exit status.
int runMain();

} // namespace app
