// Feeds arbitrary bytes to the ZIP reader and reads every entry to its end, as the verifier
// and the restore would. Any crash, overrun or hang is a defect of the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/zip/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reader = zip::Reader::openMemory(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reader) return 0;
  static char buf[64 * 1024];
  for (const zip::Entry& e : (*reader)->entries()) {
    (void)e.isDirectory();
    if ((*reader)->find(e.name) == nullptr) __builtin_trap(); // every name must be found
    auto stream = (*reader)->openEntry(e);
    if (!stream) continue;
    uint64_t total = 0;
    for (;;) {
      auto n = (*stream)->read(buf, sizeof buf);
      if (!n || *n == 0) break;
      total += *n;
      if (total > e.uncompressedSize) __builtin_trap(); // never more than recorded
    }
  }
  return 0;
}
