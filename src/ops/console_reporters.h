// The console's reporters: today's lines through println, and the progress line when standard
// output is a console.
#pragma once

#include <memory>

#include "archive/reporters.h"
#include "ops/restore_transaction.h"

namespace progress {
class Phase;
}

class ConsoleProgress : public ProgressReporter {
public:
  ConsoleProgress();
  ~ConsoleProgress() override;
  void beginPhase(std::string_view name, int64_t totalBytes) override;
  void item(std::string_view name, int64_t bytes) override;
  void advance(int64_t bytes) override;
  void endPhase() override;

private:
  std::unique_ptr<progress::Phase> phase_;
};

class ConsoleRestoreReporter : public RestoreReporter {
public:
  void fileExtracted(const std::string& archiveName, int64_t size) override;
  void interruptBeforeSwap() override;
  void interruptDuringSwap() override;
  void beginPhase(std::string_view name, int64_t totalBytes) override { progress_.beginPhase(name, totalBytes); }
  void item(std::string_view name, int64_t bytes) override { progress_.item(name, bytes); }
  void advance(int64_t bytes) override { progress_.advance(bytes); }
  void endPhase() override { progress_.endPhase(); }

private:
  ConsoleProgress progress_;
};

class ConsoleBackupReporter : public BackupReporter {
public:
  void linksSkipped() override;
  void fileStored(const std::string& archiveName, int64_t bytes) override;
  void archiveClosed(int64_t archiveBytes, int64_t dataBytes) override;
  void beginPhase(std::string_view name, int64_t totalBytes) override { progress_.beginPhase(name, totalBytes); }
  void item(std::string_view name, int64_t bytes) override { progress_.item(name, bytes); }
  void advance(int64_t bytes) override { progress_.advance(bytes); }
  void endPhase() override { progress_.endPhase(); }

private:
  ConsoleProgress progress_;
};
