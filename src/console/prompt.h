// Console input and output. All input goes through the one stdinReader so lines typed ahead
// stay buffered for the prompts that follow.
#pragma once

#include <string>
#include <string_view>

namespace console {

// Buffered reader over standard input (4096-byte buffer; longer lines are still returned whole).
class LineReader {
public:
  // Reads up to and including the next line feed. Returns false when nothing was read
  // before the end of input (or a read failure, treated the same).
  bool readRaw(std::string& line);

private:
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

extern LineReader stdinReader;

struct LineResult {
  std::string text;
  bool ok = false;
};

// One line with white space stripped from both ends; ok is false only at the end of input
// with nothing but white space left.
LineResult readLine();
// Prints "<question> (y/N): " and answers true only for y / yes / 是 (any letter case). An answer
// typed in full-width letters (ｙ) is no, with the hint below first.
bool confirm(std::string_view question);
// After an answer that was not taken: when it holds full-width letters or digits (what a Chinese
// input method types unless switched to half-width), says to switch. True when it said so.
bool hintHalfWidth(std::string_view answer);

// Started from Explorer, the console window closes with the process: whatever was printed last
// would vanish unread. There it asks "按回车键关闭窗口…" and waits for a line (or the end of
// input); not while the window is being closed, which the system ends within seconds anyway.
void holdOwnConsoleWindow();

// Writes text as it is.
void print(std::string_view s);
// Writes text and one line feed.
void println(std::string_view s = {});

} // namespace console
