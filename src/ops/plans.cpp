#include "ops/plans.h"

#include <algorithm>

#include "archive/entry_digests.h"
#include "archive/path_rules.h"
#include "archive/scan.h"
#include "disk_names.h"
#include "hostenv/encryption_probe.h"
#include "hostenv/process_check.h"
#include "ops/command_texts.h"
#include "platform/path.h"

namespace ops {

namespace {

bool isDirectoryEntry(const std::string& dir, const platform::DirEntry& e, platform::ReadOnlyFileSystem& fs) {
  if (e.kind == platform::EntryKind::Directory) return true;
  if (e.kind != platform::EntryKind::Symlink) return false;
  auto target = fs.statPath(path::join(dir, e.name));
  return target && target->isDir;
}

// Depth-first over the tree without following links; a folder that cannot be listed
// contributes nothing and the walk goes on.
void collectZips(const std::string& dir, std::vector<std::string>& out, platform::ReadOnlyFileSystem& fs) {
  auto entries = fs.listDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string p = dir + path::kSep + e.name;
    if (e.kind == platform::EntryKind::Directory) {
      collectZips(p, out, fs);
    } else if (hasZipExtension(e.name)) {
      out.push_back(std::move(p));
    }
  }
}

// p held against the data directory: a restore deletes what lies inside it with the old data.
// Inside is the refusal that names p.
template <class Inside>
std::optional<Refusal> refuseInside(const std::string& p, hostenv::DataTree& data,
                                    platform::ReadOnlyFileSystem& fs) {
  hostenv::Containment c = hostenv::checkOutsideDataDir(p, data, fs);
  if (c.outside()) return std::nullopt;
  if (c.kind != hostenv::Containment::Kind::PlaceInside) return refusal::NotProvenOutside{std::move(c)};
  return Inside{p, data.dataDir()};
}

// The configured data directory found fit for a backup (a directory holding kuv.db), or why not.
std::expected<hostenv::DataDirs, refusal::DataDirUnfit> fitForBackup(const std::string& configured,
                                                                     platform::ReadOnlyFileSystem& fs) {
  using Why = refusal::DataDirUnfit::Why;
  const hostenv::DataDirState st = hostenv::inspectDataDir(configured, fs);
  switch (st.kind) {
  case hostenv::DataDirState::Kind::Absent:
  case hostenv::DataDirState::Kind::Unreadable:
    return std::unexpected(refusal::DataDirUnfit{Why::NotFound, configured, {}});
  case hostenv::DataDirState::Kind::NotADirectory:
    return std::unexpected(refusal::DataDirUnfit{Why::NotADirectory, configured, {}});
  case hostenv::DataDirState::Kind::Directory:
  case hostenv::DataDirState::Kind::LinkToDirectory: break;
  }
  hostenv::DataDirs out{st.dataDir, st.appDir,
                        st.kind == hostenv::DataDirState::Kind::LinkToDirectory ? configured : std::string()};
  if (!fs.statPath(path::join(out.dataDir, kDatabaseName)))
    return std::unexpected(refusal::DataDirUnfit{Why::NoDatabase, out.dataDir, {}});
  return out;
}

} // namespace

const Leftovers* leftoversOf(const Refusal& r) {
  return std::visit(
      [](const auto& kind) -> const Leftovers* {
        if constexpr (requires { kind.leftovers; })
          return &kind.leftovers;
        else
          return nullptr;
      },
      r);
}

std::optional<Refusal> refuseIfAppRunning() {
  auto running = hostenv::isAppRunning();
  if (!running) return refusal::AppStateUnknown{running.error()};
  if (*running) return refusal::AppRunning{};
  return std::nullopt;
}

std::optional<bool> EncryptionFinding::recorded() const {
  if (kind == Kind::Unknown) return std::nullopt;
  return kind == Kind::Encrypted;
}

BackupPlanning planBackup(platform::FileSystem& fs) {
  if (auto r = refuseIfAppRunning()) {
    BackupPlanning out;
    out.refusal = std::move(r);
    return out;
  }
  return planBackupOf(hostenv::dataDirOverride, fs);
}

BackupPlanning planBackupOf(const std::string& overrideDir, platform::FileSystem& fs) {
  BackupPlanning out;
  auto configured = hostenv::dataDirPath(overrideDir);
  if (!configured) {
    out.refusal = refusal::DataDirUnlocated{configured.error()};
    return out;
  }
  auto dirs = fitForBackup(*configured, fs);
  if (!dirs) {
    // A data directory that an earlier restore moved aside and never put back is not "never
    // installed": say where the data is before the failure.
    refusal::DataDirUnfit& r = dirs.error();
    if (auto target = danglingLinkTarget(*configured, fs))
      r.leftovers = findLeftoversOf(*configured, *target, true, fs);
    else
      r.leftovers = findLeftovers(path::parent(*configured), *configured, !fs.statPath(*configured), fs);
    out.refusal = std::move(r);
    return out;
  }
  BackupPlan& plan = out.plan;
  plan.dirs = std::move(*dirs);
  const std::string& dataDir = plan.dirs.dataDir;
  hostenv::DataTree dataTree(dataDir, fs);
  if (hostenv::Containment c = hostenv::checkWorkRootOutside(dataTree, fs); !c.outside()) {
    out.refusal = refusal::NotProvenOutside{std::move(c)};
    return out;
  }
  // One run at a time per data directory: a restore must not swap the data away under a
  // backup that is reading it. A folder where no lock file can be made (read-only media) is
  // still backed up: a restore could not work there either.
  auto lock = lockDataDir(plan.dirs.appDir);
  if (!lock && lock.error().kind() == ErrorKind::Exists) {
    out.refusal = refusal::DataDirBusy{dataDir};
    return out;
  }
  if (lock) plan.lock = std::move(*lock);
  plan.leftovers =
      findLeftoversOf(plan.dirs.linkedFrom.empty() ? dataDir : plan.dirs.linkedFrom, dataDir, false, fs);

  EncryptionFinding enc;
  if (auto probed = hostenv::detectEncrypted(dataDir, fs); !probed)
    enc.problem = probed.error();
  else
    enc.kind = *probed ? EncryptionFinding::Kind::Encrypted : EncryptionFinding::Kind::Plain;
  plan.encryption = std::move(enc);
  return out;
}

std::vector<std::string> restoreBlockers(const archive::Manifest& written, const std::string& dataDir) {
  return archive::problemsOfWrittenArchive(written, archive::restorePlaceOf(dataDir));
}

archive::RestorePlace restorePlaceFor(const std::optional<hostenv::DataDirState>& state) {
  return archive::restorePlaceOf(state ? state->dataDir : std::string());
}

archive::RestorePlace restorePlaceFor(const Result<std::string>& configured,
                                      platform::ReadOnlyFileSystem& fs) {
  if (!configured) return restorePlaceFor(std::nullopt);
  return restorePlaceFor(hostenv::inspectDataDir(*configured, fs));
}

BackupVerdict judgeWrittenBackup(const archive::Manifest& written, const std::string& dataDir,
                                 const Result<bool>& appRunning) {
  return BackupVerdict{.appStartedMeanwhile = appRunning && *appRunning,
                       .restoreBlockers = restoreBlockers(written, dataDir)};
}

std::vector<PlannedFile> sizeFiles(const std::string& dataDir, const std::vector<std::string>& relPaths,
                                   platform::ReadOnlyFileSystem& fs) {
  std::vector<PlannedFile> out(relPaths.size());
  for (size_t i = 0; i < relPaths.size(); ++i) out[i].relPath = relPaths[i];
  // A file whose size cannot be had is listed without one.
  archive::statFiles(dataDir, relPaths, fs, [&out](size_t i, const platform::FileInfo& info) {
    out[i].size = static_cast<int64_t>(info.size);
  });
  return out;
}

Planned<std::string> findImportZip(platform::ReadOnlyFileSystem& fs) {
  const std::string importDir = path::join(kWorkRoot, kImportFolder);
  auto entries = fs.listDir(importDir);
  if (!entries) return std::unexpected(refusal::ImportFolderUnreadable{importDir, entries.error()});
  std::vector<std::string> found;
  for (const platform::DirEntry& e : *entries) {
    if (isDirectoryEntry(importDir, e, fs) || !hasZipExtension(e.name)) continue;
    found.push_back(path::join(importDir, e.name));
  }
  if (found.size() == 1) return found.front();
  if (found.empty()) return std::unexpected(refusal::NoImportArchive{importDir});
  return std::unexpected(refusal::SeveralImportArchives{std::move(found)});
}

CheckedArchive checkImportArchive(const std::string& zipPath, const archive::RestorePlace& place,
                                  platform::ReadOnlyFileSystem& fs, archive::ProgressReporter& progress) {
  auto opened = zip::Reader::open(zipPath, fs);
  // The verify command's words for an archive that cannot be opened.
  if (!opened) return CheckedArchive{nullptr, failWrap("无法打开 zip 文件: ", opened.error())};
  CheckedArchive out{std::move(*opened), {}};
  out.verified = archive::verifyOpenedZip(*out.reader, place, archive::defaultHashWorkers(), progress);
  return out;
}

bool archivePassed(const Result<archive::VerifyResult>& verified) {
  return verified && verified->problems.empty();
}

Planned<RestorePlan> planRestore(platform::ReadOnlyFileSystem& fs) {
  if (auto r = refuseIfAppRunning()) return std::unexpected(std::move(*r));
  return planRestoreOf(hostenv::dataDirPath(), fs);
}

Planned<RestorePlan> planRestoreOf(const Result<std::string>& configured, platform::ReadOnlyFileSystem& fs) {
  using Kind = hostenv::DataDirState::Kind;
  RestorePlan plan;
  // The one look at the data directory: every later step goes by this answer. What cannot be
  // restored into is refused before anything is verified or written; a data directory that
  // cannot be located is refused once the archive has been verified.
  plan.configured = configured;
  // The data tree's identities, walked at most once for every place held against it.
  std::optional<hostenv::DataTree> dataTree;
  if (plan.configured) {
    const std::string& path = *plan.configured;
    plan.state = hostenv::inspectDataDir(path, fs);
    if (plan.state->kind == Kind::NotADirectory) return std::unexpected(refusal::DataDirNotADirectory{path});
    if (plan.state->kind == Kind::Unreadable) {
      refusal::DataDirUnreadable r{path, plan.state->problem, {}};
      // A link whose target is gone, with the old data set aside beside that target by a restore
      // that a kill cut short: say where the data is and how to put it back.
      if (auto target = danglingLinkTarget(path, fs)) r.leftovers = findLeftoversOf(path, *target, true, fs);
      return std::unexpected(std::move(r));
    }
    // A restore from a work root inside the data directory would delete the import folder and
    // the safety backup together with the old data.
    dataTree.emplace(plan.state->dataDir, fs);
    if (hostenv::Containment c = hostenv::checkWorkRootOutside(*dataTree, fs); !c.outside())
      return std::unexpected(refusal::NotProvenOutside{std::move(c)});
  }
  if (plan.state) {
    // Found here to be said before the question; the restore looks again under its lock.
    const bool absent = plan.state->kind == Kind::Absent;
    plan.leftovers = findLeftoversOf(plan.state->configured, plan.state->dataDir, absent, fs);
    // Restoring now would take the moved-aside data for "no data": refused before any work.
    if (absent && plan.leftovers.setAsideFound())
      return std::unexpected(refusal::SetAsideWithoutData{plan.state->dataDir, std::move(plan.leftovers)});
  }
  auto zipPath = findImportZip(fs);
  if (!zipPath) return std::unexpected(std::move(zipPath.error()));
  plan.zipPath = std::move(*zipPath);
  if (plan.dataDirExists()) {
    const hostenv::DataDirState& st = *plan.state;
    // An archive reached through a link into the data directory would go with the old data.
    if (auto r = refuseInside<refusal::ArchiveInsideDataDir>(plan.zipPath, *dataTree, fs))
      return std::unexpected(std::move(*r));
    // The staging and set-aside directories go beside the data directory, never inside it.
    if (auto r = refuseInside<refusal::AppDirInsideDataDir>(st.appDir, *dataTree, fs))
      return std::unexpected(std::move(*r));
  }
  return plan;
}

Planned<RestoreStart> startRestore(const hostenv::DataDirState& state, platform::FileSystem& fs) {
  // One run at a time per data directory, held until the swap is over. The application
  // directory is made here when missing: the restore needs it for the lock and the staging.
  if (auto made = fs.createDirsDurably(state.appDir); !made)
    return std::unexpected(refusal::AppDirNotCreated{state.appDir, made.error()});
  auto lock = lockDataDir(state.appDir);
  if (!lock) {
    if (lock.error().kind() == ErrorKind::Exists) return std::unexpected(refusal::DataDirBusy{state.dataDir});
    return std::unexpected(refusal::LockFailed{state.dataDir, lock.error()});
  }
  const bool absent = state.kind == hostenv::DataDirState::Kind::Absent;
  Leftovers leftovers = findLeftoversOf(state.configured, state.dataDir, absent, fs);
  if (absent && leftovers.setAsideFound()) {
    // Restoring now would take the moved-aside data for "no data" and make no safety backup.
    return std::unexpected(refusal::SetAsideWithoutData{state.dataDir, std::move(leftovers)});
  }
  return RestoreStart{.lock = std::move(*lock), .leftovers = std::move(leftovers)};
}

std::vector<VerifyCandidate> planVerify(platform::ReadOnlyFileSystem& fs) {
  std::vector<std::string> zips;
  collectZips(kWorkRoot, zips, fs);
  std::sort(zips.begin(), zips.end());
  std::vector<VerifyCandidate> out;
  for (std::string& p : zips) {
    VerifyCandidate c;
    c.path = std::move(p);
    if (auto info = fs.statPath(c.path)) c.size = static_cast<int64_t>(info->size);
    out.push_back(std::move(c));
  }
  return out;
}

} // namespace ops
