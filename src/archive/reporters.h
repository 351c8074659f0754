// What the layers below the commands tell the person at the console, as events instead of
// printed lines (restic's restorer reports the same way): the backup writer and the restore
// transaction print nothing themselves, tests record the events, and the console
// implementations (ops/console_reporters.h) turn them into the lines and the live progress line
// the user reads, so the wording lives above the layers that do the work.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace archive {

// What a phase counts: bytes, or files (a walk of the data directory, where no size is known yet).
enum class PhaseUnit { Bytes, Files };

// Long work in phases ("正在解压", "正在复核"): one at a time, on the thread that runs the
// command. A phase of bytes may say how many files hold them (0: not known), so that the time
// left counts what each file costs besides its bytes. The defaults do nothing.
class ProgressReporter {
public:
  virtual ~ProgressReporter() = default;
  virtual void beginPhase(std::string_view /*name*/, int64_t /*total*/, PhaseUnit /*unit*/ = PhaseUnit::Bytes,
                          int64_t /*files*/ = 0) {}
  virtual void item(std::string_view /*name*/, int64_t /*bytes*/) {}
  virtual void advance(int64_t /*bytes*/) {}
  virtual void endPhase() {}
};

// The phase of a reporter for the span of a scope.
class PhaseScope {
public:
  PhaseScope(ProgressReporter& r, std::string_view name, int64_t total, PhaseUnit unit = PhaseUnit::Bytes,
             int64_t files = 0)
      : r_(r) {
    r_.beginPhase(name, total, unit, files);
  }
  ~PhaseScope() { r_.endPhase(); }
  PhaseScope(const PhaseScope&) = delete;
  PhaseScope& operator=(const PhaseScope&) = delete;

private:
  ProgressReporter& r_;
};

class BackupReporter : public ProgressReporter {
public:
  // The data directory held links, which are not stored (once per scan).
  virtual void linksSkipped() {}
  // The data directory held sockets, FIFOs or devices, which are not stored (once per scan).
  virtual void specialFilesSkipped() {}
  // A file changed while it was read (its size or modification time differed afterwards): the
  // archive holds what was read, which may be inconsistent.
  virtual void fileChangedWhileRead(const std::string& /*relPath*/) {}
  // A file is stored in the archive under its archive name, with the bytes read.
  virtual void fileStored(const std::string& /*archiveName*/, int64_t /*bytes*/) {}
  // The archive is complete: its own size and the bytes of data it holds.
  virtual void archiveClosed(int64_t /*archiveBytes*/, int64_t /*dataBytes*/) {}
};

} // namespace archive
