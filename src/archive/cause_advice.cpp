/*
 * Turns an error into fixed Chinese advice by trying each kind from the outermost error down its
 * causes.
 */
#include "archive/cause_advice.h"

namespace archive {

namespace {

std::string_view adviceOf(ErrorKind kind) {
  switch (kind) {
  case ErrorKind::ZipTruncated: return "文件不完整（可能下载或复制中断），请重新复制这个备份。";
  case ErrorKind::ZipChecksum: return "内容已损坏（与备份时记录的校验值不符），请换一个备份。";
  case ErrorKind::ZipFormat: return "文件已损坏，或者不是 zip 备份，请换一个备份。";
  case ErrorKind::ZipUnsupported: return "不是本工具的备份（用了本工具不支持的 zip 功能）。";
  case ErrorKind::ZipTooLarge:
  case ErrorKind::InflateBudgetSpent: return "超出本工具能处理的大小：不是本工具的备份，或内容已损坏。";
  case ErrorKind::NotOurBackup: return "不是本工具的备份，请换成本工具备份出的 zip 文件。";
  case ErrorKind::ManifestDamaged: return "备份中的文件清单已损坏，请换一个备份。";
  case ErrorKind::ManifestVersion: return "备份格式与本工具的版本不符，请用生成它的那个版本还原。";
  case ErrorKind::Other:
  case ErrorKind::NotFound:
  case ErrorKind::Exists: return {};
  }
  // A kind without a case above, such as Stopped, ends here and counts as having no advice.
  return {};
}

} // namespace

std::string_view causeAdvice(const Error& e) {
  // Other wrapping ZipChecksum gives the checksum sentence; an outer kind with its own sentence
  // hides deeper ones.
  for (const Error* c = &e; c; c = c->cause())
    if (std::string_view advice = adviceOf(c->kind()); !advice.empty()) return advice;
  return {};
}

} // namespace archive
