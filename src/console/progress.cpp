#include "console/progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "platform/console.h"
#include "text/size_text.h"
#include "text/text.h"

namespace console {

namespace progress {
namespace {

constexpr int kUnknownColumns = 80;
constexpr std::string_view kShortened = "...";

// Code points with their display widths; control characters and invalid bytes become "?" so
// an odd file name can never move the cursor off the status line.
struct Glyph {
  uint32_t cp;
  int width;
};

std::vector<Glyph> glyphs(std::string_view s) {
  std::vector<Glyph> out;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    bool valid = true;
    i += text::decodeUtf8(s, i, &cp, &valid);
    if (!valid || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) cp = '?';
    out.push_back({cp, cp < 0x80 ? 1 : 2});
  }
  return out;
}

std::string join(const std::vector<Glyph>& g, size_t from) {
  std::string out;
  for (size_t i = from; i < g.size(); ++i) text::appendUtf8(out, g[i].cp);
  return out;
}

// The item's last characters that fit in `budget` columns, behind "..." when shortened;
// empty when not even one character fits.
std::string fitItem(std::string_view item, int budget) {
  std::vector<Glyph> g = glyphs(item);
  int width = 0;
  for (const Glyph& x : g) width += x.width;
  if (width <= budget) return join(g, 0);
  int room = budget - static_cast<int>(kShortened.size());
  size_t from = g.size();
  while (from > 0 && g[from - 1].width <= room) room -= g[--from].width;
  if (from == g.size()) return {};
  return std::string(kShortened) + join(g, from);
}

// The text's first characters that fit in `budget` columns.
std::string cut(std::string_view s, int budget) {
  std::string out;
  for (const Glyph& x : glyphs(s)) {
    if (x.width > budget) break;
    budget -= x.width;
    text::appendUtf8(out, x.cp);
  }
  return out;
}

int percent(int64_t done, int64_t total) {
  if (total <= 0 || done <= 0) return 0;
  if (done >= total) return 100;
  return static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(total));
}

std::string clockText(int64_t seconds) {
  char buf[32];
  if (seconds >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return buf;
}

int64_t steadyMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string timeLeftText(int64_t millis) {
  return "  剩余 " + clockText((millis + 999) / 1000);
}

// Files counted (a walk, the removal of old data): how many so far, of how many when known, and
// once there is a second of history the time left, at the recent pace where known.
std::string filesTail(const Snapshot& s) {
  std::string tail = "  " + std::to_string(s.done) + " 个文件";
  if (s.total > 0) {
    tail += " / " + std::to_string(s.total) + "  " + std::to_string(percent(s.done, s.total)) + "%";
    if (s.elapsedMillis >= 1000 && s.done > 0 && s.done < s.total)
      tail += timeLeftText(s.millisLeft >= 0 ? s.millisLeft
                                             : static_cast<int64_t>(static_cast<double>(s.elapsedMillis) *
                                                                    static_cast<double>(s.total - s.done) /
                                                                    static_cast<double>(s.done)));
  }
  return tail;
}

std::string bytesTail(const Snapshot& s) {
  // One percentage, the whole phase's bytes: an item's own "100%" beside it reads like "done".
  // The files, where counted, go beside it with their own figures: a phase of many small files
  // is far from done when its bytes are.
  std::string tail = "  " + text::humanSize(s.done);
  if (s.total > 0)
    tail += " / " + text::humanSize(s.total) + "  " + std::to_string(percent(s.done, s.total)) + "%";
  if (s.totalFiles > 0)
    tail += "  " + std::to_string(s.filesDone) + "/" + std::to_string(s.totalFiles) + " 个文件";
  // Speed and time left only once there is a second of history to base them on.
  if (s.elapsedMillis < 1000) return tail;
  const double seconds = static_cast<double>(s.elapsedMillis) / 1000.0;
  // The speed of what takes the time: in bytes while they do, in files where the files' fixed
  // parts do (bytes a second would fall to a tenth over thousands of small files).
  if (s.filesPace && s.filesDone > 0) {
    const double perSecond =
        s.filesPerSecond >= 0 ? s.filesPerSecond : static_cast<double>(s.filesDone) / seconds;
    char buf[32];
    std::snprintf(buf, sizeof buf, perSecond < 10 ? "%.1f" : "%.0f", perSecond);
    tail += std::string("  ") + buf + " 个文件/s";
  } else if (s.done > 0) {
    const double perSecond = s.bytesPerSecond >= 0 ? s.bytesPerSecond : static_cast<double>(s.done) / seconds;
    tail += "  " + text::humanSize(static_cast<int64_t>(perSecond)) + "/s";
  }
  if (s.millisLeft > 0) {
    tail += timeLeftText(s.millisLeft);
  } else if (s.millisLeft < 0 && s.total > s.done && s.done > 0) {
    tail += timeLeftText(static_cast<int64_t>(static_cast<double>(s.total - s.done) * seconds * 1000.0 /
                                              static_cast<double>(s.done)));
  }
  return tail;
}

double share(int64_t part, int64_t whole) {
  if (whole <= 0) return 1.0;
  return std::clamp(static_cast<double>(part) / static_cast<double>(whole), 0.0, 1.0);
}

} // namespace

void Estimate::reset(int64_t totalBytes, int64_t totalFiles) {
  *this = Estimate{};
  totalBytes_ = totalBytes;
  totalFiles_ = totalFiles;
}

void Estimate::sample(int64_t millis, int64_t bytes, int64_t files) {
  // Time in which nothing was done belongs to the step that ends with work done: dropped, a
  // stall would make the rest look faster than it is.
  if (bytes == lastBytes_ && files == lastFiles_) return;
  const auto t = static_cast<double>(millis - lastMillis_);
  // A clock that ticks in whole milliseconds says nothing of a step shorter than a few of them.
  if (t < kStepMillis) return;
  const double u =
      totalBytes_ > 0 ? static_cast<double>(bytes - lastBytes_) / static_cast<double>(totalBytes_) : 0;
  const double v =
      totalFiles_ > 0 ? static_cast<double>(files - lastFiles_) / static_cast<double>(totalFiles_) : 0;
  uu_ += u * u;
  vv_ += v * v;
  uv_ += u * v;
  tu_ += t * u;
  tv_ += t * v;
  // The recent steps: what came before weighs less by the time this step took.
  const double older = std::exp(-t / kMemoryMillis);
  for (double* sum : {&recentMillis_, &recentU_, &recentV_, &recentBytes_, &recentFiles_}) *sum *= older;
  recentMillis_ += t;
  recentU_ += u;
  recentV_ += v;
  recentBytes_ += static_cast<double>(bytes - lastBytes_);
  recentFiles_ += static_cast<double>(files - lastFiles_);
  lastMillis_ = millis;
  lastBytes_ = bytes;
  lastFiles_ = files;
}

Estimate::Rates Estimate::costs() const {
  Rates r;
  if (totalFiles_ <= 0) {
    // Bytes alone: the rate of the whole phase so far.
    const double done = share(lastBytes_, totalBytes_);
    if (lastBytes_ <= 0 || done <= 0) return r;
    r.bytesMillis = static_cast<double>(lastMillis_) / done;
    r.known = true;
    return r;
  }
  if (uu_ + vv_ <= 0) return r;
  const double bytesShare = share(lastBytes_, totalBytes_), filesShare = share(lastFiles_, totalFiles_);
  const double det = uu_ * vv_ - uv_ * uv_;
  if (vv_ <= 0 || uu_ <= 0 || det <= 0.01 * uu_ * vv_) {
    // The steps cannot tell the two apart. With no file done yet (one large file so far), the
    // bytes' rate is all there is. With files and bytes done in step (small files alike), the
    // files' count: a large file still ahead then costs little more than any other, which is
    // nearer the truth than its bytes at the rate of small files.
    if (vv_ > 0 && filesShare > 0) {
      r.filesMillis = static_cast<double>(lastMillis_) / filesShare;
    } else if (bytesShare > 0) {
      r.bytesMillis = static_cast<double>(lastMillis_) / bytesShare;
    }
    r.known = r.bytesMillis + r.filesMillis > 0;
    return r;
  }
  r.bytesMillis = (tu_ * vv_ - tv_ * uv_) / det;
  r.filesMillis = (tv_ * uu_ - tu_ * uv_) / det;
  // A negative cost is noise: the other one alone then explains the time.
  if (r.bytesMillis < 0) {
    r.bytesMillis = 0;
    r.filesMillis = std::max(0.0, tv_ / vv_);
  } else if (r.filesMillis < 0) {
    r.filesMillis = 0;
    r.bytesMillis = std::max(0.0, tu_ / uu_);
  }
  r.known = r.bytesMillis + r.filesMillis > 0;
  return r;
}

Estimate::Rates Estimate::rates() const {
  Rates r = costs();
  if (!r.known) return r;
  // The time a unit of work takes in the recent steps against the whole phase so far: how much
  // faster or slower it goes now. Against the costs alone, their misfit at the start (a few
  // steps that the least squares weigh little) would count as a change of pace.
  const double recentWork = r.bytesMillis * recentU_ + r.filesMillis * recentV_;
  const double allWork =
      r.bytesMillis * share(lastBytes_, totalBytes_) + r.filesMillis * share(lastFiles_, totalFiles_);
  if (recentWork <= 0 || allWork <= 0 || recentMillis_ <= 0 || lastMillis_ <= 0) return r;
  const double pace = (recentMillis_ / recentWork) / (static_cast<double>(lastMillis_) / allWork);
  r.bytesMillis *= pace;
  r.filesMillis *= pace;
  return r;
}

double Estimate::bytesPerSecond() const {
  if (lastMillis_ < 1000 || recentMillis_ <= 0) return -1;
  return recentBytes_ * 1000.0 / recentMillis_;
}

double Estimate::filesPerSecond() const {
  if (lastMillis_ < 1000 || recentMillis_ <= 0) return -1;
  return recentFiles_ * 1000.0 / recentMillis_;
}

double Estimate::fraction(int64_t bytes, int64_t files) const {
  const double b = share(bytes, totalBytes_);
  if (totalFiles_ <= 0) return b;
  const double f = share(files, totalFiles_);
  const Rates r = rates();
  if (!r.known) return (b + f) / 2;
  return (r.bytesMillis * b + r.filesMillis * f) / (r.bytesMillis + r.filesMillis);
}

int64_t Estimate::millisLeft(int64_t bytes, int64_t files) const {
  const Rates r = rates();
  if (!r.known) return -1;
  const double left = r.bytesMillis * (1 - share(bytes, totalBytes_)) +
                      (totalFiles_ > 0 ? r.filesMillis * (1 - share(files, totalFiles_)) : 0.0);
  return static_cast<int64_t>(std::max(0.0, left));
}

int displayWidth(std::string_view utf8) {
  int w = 0;
  for (const Glyph& g : glyphs(utf8)) w += g.width;
  return w;
}

std::string formatStatus(const Snapshot& s, int columns) {
  if (columns <= 0) columns = kUnknownColumns;
  const int budget = columns - 1;

  const std::string tail = s.countsFiles ? filesTail(s) : bytesTail(s);

  std::string head(s.phase);
  std::string item;
  if (!s.item.empty()) {
    item = fitItem(s.item, budget - displayWidth(head) - 1 - displayWidth(tail));
    if (!item.empty()) item.insert(0, " ");
  }
  std::string line = head + item + tail;
  // A console too narrow for even the numbers: the front of the line, cut at a character.
  if (displayWidth(line) > budget) line = cut(line, budget);
  return line;
}

StatusLine::StatusLine(bool enabled, Clock clock, Sink sink, Columns columns, Flush flush)
    : enabled_(enabled), clock_(std::move(clock)), sink_(std::move(sink)), columns_(std::move(columns)),
      flush_(std::move(flush)) {}

void StatusLine::begin(std::string_view phase, int64_t totalBytes, bool countsFiles, int64_t totalFiles) {
  if (!enabled_) return;
  erase();
  active_ = true;
  phase_ = phase;
  item_.clear();
  itemDone_ = itemTotal_ = done_ = 0;
  total_ = totalBytes;
  countsFiles_ = countsFiles;
  itemsBegun_ = 0;
  totalFiles_ = countsFiles ? 0 : totalFiles;
  // A phase that counts files learns their pace alone.
  estimate_.reset(countsFiles ? 0 : totalBytes, countsFiles ? totalBytes : totalFiles);
  startedAt_ = clock_();
  nextDrawAt_ = startedAt_ + kFirstDrawMillis;
}

void StatusLine::item(std::string_view name, int64_t itemBytes) {
  if (!active_) return;
  item_ = name;
  ++itemsBegun_;
  itemDone_ = 0;
  itemTotal_ = itemBytes;
  // A file begun is one done before it: where the bytes were all reported ahead (files extracted
  // on other threads, listed here in order), the line still moves on with the files.
  advance(0);
}

void StatusLine::advance(int64_t bytes) {
  if (!active_) return;
  done_ += bytes;
  itemDone_ += bytes;
  int64_t now = clock_();
  if (countsFiles_) {
    estimate_.sample(now - startedAt_, 0, done_);
  } else {
    estimate_.sample(now - startedAt_, done_, filesDone());
  }
  // A line that permanent lines have erased comes back soon, not a whole redraw interval later:
  // while files are listed one by one it would otherwise be off the screen most of the time.
  if (now >= nextDrawAt_ || (erasedByLines_.load() && now >= drawnAt_ + kRedrawAfterLinesMillis)) draw(now);
}

void StatusLine::end() {
  if (!active_) return;
  active_ = false;
  erase();
}

void StatusLine::draw(int64_t now) {
  nextDrawAt_ = now + kRedrawMillis;
  drawnAt_ = now;
  erasedByLines_.store(false);
  // Behind a prompt that is still waiting on its line, "\r" would overwrite the prompt.
  if (!atLineStart_.load()) return;
  Snapshot s{phase_, item_, itemDone_, itemTotal_, done_, total_, now - startedAt_, countsFiles_};
  if (countsFiles_) {
    s.millisLeft = estimate_.millisLeft(0, done_);
  } else {
    s.millisLeft = estimate_.millisLeft(done_, filesDone());
    s.filesDone = filesDone();
    s.totalFiles = totalFiles_;
    const Estimate::Rates r = estimate_.rates();
    s.filesPace = totalFiles_ > 0 && r.known && r.filesMillis > r.bytesMillis;
    s.bytesPerSecond = estimate_.bytesPerSecond();
    s.filesPerSecond = estimate_.filesPerSecond();
  }
  std::string line = formatStatus(s, columns_());
  int width = displayWidth(line);
  int before = drawnWidth_.load();
  // Spaces cover what a longer previous line left behind.
  std::string out = "\r" + line + std::string(static_cast<size_t>(std::max(0, before - width)), ' ');
  sink_(out);
  drawnWidth_.store(std::max(width, before));
  // The console sink gathers lines into batches: a redraw is sent on at once, with the lines
  // printed before it, so the line shows what is being done now; the work does not wait for the
  // console to draw it (under Wine a write takes milliseconds, and lines come every 50 ms).
  if (flush_) flush_();
}

void StatusLine::erase() {
  int width = drawnWidth_.exchange(0);
  if (width > 0) sink_("\r" + std::string(static_cast<size_t>(width), ' ') + "\r");
}

void StatusLine::writePermanent(std::string_view bytes) {
  if (enabled_ && drawnWidth_.load() > 0) {
    erase();
    erasedByLines_.store(true);
  }
  sink_(bytes);
  if (!bytes.empty()) atLineStart_.store(bytes.back() == '\n');
}

StatusLine& consoleStatus() {
  static StatusLine line(platform::stdoutIsConsole(), steadyMillis, platform::writeStdout,
                         platform::consoleColumns, platform::flushStdoutSoon);
  return line;
}

} // namespace progress

} // namespace console
