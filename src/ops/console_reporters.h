// The console's reporters: each event the layers below report becomes its line through println,
// and the phases become the progress line when standard output is a console.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "archive/reporters.h"
#include "console/progress.h"
#include "ops/restore_transaction.h"

namespace ops {

// The progress line on the console, for any reporter: Base is RestoreReporter or BackupReporter.
// A phase is a progress::Phase, which draws nothing unless standard output is a console.
template <class Base> class WithConsoleProgress : public Base {
public:
  void beginPhase(std::string_view name, int64_t total, archive::PhaseUnit unit = archive::PhaseUnit::Bytes,
                  int64_t files = 0) override {
    phase_.reset(); // one phase at a time: the old line goes before the new one begins
    if (files == 0 && unit == archive::PhaseUnit::Bytes) files = filesOfBytePhases_;
    phase_ =
        std::make_unique<console::progress::Phase>(name, total, unit == archive::PhaseUnit::Files, files);
  }
  // The files that the byte phases to come hold, for a caller that knows them when the layer
  // below does not say.
  void setFilesOfBytePhases(int64_t files) { filesOfBytePhases_ = files; }
  void item(std::string_view name, int64_t bytes) override {
    if (phase_) phase_->item(name, bytes);
  }
  void advance(int64_t bytes) override {
    if (phase_) phase_->advance(bytes);
  }
  void endPhase() override { phase_.reset(); }

private:
  std::unique_ptr<console::progress::Phase> phase_;
  int64_t filesOfBytePhases_ = 0;
};

// Progress alone, for the verification of the verify command and of the restore.
using ConsoleProgressReporter = WithConsoleProgress<archive::ProgressReporter>;

// The read-back of a safety backup is a verification like any other, but the person waiting
// should see that it is the copy of their current data being checked, not the archive to restore.
class ConsoleReadBackReporter : public ConsoleProgressReporter {
public:
  void beginPhase(std::string_view /*name*/, int64_t total,
                  archive::PhaseUnit unit = archive::PhaseUnit::Bytes, int64_t files = 0) override {
    ConsoleProgressReporter::beginPhase("正在回读自动备份", total, unit, files);
  }
};

class ConsoleRestoreReporter : public WithConsoleProgress<RestoreReporter> {
public:
  void fileExtracted(const std::string& archiveName, int64_t size) override;
  void interruptBeforeSwap() override;
  void interruptDuringSwap() override;
  void interruptDuringRemoval(const std::string& removingDir) override;
  void logFolderKept() override;
};

class ConsoleBackupReporter : public WithConsoleProgress<archive::BackupReporter> {
public:
  void linksSkipped() override;
  void specialFilesSkipped() override;
  void fileStored(const std::string& archiveName, int64_t bytes) override;
  void fileChangedWhileRead(const std::string& relPath) override;
  void archiveClosed(int64_t archiveBytes, int64_t dataBytes) override;

private:
  std::vector<std::string> changedWhileRead_;
  bool linksSaid_ = false;
  bool specialSaid_ = false;
};

} // namespace ops
