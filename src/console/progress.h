// The transient status line of long work (backup, verification, extraction): one line, redrawn
// in place a few times a second and erased before the next permanent line, shown only when
// standard output is a console. A pipe or a file never receives one byte of it.
//
// Lower layers report through a Phase, on the thread that runs the command:
//
//   progress::Phase phase("正在备份", totalBytes, false, totalFiles); // nothing drawn for 0.5 s
//   phase.item("data/kuv.db", fileBytes);             // the current item: the one before is done
//   phase.advance(n);                                 // after each chunk read or written
//   // the destructor erases the line
//
// Phases do not nest: one runs at a time (a new one replaces the current). Everything printed
// through print / println erases the line first, so the permanent output stays exactly what it
// is without a console. With no console every call returns at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace console {

namespace progress {

// How much of a phase is done and how long the rest takes, when each file costs a fixed part
// (opening, creating, its lines on the console) besides its bytes. What each costs against the
// other is learnt from the whole phase: by least squares over the steps of work, the time of
// each step as the bytes' share of all bytes times one rate plus the files' share of all files
// times the other. Bytes alone would make a phase that begins with a large database look nearly
// done while thousands of small files are still ahead. How fast the work goes is learnt from
// the recent steps alone (each counts 1/e as much after kMemoryMillis): the whole history would
// hold on to a start that was faster or slower than the rest (lines gathered before the console
// slows the work, a cache that fills), and the time left would run low, or high, for most of
// the phase.
class Estimate {
public:
  // A phase of totalBytes in totalFiles files; totalFiles 0: not known, bytes alone count;
  // totalBytes 0: files alone count (the removal of old data).
  void reset(int64_t totalBytes, int64_t totalFiles);
  // The work done after `millis` of the phase, cumulative.
  void sample(int64_t millis, int64_t bytes, int64_t files);
  // The share of the phase's work done, 0 to 1.
  double fraction(int64_t bytes, int64_t files) const;
  // Milliseconds left at that point; -1 while nothing has been learnt.
  int64_t millisLeft(int64_t bytes, int64_t files) const;
  // Bytes and files a second over the recent steps; -1 while there is not a second of them.
  double bytesPerSecond() const;
  double filesPerSecond() const;

  // The time the phase's bytes and its files' fixed parts take in all, as learnt so far.
  struct Rates {
    double bytesMillis = 0, filesMillis = 0;
    bool known = false;
  };
  Rates rates() const;

  static constexpr double kMemoryMillis = 3000;

private:
  // The two rates as the whole phase so far shows them, before the recent pace scales them.
  Rates costs() const;

  static constexpr int64_t kStepMillis = 20; // steps shorter than this are joined to the next

  int64_t totalBytes_ = 0, totalFiles_ = 0;
  int64_t lastMillis_ = 0, lastBytes_ = 0, lastFiles_ = 0;
  // Sums of the least squares: u the step's share of the bytes, v of the files, t its time.
  double uu_ = 0, vv_ = 0, uv_ = 0, tu_ = 0, tv_ = 0;
  // The recent steps, older ones weighing less: their time, their shares of the bytes and of the
  // files, their bytes and files.
  double recentMillis_ = 0, recentU_ = 0, recentV_ = 0, recentBytes_ = 0, recentFiles_ = 0;
};

// What the line shows at one moment.
struct Snapshot {
  std::string_view phase;    // what is being done, e.g. "正在校验"
  std::string_view item;     // the current item (an archive name), may be empty
  int64_t itemDone = 0;      // bytes of the current item done, of itemTotal
  int64_t itemTotal = 0;     // 0: the item's size is not known, no item percentage
  int64_t done = 0;          // bytes of the whole phase done, of total
  int64_t total = 0;         // 0: not known, no percentage and no time left
  int64_t elapsedMillis = 0; // since the phase began
  bool countsFiles = false;  // done and total are files, not bytes
  // The time left, from an Estimate; < 0: not known yet (then the rate so far gives it).
  int64_t millisLeft = -1;
  // Of a byte phase whose files are counted too: files done of totalFiles (0: not counted), and
  // whether the files' fixed parts take most of its time, so that its speed is one in files.
  int64_t filesDone = 0;
  int64_t totalFiles = 0;
  bool filesPace = false;
  // The recent pace, shown as the speed; < 0: not known (then the pace since the phase began).
  double bytesPerSecond = -1;
  double filesPerSecond = -1;
};

// The status text for a snapshot, at most `columns` - 1 display columns wide (the last column
// would make some consoles wrap), a long item name shortened at its front.
std::string formatStatus(const Snapshot& s, int columns);
// Display columns of UTF-8 text, never below what a console shows: every character outside
// ASCII counts two (CJK is two wide, and consoles set to a Chinese font draw even "·" or "é"
// two wide), every ASCII one.
int displayWidth(std::string_view utf8);

// The line's state machine, with its clock, output and console width handed in so tests can
// drive it. The process has one, made by consoleStatus().
class StatusLine {
public:
  using Clock = std::function<int64_t()>;             // monotonic milliseconds
  using Sink = std::function<void(std::string_view)>; // writes bytes to standard output
  using Columns = std::function<int()>;               // console width; <= 0 when unknown
  using Flush = std::function<void()>;                // sends what the sink holds to the screen

  static constexpr int64_t kFirstDrawMillis = 500; // work shorter than this never shows a line
  static constexpr int64_t kRedrawMillis = 250;    // at most four redraws a second
  // Once permanent lines have erased it, the line is drawn again at the next step of work at
  // least this long after its last draw: it stays on screen while lines stream past, and the
  // console is written to at most twenty times a second for it.
  static constexpr int64_t kRedrawAfterLinesMillis = 50;

  StatusLine(bool enabled, Clock clock, Sink sink, Columns columns, Flush flush = {});

  // Phase calls: from the thread that runs the command only.
  // totalFiles: the files a byte phase holds, 0 when not known.
  void begin(std::string_view phase, int64_t total, bool countsFiles = false, int64_t totalFiles = 0);
  void item(std::string_view name, int64_t itemBytes);
  void advance(int64_t bytes);
  void end();

  // Writes permanent output, erasing a drawn line first. Safe from a second thread (the
  // interrupt watcher's notice): the worst a race can leave is part of a status line on screen.
  void writePermanent(std::string_view bytes);

private:
  void draw(int64_t now);
  void erase();
  // Every item begun is done once the next begins; the current one once all its bytes are.
  int64_t filesDone() const {
    return itemsBegun_ == 0 ? 0 : itemsBegun_ - 1 + (itemTotal_ > 0 && itemDone_ >= itemTotal_ ? 1 : 0);
  }

  const bool enabled_;
  Clock clock_;
  Sink sink_;
  Columns columns_;
  Flush flush_;
  bool active_ = false;
  std::string phase_, item_;
  int64_t itemDone_ = 0, itemTotal_ = 0, done_ = 0, total_ = 0;
  int64_t itemsBegun_ = 0; // items of the phase so far: all but the current one are done
  int64_t totalFiles_ = 0; // of a byte phase: its files, 0 when not known
  Estimate estimate_;
  int64_t startedAt_ = 0, nextDrawAt_ = 0, drawnAt_ = 0;
  bool countsFiles_ = false;
  // Shared with writePermanent on another thread.
  std::atomic<int> drawnWidth_{0};         // columns covered by the drawn line; 0: nothing drawn
  std::atomic<bool> atLineStart_{true};    // a prompt without a line break must not be overwritten
  std::atomic<bool> erasedByLines_{false}; // permanent output erased the drawn line
};

// The process's status line: enabled when standard output is a console.
StatusLine& consoleStatus();

// One phase of long work on the console's status line; ends (and erases the line) on every
// way out.
class Phase {
public:
  Phase(std::string_view name, int64_t total, bool countsFiles = false, int64_t totalFiles = 0) {
    consoleStatus().begin(name, total, countsFiles, totalFiles);
  }
  ~Phase() { consoleStatus().end(); }
  Phase(const Phase&) = delete;
  Phase& operator=(const Phase&) = delete;

  void item(std::string_view name, int64_t itemBytes = 0) { consoleStatus().item(name, itemBytes); }
  void advance(int64_t bytes) { consoleStatus().advance(bytes); }
};

} // namespace progress

} // namespace console
