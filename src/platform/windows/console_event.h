// The console control handler that an interrupt subscription installs. Only the Windows
// implementation and the platform probe include this: Wine never calls the handler (it has no
// console events for a program without a console), so the probe calls it in the system's place.
#pragma once

#include <windows.h>

namespace platform::win {

BOOL WINAPI onConsoleEvent(DWORD type);

} // namespace platform::win
