#include "ops/verify_command.h"

#include "archive/verifier.h"
#include "console/prompt.h"
#include "hostenv/locations.h"
#include "ops/console_presenter.h"
#include "ops/console_reporters.h"
#include "ops/interrupt_exit.h"
#include "ops/plans.h"
#include "platform/fs.h"
#include "text/number_text.h"

namespace ops {

void runVerify(platform::ReadOnlyFileSystem& fs) {
  // Nothing here writes: an interrupt, at the question or during the check, only says so.
  InterruptExit onInterrupt("！收到中断信号：校验没有完成，备份文件和数据都没有被改动。");
  presentHeading("校验备份");
  const std::vector<VerifyCandidate> candidates = planVerify(fs);
  presentVerifyChoices(candidates);
  if (candidates.empty()) return;
  console::print("请输入要校验的编号（回车取消）: ");
  console::LineResult in = console::readLine();
  if (!in.ok || in.text.empty()) return presentCancelled();
  int64_t choice = text::atoiSafe(in.text);
  if (choice < 1 || choice > static_cast<int64_t>(candidates.size())) {
    presentInvalidChoice();
    (void)console::hintHalfWidth(in.text); // a hint only; the command ends either way
    return;
  }
  const std::string& chosen = candidates[static_cast<size_t>(choice - 1)].path;
  presentVerifying(chosen);
  ConsoleProgressReporter progress;
  // "Passed" promises a restore can write every name: measured where a restore would put them.
  presentVerifyOutcome(
      archive::verifyZipFile(chosen, fs, restorePlaceFor(hostenv::dataDirPath(), fs), progress));
}

} // namespace ops
