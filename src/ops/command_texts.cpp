/*
 * Small stateless text helpers that the console output code calls to build its lines.
 */
#include "ops/command_texts.h"

#include "disk_names.h"
#include "text/display_width.h"
#include "text/text.h"

namespace ops {

bool hasZipExtension(std::string_view name) {
  // The dot stays in the compared text, so "a.zip.bak" yields ".bak" and fails.
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && text::equalsIgnoringAsciiCase(name.substr(dot), kArchiveExtension);
}

const char* encryptionSuffix(const std::optional<bool>& encrypted) {
  if (!encrypted) return "，加密状态未知";
  return *encrypted ? "，数据已启用加密" : "，数据未加密";
}

std::string shown(std::string_view pathOrName) {
  return text::displayName(pathOrName);
}

std::string lineOrBreak(std::string_view head, std::string_view tail, std::string_view indent) {
  std::string line(head);
  // Exactly 80 columns still fits: 30 plus 50 stays whole, 30 plus 51 breaks.
  if (text::displayWidth(head) + text::displayWidth(tail) > kConsoleColumns) {
    line += '\n';
    line += indent;
  }
  line += tail;
  return line;
}

} // namespace ops
