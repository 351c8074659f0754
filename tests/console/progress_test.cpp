#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "console/progress.h"

using namespace console;

using progress::displayWidth;
using progress::formatStatus;
using progress::Snapshot;
using progress::StatusLine;

namespace {

constexpr int64_t MiB = 1048576;

// A terminal reduced to what the status line uses: "\r", "\n" and printable text, each
// character as wide as displayWidth says. Gives the lines on screen, trailing spaces removed.
std::vector<std::string> screen(const std::string& out) {
  std::vector<std::vector<std::string>> rows(1);
  size_t col = 0;
  for (size_t i = 0; i < out.size();) {
    char c = out[i];
    if (c == '\r') {
      col = 0;
      ++i;
      continue;
    }
    if (c == '\n') {
      rows.emplace_back();
      col = 0;
      ++i;
      continue;
    }
    size_t len = 1;
    while (i + len < out.size() && (static_cast<unsigned char>(out[i + len]) & 0xC0) == 0x80) ++len;
    std::string ch = out.substr(i, len);
    auto& row = rows.back();
    int w = displayWidth(ch);
    if (row.size() < col + w) row.resize(col + w, " ");
    row[col] = ch;
    for (int k = 1; k < w; ++k) row[col + k] = "";
    col += w;
    i += len;
  }
  std::vector<std::string> lines;
  for (auto& r : rows) {
    std::string s;
    for (auto& ch : r) s += ch;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    lines.push_back(s);
  }
  return lines;
}

struct Harness {
  int64_t now = 0;
  int columns = 80;
  std::string out;
  StatusLine line;
  explicit Harness(bool enabled = true)
      : line(
            enabled, [this] { return now; }, [this](std::string_view b) { out += b; },
            [this] { return columns; }) {}
  // Advances the clock by `ms`, reporting `bytes` every 10 ms of it.
  void work(int64_t ms, int64_t bytes) {
    for (int64_t t = 0; t < ms; t += 10) {
      now += 10;
      line.advance(bytes);
    }
  }
};

} // namespace

TEST(ProgressFormat, ShowsPhaseItemBytesPercentSpeedAndTimeLeft) {
  const struct {
    Snapshot s;
    const char* text;
  } cases[] = {
      {{"正在备份", "data/kuv.db", 512 * MiB, 1024 * MiB, 256 * MiB, 1024 * MiB, 2000},
       "正在备份 data/kuv.db  256.00 MB / 1.00 GB  25%  128.00 MB/s  剩余 0:06"},
      // Less than a second of history: no speed, no time left.
      {{"正在校验", "data/a", 0, 0, 10 * MiB, 40 * MiB, 900}, "正在校验 data/a  10.00 MB / 40.00 MB  25%"},
      // Total unknown: bytes and speed only.
      {{"正在解压", "", 0, 0, 3 * MiB, 0, 3000}, "正在解压  3.00 MB  1.00 MB/s"},
      // Done: 100%, no time left.
      {{"正在复核", "", 0, 0, 5 * MiB, 5 * MiB, 5000}, "正在复核  5.00 MB / 5.00 MB  100%  1.00 MB/s"},
      // Over an hour left.
      {{"正在备份", "", 0, 0, 1 * MiB, 4000 * MiB, 1000},
       "正在备份  1.00 MB / 3.91 GB  0%  1.00 MB/s  剩余 1:06:39"},
      // Control characters in a name never reach the console.
      {{"正在备份", "data/a\nb\rc", 0, 0, 0, 0, 0}, "正在备份 data/a?b?c  0 B"},
      // Files counted, not bytes: of a total once it is known, never a speed.
      {{"正在扫描数据目录", "", 0, 0, 6000, 0, 3000, true}, "正在扫描数据目录  6000 个文件"},
      // ... and the time left at the pace so far, once there is a second of it.
      {{"正在删除旧数据", "", 0, 0, 500, 2000, 3000, true},
       "正在删除旧数据  500 个文件 / 2000  25%  剩余 0:09"},
      {{"正在删除旧数据", "", 0, 0, 5, 2000, 900, true}, "正在删除旧数据  5 个文件 / 2000  0%"},
      // Files counted beside the bytes: each figure with its own share, the percentage the bytes'.
      {{"正在解压", "", 0, 0, 15 * MiB, 35 * MiB, 6000, false, -1, 120, 360},
       "正在解压  15.00 MB / 35.00 MB  42%  120/360 个文件  2.50 MB/s  剩余 0:08"},
      // Where the files' fixed parts take the time, the speed is one of files, and the estimate
      // gives the time left.
      {{"正在解压", "", 0, 0, 15 * MiB, 35 * MiB, 6000, false, 45000, 1200, 20361, true},
       "正在解压  15.00 MB / 35.00 MB  42%  1200/20361 个文件  200 个文件/s  剩余 0:45"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatStatus(c.s, 200), c.text);
}

TEST(ProgressFormat, FitsTheConsoleByShorteningTheItemAtItsFront) {
  const std::string item = "data/附件/二〇二六年/很长很长的文件名-final-v2.db";
  Snapshot s{"正在备份", item, MiB, 2 * MiB, 3 * MiB, 8 * MiB, 2000};
  const std::string tail = "  3.00 MB / 8.00 MB  37%  1.50 MB/s  剩余 0:04";
  for (int columns : {200, 100, 70, 60, 40, 20, 8, 1}) {
    std::string line = formatStatus(s, columns);
    EXPECT_LE(displayWidth(line), columns - 1) << columns << ": " << line;
    if (columns == 200) EXPECT_EQ(line, "正在备份 " + item + tail);
    if (columns == 100 || columns == 70) {
      EXPECT_EQ(line.rfind("正在备份 ...", 0), 0u) << line;
      EXPECT_TRUE(line.ends_with("v2.db" + tail)) << line;
      EXPECT_GE(displayWidth(line), columns - 2) << "the name gets the room there is: " << line;
    }
  }
  // Width unknown: an 80-column console is assumed.
  EXPECT_LE(displayWidth(formatStatus(s, 0)), 79);
  EXPECT_EQ(displayWidth("ab中·é"), 8);
}

TEST(ProgressLine, FirstDrawAfterHalfASecondThenAtMostFourTimesASecond) {
  Harness h;
  h.line.begin("正在备份", 1000 * MiB);
  h.work(490, MiB);
  EXPECT_EQ(h.out, "") << "short work shows no line";
  h.work(2510, MiB); // up to 3 s after the start
  size_t draws = 0;
  for (char c : h.out) draws += c == '\r';
  // At 0.5, 0.75, ... 3.0 s: eleven draws, never two within 250 ms.
  EXPECT_EQ(draws, 11u);
  EXPECT_EQ(screen(h.out).back(), "正在备份  300.00 MB / 1000.00 MB  30%  100.00 MB/s  剩余 0:07");
}

TEST(ProgressLine, ErasedBeforeEveryPermanentLineAndAtTheEnd) {
  Harness h;
  h.line.writePermanent("正在校验备份包：x.zip\n");
  h.line.begin("正在校验", 100 * MiB);
  h.line.item("data/a-rather-long-name.db", 50 * MiB);
  h.work(1000, MiB);
  ASSERT_NE(h.out.find("data/a-rather-long-name.db"), std::string::npos);
  h.line.writePermanent("  √ data/a-rather-long-name.db (50.00 MB)\n");
  h.line.item("data/b", 50 * MiB);
  h.work(1000, MiB);
  h.line.end();
  size_t before = h.out.size();
  h.line.end();
  h.line.writePermanent("√ 校验通过\n");
  EXPECT_EQ(h.out.substr(before), "√ 校验通过\n") << "nothing left to erase";
  EXPECT_EQ(screen(h.out),
            (std::vector<std::string>{"正在校验备份包：x.zip", "  √ data/a-rather-long-name.db (50.00 MB)",
                                      "√ 校验通过", ""}));
}

// Lines listed one by one erase the status line; it must be back at the next step of work once
// 50 ms have passed since its last draw, not only at the next quarter second.
TEST(ProgressLine, ComesBackSoonAfterPermanentLinesErasedIt) {
  Harness h;
  h.line.begin("正在备份", 1000 * MiB);
  h.work(500, MiB); // first drawn at 0.5 s
  h.line.writePermanent("  √ data/a (1.00 MB)\n");
  ASSERT_EQ(screen(h.out).back(), "");
  h.work(30, MiB); // 0.53 s: too soon after the last draw
  EXPECT_EQ(screen(h.out).back(), "");
  h.work(20, MiB); // 0.55 s
  EXPECT_EQ(screen(h.out).back(), "正在备份  55.00 MB / 1000.00 MB  5%");
  // Without permanent lines the usual pace holds: the next draw at 0.8 s.
  const size_t before = h.out.size();
  h.work(240, MiB);
  EXPECT_EQ(h.out.size(), before);
  h.work(10, MiB);
  EXPECT_GT(h.out.size(), before);
}

TEST(ProgressLine, NeverDrawsBehindAPromptStillOnItsLine) {
  Harness h;
  h.line.writePermanent("确认？ (y/N): ");
  h.line.begin("正在备份", MiB);
  h.work(2000, 100);
  h.line.end();
  EXPECT_EQ(h.out, "确认？ (y/N): ");
}

TEST(ProgressLine, DisabledWritesOnlyThePermanentBytes) {
  Harness h(false);
  h.line.writePermanent("a\n");
  h.line.begin("正在备份", MiB);
  h.line.item("data/x", MiB);
  h.work(3000, 1000);
  h.line.writePermanent("b\n");
  h.line.end();
  EXPECT_EQ(h.out, "a\nb\n");
}

namespace {

// A phase run on a clock of its own: each file costs its bytes at one rate plus a fixed part,
// and the estimate is read when the true time passes 10, 50 and 90 % of the whole. The worst
// error of the time left, as a share of the whole phase's time.
struct History {
  const char* name;
  std::vector<int64_t> sizes;
  double millisPerMiB, millisPerFile;
  // The first `changedFiles` files take `changedPace` times their time: a start that is faster
  // (lines gathered before the console slows the work) or slower (a cold cache) than the rest.
  size_t changedFiles = 0;
  double changedPace = 1;
};

double worstError(const History& h, bool withFiles, std::vector<double> marks = {0.1, 0.5, 0.9}) {
  const int64_t mib = 1 << 20;
  int64_t totalBytes = 0;
  for (int64_t s : h.sizes) totalBytes += s;
  auto pace = [&](size_t file) { return file < h.changedFiles ? h.changedPace : 1.0; };
  double whole = 0;
  for (size_t i = 0; i < h.sizes.size(); ++i)
    whole += pace(i) * (static_cast<double>(h.sizes[i]) / mib * h.millisPerMiB + h.millisPerFile);
  progress::Estimate e;
  e.reset(totalBytes, withFiles ? static_cast<int64_t>(h.sizes.size()) : 0);
  double t = 0, worst = 0;
  int64_t bytes = 0, files = 0;
  auto step = [&](double millis, int64_t moreBytes, int64_t moreFiles) {
    t += millis;
    bytes += moreBytes;
    files += moreFiles;
    e.sample(static_cast<int64_t>(t), bytes, files);
    while (!marks.empty() && t >= marks.front() * whole) {
      const int64_t left = e.millisLeft(bytes, files);
      EXPECT_GE(left, 0) << h.name << " at " << marks.front();
      worst = std::max(worst, std::abs(static_cast<double>(left) - (whole - t)) / whole);
      marks.erase(marks.begin());
    }
  };
  for (size_t i = 0; i < h.sizes.size(); ++i) {
    const int64_t size = h.sizes[i];
    for (int64_t done = 0; done < size; done += mib) {
      const int64_t chunk = std::min(mib, size - done);
      step(pace(i) * static_cast<double>(chunk) / mib * h.millisPerMiB, chunk, 0);
    }
    step(pace(i) * h.millisPerFile, 0, 1);
  }
  EXPECT_TRUE(marks.empty()) << h.name;
  return worst;
}

std::vector<int64_t> sizes(std::initializer_list<std::pair<int64_t, int64_t>> runs) {
  std::vector<int64_t> out;
  for (auto [count, size] : runs) out.insert(out.end(), static_cast<size_t>(count), size);
  return out;
}

} // namespace

TEST(ProgressEstimate, LearnsWhatEachFileCostsBesidesItsBytes) {
  const int64_t kib = 1024, mib = kib * kib;
  const History histories[] = {
      {"large database first", sizes({{1, 200 * mib}, {20000, 2 * kib}}), 10, 1},
      {"many small files first", sizes({{20000, 2 * kib}, {1, 200 * mib}}), 10, 1},
      {"uniform", sizes({{5000, 10 * kib}}), 10, 1},
      {"one file alone", sizes({{1, 300 * mib}}), 10, 1},
  };
  for (const History& h : histories) EXPECT_LT(worstError(h, true), 0.10) << h.name;
  // What the files' part saves: bytes alone call the phase nearly done after the database.
  EXPECT_GT(worstError(histories[0], false), 0.5);
}

// A phase whose first fifth of its files went ten times faster than the rest (the console took
// their lines into its buffer), or whose first tenth went three times slower (a cold cache):
// from the middle of the phase on, the time left is that of the recent pace, not of the whole
// history, which would be off by 15 % and 25 % of the phase there. At 10 % the change may not
// have been seen yet.
TEST(ProgressEstimate, LearnsFromTheRecentPaceNotTheWholePhase) {
  const int64_t kib = 1024;
  const History histories[] = {
      {"faster start", sizes({{20000, 2 * kib}}), 10, 1, 4000, 0.1},
      {"slower start", sizes({{20000, 2 * kib}}), 10, 1, 2000, 3},
  };
  for (const History& h : histories) EXPECT_LT(worstError(h, true, {0.5, 0.9}), 0.06) << h.name;
}

TEST(ProgressEstimate, ShareOfWorkDoneWeighsFilesByWhatTheyCost) {
  progress::Estimate e;
  e.reset(100, 10);
  // Nothing learnt yet: bytes and files count alike.
  EXPECT_DOUBLE_EQ(e.fraction(50, 0), 0.25);
  EXPECT_EQ(e.millisLeft(50, 0), -1);
  // 100 ms for all the bytes without a file done, then 900 ms for the ten files without bytes.
  e.sample(100, 100, 0);
  for (int i = 1; i <= 10; ++i) e.sample(100 + 90 * i, 100, i);
  EXPECT_NEAR(e.fraction(100, 0), 0.1, 0.01);
  EXPECT_NEAR(e.fraction(100, 5), 0.55, 0.01);
  EXPECT_EQ(e.millisLeft(100, 10), 0);
}

// An extraction whose workers have reported every byte while its files are still being listed
// in order: the line goes on with the files, and does not lose its time left.
TEST(ProgressLine, FilesStillListedAfterTheLastByteAreWorkLeft) {
  Harness h;
  h.line.begin("正在解压", 100 * MiB, false, 1000);
  h.line.item("data/0", MiB);
  h.work(200, MiB / 2); // 10 MB in 0.2 s, no file done yet
  for (int i = 1; i <= 100; ++i) {
    h.line.item("data/" + std::to_string(i), MiB / 20);
    h.work(10, MiB / 20); // one file and its 50 KB every 10 ms
  }
  h.line.advance(100 * MiB - (10 + 5) * MiB); // the other workers are done with every byte
  for (int i = 101; i < 500; ++i) {
    h.now += 10;
    h.line.item("data/" + std::to_string(i), MiB / 20);
  }
  // Last drawn at data/480, 4.99 s in, each file left taking 10 ms: 5.2 s to go. The bytes' own
  // share beside the files' count (80 bytes short of all of them), the speed in files, which is
  // what takes the time, and no room left for the name in 80 columns.
  const std::string shown = screen(h.out).back();
  EXPECT_EQ(shown, "正在解压  100.00 MB / 100.00 MB  99%  480/1000 个文件  98 个文件/s  剩余 0:06");
}

// The speed and the time left on the line follow the recent pace: a removal of old data whose
// first files went fast, and a byte phase that slowed down.
TEST(ProgressLine, ShowsTheRecentPaceAndTheTimeLeftAtIt) {
  {
    Harness h;
    h.line.begin("正在删除旧数据", 1000, true);
    for (int i = 0; i < 100; ++i) {
      h.now += 1;
      h.line.advance(1); // 100 files in 0.1 s
    }
    for (int i = 0; i < 500; ++i) {
      h.now += 20;
      h.line.advance(1); // then one every 20 ms
    }
    // Last drawn at 588 files: 412 left at 20 ms, 8.2 s (the pace since the start: 7.2 s).
    EXPECT_EQ(screen(h.out).back(), "正在删除旧数据  588 个文件 / 1000  58%  剩余 0:09");
  }
  {
    Harness h;
    h.line.begin("正在备份", 1000 * MiB);
    h.work(2000, MiB);       // 100 MB/s for 2 s
    h.work(20000, MiB / 10); // then 10 MB/s for 20 s
    // 600 MB left at 10 MB/s: 60 s; the average since the start (18 MB/s) would say 33 s.
    const std::string shown = screen(h.out).back();
    ASSERT_TRUE(shown.starts_with("正在备份  400.00 MB / 1000.00 MB  39%  10.")) << shown;
    const size_t left = shown.find("剩余 ");
    ASSERT_NE(left, std::string::npos) << shown;
    const int seconds = std::stoi(shown.substr(left + 7)) * 60 + std::stoi(shown.substr(left + 9));
    EXPECT_GE(seconds, 55) << shown;
    EXPECT_LE(seconds, 63) << shown;
  }
}
