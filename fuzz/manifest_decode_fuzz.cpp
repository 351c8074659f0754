// Feeds arbitrary bytes to decodeManifest. Besides crashes and stack exhaustion, a decoded
// name holding invalid UTF-8 is a defect (every name must have been cleaned), and so is a
// shown text longer than its cut.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "archive/manifest.h"
#include "text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = archive::decodeManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  auto check = [](const std::string& s) {
    if (!text::isValidUtf8(s)) __builtin_trap();
  };
  for (const std::string* label : {&m->Tool, &m->CreatedAt, &m->SourceDirName, &m->SourceDataDir})
    if (label->size() > 256 + 3) __builtin_trap(); // 256 bytes and "…"
  for (const auto& f : m->Files) {
    check(f.Path);
    check(f.SHA256);
  }
  for (const auto& d : m->Dirs) check(d);
  return 0;
}
