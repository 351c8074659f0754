// kuv-br: backs up, verifies and restores the data directory of kuv-desktop.
// The start-up state (dataDirOverride, stdinReader, tempDbPattern, reservedDeviceNames) is made
// by static initialisation before main runs and only read afterwards.
#include "app/startup.h"
#include "platform/std_streams.h"

int main() {
  platform::ensureStandardStreams();
  return app::runMain();
}
