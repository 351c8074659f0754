// The whole verification of an archive held in memory, as the verify command runs it: the
// reader, the manifest, the content rules and the hashing of every listed entry. Any crash,
// overrun, leak or hang is a defect; so is a verdict that passes an archive with a conflict
// the reader marked.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "archive/reporters.h"
#include "archive/verifier.h"
#include "archive/zip/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reader = zip::Reader::openMemory(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reader) return 0;
  archive::ProgressReporter quiet;
  auto res = archive::verifyOpenedZip(**reader, archive::restorePlaceOf("/home/u/.config/kuv-desktop/data"),
                                      1, quiet);
  if (res && res->problems.empty() && (*reader)->conflicts() != 0) __builtin_trap();
  return 0;
}
