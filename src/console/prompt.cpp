#include "console/prompt.h"

#include "console/progress.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "text/text.h"

namespace console {

LineReader stdinReader;

bool LineReader::readRaw(std::string& line) {
  line.clear();
  for (;;) {
    if (pos_ == len_) {
      len_ = platform::readStdin(buf_, sizeof buf_);
      pos_ = 0;
      // End of input or a read failure: what was read so far is the last (partial) line.
      if (len_ == 0) return !line.empty();
    }
    for (size_t i = pos_; i < len_; ++i) {
      if (buf_[i] == '\n') {
        line.append(buf_ + pos_, i + 1 - pos_);
        pos_ = i + 1;
        return true;
      }
    }
    line.append(buf_ + pos_, len_ - pos_);
    pos_ = len_;
  }
}

LineResult readLine() {
  std::string raw;
  bool got = stdinReader.readRaw(raw);
  bool endedByNewline = !raw.empty() && raw.back() == '\n';
  std::string t = text::trimSpace(raw);
  if (!got || (!endedByNewline && t.empty())) return {"", false};
  return {t, true};
}

bool confirm(std::string_view question) {
  print(std::string(question) + " (y/N): ");
  LineResult r = readLine();
  if (!r.ok) return false;
  std::string a = text::foldCase(r.text);
  if (a == "y" || a == "yes" || a == "\xE6\x98\xAF") return true;
  (void)hintHalfWidth(r.text); // the answer stays no: only the hint depends on it
  return false;
}

bool hintHalfWidth(std::string_view answer) {
  // U+FF01 to U+FF5E: the full-width forms of the printable ASCII characters.
  for (size_t i = 0; i < answer.size();) {
    uint32_t cp = 0;
    bool valid = true;
    i += text::decodeUtf8(answer, i, &cp, &valid);
    if (valid && cp >= 0xFF01 && cp <= 0xFF5E) {
      println("！输入的是全角字符（如 １、ｙ），本工具只认半角：请切换到半角输入后再试。");
      return true;
    }
  }
  return false;
}

void holdOwnConsoleWindow() {
  if (!platform::ownsConsoleWindow() || platform::consoleClosing()) return;
  print("按回车键关闭窗口…");
  (void)readLine(); // any answer, or none at the end of input, closes the window
}

// Every permanent byte passes the status line, which erases itself first on a console.
void print(std::string_view s) {
  progress::consoleStatus().writePermanent(s);
}

void println(std::string_view s) {
  std::string line(s);
  line.push_back('\n');
  progress::consoleStatus().writePermanent(line);
}

} // namespace console
