#include "ops/console_presenter.h"

#include <algorithm>
#include <variant>

#include "archive/cause_advice.h"
#include "console/prompt.h"
#include "disk_names.h"
#include "hostenv/locations.h"
#include "ops/command_texts.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "text/display_width.h"
#include "text/size_text.h"

namespace ops {

using console::print;
using console::println;

namespace {

// A count cut short by its budget says so: the folder holds at least that much.
std::string contents(const Leftover& l) {
  const std::string atLeast = l.countCut ? "至少 " : "";
  return atLeast + std::to_string(l.files) + " 个文件，" + atLeast + text::humanSize(l.bytes);
}

// A folder's or a file's path on a line of its own under the words about it: with the
// application directory under %AppData% or the work root's names it would take most of the
// line, and the words after it would wrap.
void printPathLine(const std::string& path) {
  println("  " + shown(path));
}

// A backup that cannot be read: what that means and what to do, when its cause says, then the
// technical message for support on a line of its own.
void presentUnreadable(const std::string& before, const Error& e) {
  const std::string_view advice = archive::causeAdvice(e);
  if (advice.empty()) {
    println(before + e.message());
    return;
  }
  println(before + std::string(advice));
  println(lineOrBreak("  " + std::string(archive::kTechnicalCause), e.message(), "    "));
}

} // namespace

void presentHeading(const std::string& title) {
  println();
  println("====== " + title + " ======");
}

void presentCancelled() {
  println("已取消。");
}

void presentFailure(const Error& e) {
  println("✗ " + e.message());
}

void presentFailure(const std::string& before, const Error& e) {
  println("✗ " + before + e.message());
}

std::string containmentText(const hostenv::Containment& c) {
  using Kind = hostenv::Containment::Kind;
  const std::string& why = c.problem.message();
  const std::string place = shown(c.place);
  const std::string dataDir = shown(c.dataDir);
  switch (c.kind) {
  case Kind::Outside: return {};
  case Kind::WorkRootInside:
    return "工作目录 " + place + " 位于数据目录 " + dataDir +
           " 之内：备份会把以前的备份一并打包，还原会连同安全备份一起删除\n"
           "请把本工具放到数据目录之外的文件夹中再运行";
  case Kind::FolderInside:
    return "文件夹 " + place + " 经由链接或挂载，实际位于数据目录 " + dataDir +
           " 之内：备份会把以前的备份一并打包，还原会连同安全备份一起删除\n"
           "请把它换成数据目录之外的普通文件夹后再运行";
  // Not shown by the commands: their refusals name what the place is (the archive, the parent).
  case Kind::PlaceInside: return place + " 位于数据目录 " + dataDir + " 之内";
  case Kind::CurrentDirUnknown: return "无法确定当前目录，无法确认工作目录不在数据目录之内: " + why;
  case Kind::WorkRootUnresolved: return "无法确定工作目录的实际位置，无法确认它不在数据目录之内: " + why;
  case Kind::DataDirUnresolved:
    if (c.place.empty()) return "无法确定数据目录的实际位置，无法确认工作目录不在它之内: " + why;
    return "无法确定数据目录的实际位置，无法确认 " + place + " 不在它之内: " + why;
  case Kind::PlaceUnresolved: return "无法确定 " + place + " 的实际位置，无法确认它不在数据目录之内: " + why;
  }
  return {};
}

namespace {

// What each kind of refusal says after "✗ ".
struct RefusalText {
  std::string operator()(const refusal::AppRunning&) const {
    return "检测到澄川看板正在运行，请先完全退出程序（关闭窗口即退出，无托盘）后重试";
  }
  std::string operator()(const refusal::AppStateUnknown& r) const {
    return "无法确认澄川看板是否已关闭：" + r.problem.message() + "\n为安全起见，操作已中止";
  }
  std::string operator()(const refusal::DataDirNotADirectory& r) const {
    return "数据目录 " + shown(r.path) + " 不是目录，无法还原到这里（请检查 KUV_BR_DATA_DIR 是否指向了文件）";
  }
  std::string operator()(const refusal::DataDirUnreadable& r) const {
    return "无法读取数据目录 " + shown(r.path) + " 的状态，为保护现有数据，已中止还原：" +
           r.problem.message();
  }
  std::string operator()(const refusal::DataDirUnfit& r) const {
    using Why = refusal::DataDirUnfit::Why;
    switch (r.why) {
    case Why::NotFound:
      return "未找到数据目录 " + shown(r.path) + "\n程序可能从未运行过或未安装，请先启动一次澄川看板";
    case Why::NotADirectory: return shown(r.path) + " 不是目录";
    case Why::NoDatabase: return "数据目录 " + shown(r.path) + " 中没有 kuv.db（核心数据库缺失），无法备份";
    }
    return {};
  }
  std::string operator()(const refusal::DataDirUnlocated& r) const { return r.problem.message(); }
  std::string operator()(const refusal::NotProvenOutside& r) const { return containmentText(r.containment); }
  std::string operator()(const refusal::ArchiveInsideDataDir& r) const {
    return "备份包 " + shown(r.archive) + " 经由链接或挂载，实际位于数据目录 " + shown(r.dataDir) +
           " 之内：还原会把它连同旧数据一起删除\n"
           "请把它复制到导入目录中（不要用链接）后再运行";
  }
  std::string operator()(const refusal::AppDirInsideDataDir& r) const {
    return "数据目录的上级目录 " + shown(r.appDir) + " 经由链接或挂载，实际位于数据目录 " + shown(r.dataDir) +
           " 之内，无法在这里安全地还原";
  }
  std::string operator()(const refusal::ImportFolderUnreadable& r) const {
    return "无法读取导入目录 " + shown(r.folder) + ": " + r.problem.message();
  }
  std::string operator()(const refusal::NoImportArchive& r) const {
    return "导入目录 " + shown(r.folder) + " 中没有 zip 文件，请把要还原的备份放进去";
  }
  std::string operator()(const refusal::SeveralImportArchives& r) const {
    std::string message = "导入目录中有多个 zip，无法确定要还原哪一个，请只保留一个后重试：\n";
    for (const std::string& p : r.archives) message += "  - " + shown(p) + "\n";
    return message;
  }
  std::string operator()(const refusal::AppDirNotCreated& r) const {
    return "无法创建目录 " + shown(r.appDir) + ": " + r.problem.message();
  }
  std::string operator()(const refusal::DataDirBusy& r) const {
    return "另一个备份或还原正在处理数据目录 " + shown(r.dataDir) + "，请等它结束后再试";
  }
  std::string operator()(const refusal::LockFailed& r) const {
    return "无法锁定数据目录 " + shown(r.dataDir) + "（防止两次运行同时操作）: " + r.problem.message();
  }
  std::string operator()(const refusal::SetAsideWithoutData& r) const {
    return "数据目录 " + shown(r.dataDir) +
           " 不存在，但上次还原移开的旧数据还在（见上）：\n为免把它当作“没有数据”，已中止还原。";
  }
  std::string operator()(const refusal::SafetyBackupFailed& r) const {
    return "还原前自动备份失败，为保护现有数据，已中止还原： " + safetyBackupFailure(r);
  }

  static std::string safetyBackupFailure(const refusal::SafetyBackupFailed& r) {
    using Step = refusal::SafetyBackupFailed::Step;
    switch (r.step) {
    case Step::Prepare: return r.problem.message();
    case Step::Write: return "自动备份打包失败: " + r.problem.message();
    case Step::ReadBack: return "自动备份回读失败: " + r.problem.message();
    case Step::Problems:
      return "自动备份回读校验未通过（" + std::to_string(r.problems.size()) + " 个问题），已删除该备份包";
    }
    return r.problem.message();
  }
};

std::string refusalText(const Refusal& r) {
  return std::visit(RefusalText{}, r);
}

} // namespace

void presentRefusal(const Refusal& r) {
  if (const Leftovers* found = leftoversOf(r)) presentLeftovers(*found);
  println("✗ " + refusalText(r));
}

void presentLeftovers(const Leftovers& l) {
  for (const Leftover& f : l.found) {
    switch (f.kind) {
    case Leftover::Kind::Staging:
      println("！发现上次未完成的还原留下的暂存目录（" + contents(f) + "）：");
      printPathLine(f.path);
      // Absent data beside it: a kill between the swap's two renames, after which it holds the
      // whole verified archive, and the old data lies in the set-aside directory. Empty beside
      // data: the extracted data was moved into place, a restore ended after its swap.
      if (l.dataDirAbsent)
        println("  其中是那次还原从备份包解压出的内容，备份包里都有，可以删除。");
      else if (f.files == 0 && !f.countCut)
        println("  其中没有文件，是那次还原留下的空文件夹，可以删除。");
      else
        println("  其中只是未完成的解压内容，数据目录没有受它影响，可以删除。");
      break;
    case Leftover::Kind::Removing:
      println("！发现上次还原后没有删完的旧数据目录（剩余 " + contents(f) + "）：");
      printPathLine(f.path);
      println("  这是那次还原成功后删到一半的旧数据，已不完整；");
      println("  剩下的文件没有核对过是否都在备份中。");
      println("  需要其中的内容时可从该目录取回，确认不再需要后可手动删除该目录。");
      break;
    case Leftover::Kind::SetAside:
      println("！发现上次还原时移开的旧数据目录（" + contents(f) + "）：");
      printPathLine(f.path);
      if (l.dataDirAbsent) {
        println("  数据目录不存在，旧数据完整保存在这里。请把该目录改名为以下路径后再运行本工具：");
        printPathLine(l.dataDir);
      } else {
        println("  这是那次还原之前的完整数据，没有核对过是否都在备份中");
        println("  （其中的 log 日志不在任何备份中）。");
        println("  需要其中的内容时可从该目录取回，确认不再需要后可手动删除该目录。");
      }
      break;
    case Leftover::Kind::Kept:
      println("！发现上次还原时保留的旧数据目录（" + contents(f) + "）：");
      printPathLine(f.path);
      println("  其中是那次还原核对后不在任何备份中的内容，删除它会丢失这些内容：");
      for (const std::string& name : f.firstFiles) println("  - " + shown(name));
      if (f.files > static_cast<int64_t>(f.firstFiles.size()))
        println("  - ……另有 " + std::string(f.countCut ? "至少 " : "") +
                std::to_string(f.files - static_cast<int64_t>(f.firstFiles.size())) + " 个文件");
      println("  需要其中的内容时可从该目录取回，确认不再需要后可手动删除该目录。");
      break;
    case Leftover::Kind::PartialArchive:
      println("！发现未完成的备份文件：");
      printPathLine(f.path);
      println("  上次备份没有完成，它不是可用的备份，可以删除。");
      break;
    }
  }
}

void presentBackupPlanning(const BackupPlanning& p) {
  const BackupPlan& plan = p.plan;
  if (!plan.dirs.linkedFrom.empty())
    println(hostenv::linkNotice(shown(plan.dirs.linkedFrom), shown(plan.dirs.dataDir)));
  if (plan.leftovers) presentLeftovers(*plan.leftovers);
  if (plan.encryption) {
    switch (plan.encryption->kind) {
    case EncryptionFinding::Kind::Unknown:
      print("！无法读取数据库判断加密状态（" + plan.encryption->problem.message() + "）\n");
      println("  若数据已启用加密，备份内容为密文，换设备还原后需要恢复密钥才能解密。");
      break;
    case EncryptionFinding::Kind::Encrypted:
      println("！检测到数据已启用加密：备份内容为密文，换设备还原后需要恢复密钥才能解密。");
      println("  如果不确定还记得恢复密钥，建议先在应用内关闭加密后再备份。");
      println("  （加解密入口：数据大屏 → 数据概览，页面顶部状态提示条 →「详情」）");
      break;
    case EncryptionFinding::Kind::Plain: println("· 数据未启用加密，备份内容为明文。"); break;
    }
  }
  if (p.refusal) presentRefusal(*p.refusal);
}

void presentBackupListing(const std::string& dataDir, const std::vector<PlannedFile>& files) {
  print("\n数据目录：" + shown(dataDir) + "\n待备份文件（" + std::to_string(files.size()) + " 个）：\n");
  int64_t total = 0;
  for (const PlannedFile& f : files) {
    // Padded to columns, not characters: a Chinese name's size then lines up under a Latin one's.
    const std::string name = text::padToWidth(shown(f.relPath), 40);
    if (!f.size) {
      print("  - " + name + "（无法读取大小）\n");
      continue;
    }
    print("  - " + name + " " + text::humanSize(*f.size) + "\n");
    total += *f.size;
  }
  print("合计：" + text::humanSize(total) + "（已排除 log 目录）\n");
}

namespace {

// A listing longer than this has pushed what was said before it off a console's screen (25 rows
// in a default Windows console, the heading and totals included).
constexpr size_t kListingFitsOnScreen = 15;

// The encryption warning in one line, for where the user answers and reads the outcome.
std::optional<std::string> encryptionReminder(const std::optional<EncryptionFinding>& e) {
  if (!e) return std::nullopt;
  switch (e->kind) {
  case EncryptionFinding::Kind::Encrypted:
    return "！提醒：数据已启用加密，换设备还原后需要恢复密钥才能解密。";
  case EncryptionFinding::Kind::Unknown:
    return "！提醒：无法判断数据是否加密；若已加密，换设备还原后需要恢复密钥。";
  case EncryptionFinding::Kind::Plain: return std::nullopt;
  }
  return std::nullopt;
}

// Each kind of leftover again, said so that it stands alone: the notices about them scrolled off
// the screen with the listing. It names the folder (the first, when there are several) and what
// may be done with it.
void presentLeftoverReminders(const Leftovers& l) {
  using Kind = Leftover::Kind;
  const struct {
    Kind kind;
    const char* what;
    const char* one;  // about one of them
    const char* many; // about several
    bool keepIt;      // not known to be in a backup: deleted only by a user who checked it
  } kinds[] = {
      {Kind::Staging, "上次未完成的还原留下的暂存目录", "  它只是那次还原未完成的解压内容，可以删除。",
       "  它们只是那些还原未完成的解压内容，可以删除。", false},
      {Kind::Removing, "上次还原后没有删完的旧数据目录",
       "  它是那次还原成功后删到一半的旧数据，已不完整，没有核对过是否都在备份中。",
       "  它们是那些还原成功后删到一半的旧数据，已不完整，没有核对过是否都在备份中。", true},
      {Kind::SetAside, "上次还原时移开的旧数据目录",
       "  它是那次还原之前的完整数据，没有核对过是否都在备份中\n  （其中的 log 日志不在任何备份中）。",
       "  它们是那些还原之前的完整数据，没有核对过是否都在备份中\n  （其中的 log 日志不在任何备份中）。",
       true},
      {Kind::Kept, "上次还原时保留的旧数据目录",
       "  其中是那次还原核对后不在任何备份中的内容，删除它会丢失这些内容。",
       "  其中是那些还原核对后不在任何备份中的内容，删除它们会丢失这些内容。", true},
      {Kind::PartialArchive, "未完成的备份文件", "  它不是可用的备份，可以删除。",
       "  它们不是可用的备份，可以删除。", false},
  };
  for (const auto& k : kinds) {
    const auto first =
        std::find_if(l.found.begin(), l.found.end(), [&](const Leftover& f) { return f.kind == k.kind; });
    if (first == l.found.end()) continue;
    const auto count =
        std::count_if(first, l.found.end(), [&](const Leftover& f) { return f.kind == k.kind; });
    if (count == 1)
      println(std::string("！提醒：发现") + k.what + "：");
    else
      println("！提醒：发现 " + std::to_string(count) + " 个" + k.what + "，第一个是：");
    printPathLine(first->path);
    println(count == 1 ? k.one : k.many);
    if (k.keepIt)
      println(count == 1 ? "  需要其中的内容时可从中取回，确认不再需要后可手动删除该目录。"
                         : "  需要其中的内容时可从中取回，确认不再需要后可手动删除这些目录。");
  }
}

} // namespace

void presentBackupReminders(const BackupPlan& plan, size_t listedFiles) {
  if (listedFiles <= kListingFitsOnScreen) return;
  if (plan.leftovers) presentLeftoverReminders(*plan.leftovers);
  if (auto line = encryptionReminder(plan.encryption)) println(*line);
}

void presentBackupWritten(const BackupVerdict& verdict, const std::optional<EncryptionFinding>& encryption,
                          const std::string& zipPath, const std::optional<int64_t>& zipBytes) {
  if (verdict.appStartedMeanwhile)
    println("！警告：备份期间检测到澄川看板已启动，本次备份可能不一致，建议重做备份。");
  if (!verdict.succeeded()) {
    println("！警告：备份包已写入，但本工具无法校验或还原这个备份包：");
    for (const std::string& b : verdict.restoreBlockers) println("  - " + b);
    println("  请先处理上述文件（改名、移走或拆分），再重新备份。");
    return;
  }
  println("√ 备份完成。");
  // The file to copy to the other computer: where the writing began is a file list away by now.
  const std::string size = zipBytes ? "（" + text::humanSize(*zipBytes) + "）" : std::string();
  println(lineOrBreak("  备份文件" + size + "：", shown(zipPath)));
  // Said again where the outcome is read: the first warning is a long listing away by now.
  if (auto line = encryptionReminder(encryption)) println(*line);
}

void presentBackupTarget(const std::string& zipPath) {
  print("\n正在备份到：" + shown(zipPath) + "\n");
}

void presentArchiveCheckStart(const std::string& zipPath) {
  println("正在校验备份包：" + shown(zipPath));
}

void presentArchiveCheck(const Result<archive::VerifyResult>& verified) {
  if (!verified) {
    presentUnreadable("✗ 无法使用该备份: ", verified.error());
    return;
  }
  if (!verified->problems.empty()) {
    println("✗ 备份校验未通过（" + std::to_string(verified->problems.size()) + " 个问题），已中止还原：");
    for (const std::string& problem : verified->problems) println("  - " + problem);
    println("备份文件可能已损坏或被篡改，请勿继续使用。");
    return;
  }
  // Names and texts from the archive or the environment reach the console escaped.
  const archive::Manifest& manifest = verified->manifest;
  println("√ 校验通过：" + std::to_string(verified->listedFiles) + " 个文件，备份创建于 " +
          shown(manifest.CreatedAt) + encryptionSuffix(manifest.Encrypted));
}

void presentRestorePlan(const RestorePlan& plan, const archive::Manifest& manifest) {
  // Before the question, so that whoever answers it has read what an earlier run left.
  presentLeftovers(plan.leftovers);
  if (manifest.Encrypted == true) {
    println("！该备份的数据处于加密状态：换设备还原后，首次使用需要输入恢复密钥。");
    println("  如果不确定还记得恢复密钥，请先停止还原，");
    println("  改用未加密备份或在原设备解密后重新备份。");
    println("  （加解密入口：数据大屏 → 数据概览，页面顶部状态提示条 →「详情」）");
  }
  const std::string& configured = *plan.configured;
  println("\n还原目标：" + shown(configured));
  if (plan.state->kind == hostenv::DataDirState::Kind::LinkToDirectory)
    println(hostenv::linkNotice(shown(configured), shown(plan.state->dataDir)));
  if (plan.dataDirExists()) println("现有数据将先自动备份到「还原时自动备份」目录，然后被替换。");
}

void presentSafetyBackupStart(bool dataDirExists) {
  println(dataDirExists ? "\n正在自动备份当前数据…" : "\n· 当前没有已有数据目录，跳过还原前自动备份。");
}

void presentSafetyBackupTarget(const std::string& zipPath) {
  println("  自动备份到：" + shown(zipPath));
}

void presentRestoreStart() {
  // A heading between the safety backup's file lines and the restore's, which look alike.
  println("\n正在还原数据…");
}

void presentSafetyBackupOutcome(const SafetyBackupOutcome& outcome) {
  if (!outcome) {
    // The read-back's problems lie in the current data, which the restore would replace: named
    // as verification names them, or the user cannot tell which file stops the restore.
    const refusal::SafetyBackupFailed& failed = outcome.error();
    for (const std::string& problem : failed.problems) println("  - " + problem);
    presentRefusal(failed);
    if (!failed.problems.empty())
      println("  请先把上述文件改名或移出数据目录，再重新还原：自动备份必须能完整保存现有数据。");
    return;
  }
  // Nothing to back up: the data directory held no file.
  println(outcome->made ? "  √ 自动备份完成并校验通过。" : "· 现有数据目录为空，跳过自动备份。");
}

namespace {

// A refusal printed after "✗ 还原失败: ", where its first clause ends the line.
std::string lastCheckText(const Refusal& r) {
  std::string why = refusalText(r);
  if (const size_t comma = why.find("，"); comma != std::string::npos && comma < why.find('\n'))
    why.insert(comma + std::string_view("，").size(), "\n");
  return why;
}

void presentRestoreFailure(const RestoreResult& r, const std::string& dataDir) {
  println("✗ 还原失败: " + (r.refused ? lastCheckText(*r.refused) : r.error.message()));
  if (r.outcome != RestoreOutcome::RollbackFailed) {
    // Untouched or moved back: the data directory is as it was.
    println("现有数据未受影响。");
    return;
  }
  // The old data is whole, but not where the host application looks for it.
  println("！原数据没有丢失，它现在位于 " + shown(r.oldDataSetAside));
#ifdef _WIN32
  // The move back was retried for as long as a rename's long patience: something keeps a file in
  // it open.
  const auto waited = platform::renamePatienceLimit(platform::RenamePatience::Long);
  println("  已等待约 " + std::to_string(waited.count()) +
          " 秒仍无法把它移回原处，可能有杀毒软件或搜索索引正在读取其中的文件。");
#endif
  println("  请先不要打开澄川看板：把该目录改名为 " + shown(dataDir));
  println("  （若该位置已有目录，先把它移走），原数据即恢复原样。");
}

// A few names, then how many more: enough to recognise what happened without a screenful.
constexpr size_t kDifferencesShown = 5;

std::string keptLine(const KeptFile& k) {
  const std::string name = k.relPath.empty() ? std::string(".") : shown(k.relPath);
  switch (k.why) {
  case KeptFile::Why::NotHeld: return "  - 不在备份中：" + name;
  case KeptFile::Why::Differs: return "  - 已改动：" + name;
  case KeptFile::Why::Unchecked: return "  - 无法核对：" + name + "（" + k.error.message() + "）";
  case KeptFile::Why::LogFolder: return "  - " + name + path::kSep + "（应用日志，未能移入还原后的数据目录）";
  case KeptFile::Why::Matched: return "  - 与备份一致，但删不掉：" + name + "（" + k.error.message() + "）";
  case KeptFile::Why::Appeared: return "  - 删除期间新出现，未核对：" + name;
  }
  return "  - " + name;
}

// Up to kDifferencesShown of the files, then how many more.
void presentKeptFiles(const std::vector<const KeptFile*>& files) {
  size_t listed = 0;
  for (const KeptFile* k : files) {
    if (listed == kDifferencesShown) break;
    println(keptLine(*k));
    ++listed;
  }
  if (files.size() > listed) println("  - ……另有 " + std::to_string(files.size() - listed) + " 处");
}

// What became of the old data, said before the restore's success.
struct OldDataNotice {
  bool safetyBackupMade = false;

  void operator()(const olddata::Removed&) const {}

  void operator()(const olddata::KeptWhole& k) const {
    using Why = olddata::KeptWhole::Why;
    switch (k.why) {
    case Why::SwapNotDurable:
      println("！提示：无法确认新数据目录已写入磁盘（" + k.error.message() + "），");
      println("  旧数据目录已完整保留，其中可能有不在任何备份中的内容（如 log 日志）：");
      printPathLine(k.folder);
      println("  确认澄川看板中的数据正常、也不再需要其中的内容后，可手动删除该目录。");
      return;
    case Why::LogMoveNotDurable:
      println("！提示：应用日志 log 已移入还原后的数据目录，但无法确认这一步已写入磁盘");
      println("  （" + k.error.message() + "），旧数据目录已完整保留：");
      printPathLine(k.folder);
      println("  确认澄川看板中的数据和日志正常、也不再需要其中的内容后，可手动删除该目录。");
      return;
    case Why::RemovalNotStarted:
      println("！提示：无法开始删除旧数据目录（" + k.error.message() + "），它已完整保留：");
      printPathLine(k.folder);
      println("  其中的文件没有逐个核对过。");
      println("  确认澄川看板中的数据正常、也不再需要其中的内容后，可手动删除该目录。");
      return;
    }
  }

  void operator()(const olddata::Kept& k) const {
    std::vector<const KeptFile*> unbacked, matched;
    for (const KeptFile& f : k.files) (f.why == KeptFile::Why::Matched ? matched : unbacked).push_back(&f);
    println("！提示：旧数据目录已保留：");
    printPathLine(k.folder);
    println("  其中有 " + std::to_string(unbacked.size()) + " 处" +
            (safetyBackupMade ? "不在刚才的自动备份中" : "不在任何备份中") + "，删除它会丢失这些内容：");
    presentKeptFiles(unbacked);
    if (!matched.empty()) {
      println("  另有 " + std::to_string(matched.size()) + " 个文件与自动备份一致，但删不掉：");
      presentKeptFiles(matched);
    }
    if (safetyBackupMade) println("  其余旧数据已逐个核对，都在自动备份中，已删除。");
    println("  需要其中的内容时可从该目录取回，确认不再需要后可手动删除该目录。");
  }

  // Every file left was checked against the safety backup: what stays is folders, and files
  // whose bytes the backup holds but that could not be deleted.
  void operator()(const olddata::HalfRemoved& h) const {
    println(std::string("！提示：旧数据目录删除失败，可稍后手动删除该目录") +
            (safetyBackupMade ? "（自动备份中已有其内容）" : "") + "：");
    printPathLine(h.folder);
    if (!h.matched.empty()) {
      std::vector<const KeptFile*> matched;
      for (const KeptFile& f : h.matched) matched.push_back(&f);
      println("  其中 " + std::to_string(matched.size()) + " 个文件与自动备份一致，但删不掉：");
      presentKeptFiles(matched);
    }
  }
};

void presentClosingLines(const std::optional<bool>& encrypted) {
  if (!encrypted) {
    println("· 该备份未记录加密状态，打开应用后如提示无法解密，请使用恢复密钥。");
  } else if (*encrypted) {
    println("· 数据处于加密状态：原设备直接打开即可；新设备首次使用需输入恢复密钥。");
    println("  （入口：数据大屏 → 数据概览，");
    println("    页面顶部状态提示条 →「详情」→「使用恢复密钥」）");
  } else {
    println("· 数据未加密，直接打开澄川看板即可。");
  }
}

} // namespace

void presentRestoreOutcome(const RestoreResult& r, const std::string& dataDir, bool safetyBackupMade,
                           const std::optional<bool>& encrypted) {
  if (!r.replaced()) {
    presentRestoreFailure(r, dataDir);
    return;
  }
  if (r.oldData) std::visit(OldDataNotice{safetyBackupMade}, *r.oldData);
  println("√ 还原完成。");
  presentClosingLines(encrypted);
}

void presentVerifyChoices(const std::vector<VerifyCandidate>& candidates) {
  if (candidates.empty()) {
    // The current folder in the system's own spelling (".\" on Windows).
    println(std::string("在 .") + path::kSep + kWorkRoot + " 下没有找到任何 zip 备份文件。");
    return;
  }
  println("找到以下备份文件：");
  for (size_t i = 0; i < candidates.size(); ++i) {
    const VerifyCandidate& c = candidates[i];
    const std::string size = c.size ? text::humanSize(*c.size) : std::string();
    const std::string number = "  " + std::to_string(i + 1) + ". ";
    // The size under the path when both do not fit (a safety backup's long name and 10 MB).
    println(lineOrBreak(number + shown(c.path), "  (" + size + ")", std::string(number.size() - 2, ' ')));
  }
}

void presentInvalidChoice() {
  println("✗ 编号无效。");
}

void presentVerifying(const std::string& zipPath) {
  println();
  println("正在校验：" + shown(zipPath));
}

void presentVerifyOutcome(const Result<archive::VerifyResult>& verified) {
  if (!verified) {
    presentUnreadable("✗ ", verified.error());
    return;
  }
  if (!verified->problems.empty()) {
    println("✗ 校验未通过，共 " + std::to_string(verified->problems.size()) + " 个问题：");
    for (const std::string& p : verified->problems) println("  - " + p);
    return;
  }
  const archive::Manifest& m = verified->manifest;
  println("√ 校验通过：" + std::to_string(verified->listedFiles) + " 个文件，创建于 " + shown(m.CreatedAt) +
          encryptionSuffix(m.Encrypted));
}

} // namespace ops
