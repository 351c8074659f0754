// Feeds arbitrary bytes to decodeManifest. Besides crashes and stack exhaustion, a decoded
// record holding invalid UTF-8 is a defect: every string must have been cleaned.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "archive/manifest.h"
#include "text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = decodeManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  auto check = [](const std::string& s) {
    if (!text::isValidUtf8(s)) __builtin_trap();
  };
  check(m->Tool);
  check(m->CreatedAt);
  check(m->SourceDirName);
  check(m->SourceDataDir);
  for (const auto& f : m->Files) {
    check(f.Path);
    check(f.SHA256);
  }
  for (const auto& d : m->Dirs) check(d);
  return 0;
}
