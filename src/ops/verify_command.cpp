#include "ops/verify_command.h"

#include "archive/verifier.h"
#include "console/prompt.h"
#include "hostenv/locations.h"
#include "ops/console_presenter.h"
#include "ops/console_reporters.h"
#include "ops/plans.h"
#include "platform/fs.h"
#include "text/number_text.h"

namespace ops {

void runVerify(platform::ReadOnlyFileSystem& fs) {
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
