#include "console/progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/console.h"
#include "text/size_text.h"
#include "text/text.h"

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

// A walk: how many files so far (of how many, when known); no speed, no time left.
std::string filesTail(const Snapshot& s) {
  std::string tail = "  " + std::to_string(s.done) + " 个文件";
  if (s.total > 0)
    tail += " / " + std::to_string(s.total) + "  " + std::to_string(percent(s.done, s.total)) + "%";
  return tail;
}

std::string bytesTail(const Snapshot& s) {
  // One percentage, the whole phase's: an item's own "100%" beside it reads like "done".
  std::string tail = "  " + humanSize(s.done);
  if (s.total > 0) {
    tail += " / " + humanSize(s.total) + "  " + std::to_string(percent(s.done, s.total)) + "%";
  }
  // Speed and time left only once there is a second of history to base them on.
  if (s.elapsedMillis >= 1000 && s.done > 0) {
    double perSecond = static_cast<double>(s.done) * 1000.0 / static_cast<double>(s.elapsedMillis);
    tail += "  " + humanSize(static_cast<int64_t>(perSecond)) + "/s";
    if (s.total > s.done) {
      auto left = static_cast<int64_t>(static_cast<double>(s.total - s.done) / perSecond + 0.999);
      tail += "  剩余 " + clockText(left);
    }
  }
  return tail;
}

} // namespace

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

void StatusLine::begin(std::string_view phase, int64_t totalBytes, bool countsFiles) {
  if (!enabled_) return;
  erase();
  active_ = true;
  phase_ = phase;
  item_.clear();
  itemDone_ = itemTotal_ = done_ = 0;
  total_ = totalBytes;
  countsFiles_ = countsFiles;
  startedAt_ = clock_();
  nextDrawAt_ = startedAt_ + kFirstDrawMillis;
}

void StatusLine::item(std::string_view name, int64_t itemBytes) {
  if (!active_) return;
  item_ = name;
  itemDone_ = 0;
  itemTotal_ = itemBytes;
}

void StatusLine::advance(int64_t bytes) {
  if (!active_) return;
  done_ += bytes;
  itemDone_ += bytes;
  int64_t now = clock_();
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
  std::string line = formatStatus(s, columns_());
  int width = displayWidth(line);
  int before = drawnWidth_.load();
  // Spaces cover what a longer previous line left behind.
  std::string out = "\r" + line + std::string(static_cast<size_t>(std::max(0, before - width)), ' ');
  sink_(out);
  drawnWidth_.store(std::max(width, before));
  // The console sink gathers lines into batches: a redraw goes out at once, with the lines
  // printed before it, so the line shows what is being done now.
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
                         platform::consoleColumns, platform::flushStdout);
  return line;
}

} // namespace progress
