// readLine and confirm over the real standard input: a pipe put on fd 0, the prompt read back
// from a file put on fd 1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "console/prompt.h"

using namespace console;

namespace {

// Puts `input` (then the end of input) on standard input and collects standard output.
// Inputs stay below a pipe's capacity, so writing them up front cannot block.
class ConsoleRedirect {
public:
  explicit ConsoleRedirect(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    savedIn_ = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    std::fflush(stdout);
    out_ = std::tmpfile();
    savedOut_ = ::dup(1);
    ::dup2(::fileno(out_), 1);
  }
  ~ConsoleRedirect() {
    // The reader is shared by the whole process: leave it empty for the next test.
    std::string rest;
    while (stdinReader.readRaw(rest)) {
    }
    std::fflush(stdout);
    ::dup2(savedIn_, 0);
    ::close(savedIn_);
    ::dup2(savedOut_, 1);
    ::close(savedOut_);
    std::fclose(out_);
  }
  std::string output() {
    std::string s;
    std::rewind(out_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) s.append(buf, n);
    return s;
  }

private:
  int savedIn_ = -1;
  int savedOut_ = -1;
  std::FILE* out_ = nullptr;
};

using Lines = std::vector<std::pair<std::string, bool>>;

Lines readAll(const std::string& input, size_t calls) {
  ConsoleRedirect io(input);
  Lines got;
  for (size_t i = 0; i < calls; ++i) {
    LineResult r = readLine();
    got.emplace_back(r.text, r.ok);
  }
  return got;
}

} // namespace

TEST(ReadLine, StripsWhiteSpaceAndTellsEmptyAnswerFromEndOfInput) {
  const std::string longLine(10000, 'x');
  const struct {
    std::string input;
    Lines want;
  } cases[] = {
      {"  abc \r\n", {{"abc", true}, {"", false}}},
      {"abc", {{"abc", true}, {"", false}, {"", false}}}, // the end stays the end
      {"   ", {{"", false}}},
      {"   \n", {{"", true}, {"", false}}},
      {"\n\n", {{"", true}, {"", true}, {"", false}}},
      {"\xE3\x80\x80\xE6\x98\xAF\t\xE3\x80\x80\n", {{"\xE6\x98\xAF", true}}}, // ideographic spaces
      {"a b\nc", {{"a b", true}, {"c", true}, {"", false}}},
      {longLine + "\n2\n", {{longLine, true}, {"2", true}, {"", false}}},
      {"", {{"", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(readAll(c.input, c.want.size()), c.want) << c.input.substr(0, 40);
}

TEST(Confirm, OnlyYesAnswersAgreeAndThePromptShowsTheDefault) {
  const struct {
    const char* answer;
    bool want;
  } cases[] = {
      {"Y\n", true},
      {"YES\n", true},
      {"Yes\n", true},
      {" yes \n", true},
      {"\xE6\x98\xAF\n", true},
      {"y", true},
      {"\n", false},
      {"n\n", false},
      {"no\n", false},
      {"ye\n", false},
      {"yes!\n", false},
      {"\xE6\x98\xAF\xE7\x9A\x84\n", false},
      {"\xE5\xA5\xBD\n", false},
      {"1\n", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    bool got;
    std::string shown;
    {
      ConsoleRedirect io(c.answer);
      got = confirm("\xE7\xBB\xA7\xE7\xBB\xAD\xEF\xBC\x9F");
      shown = io.output();
    }
    EXPECT_EQ(got, c.want) << c.answer;
    EXPECT_EQ(shown, "\xE7\xBB\xA7\xE7\xBB\xAD\xEF\xBC\x9F (y/N): ") << c.answer;
  }
}

TEST(Confirm, SharesTheReaderSoLinesTypedAheadReachLaterPrompts) {
  bool agreed;
  LineResult next;
  std::string shown;
  {
    ConsoleRedirect io("y\nnext\n");
    agreed = confirm("\nq");
    next = readLine();
    shown = io.output();
  }
  EXPECT_TRUE(agreed);
  EXPECT_EQ(next.text, "next");
  EXPECT_TRUE(next.ok);
  EXPECT_EQ(shown, "\nq (y/N): ");
}

// A Chinese input method types full-width letters unless switched: the answer stays no, and the
// user is told why (half-width answers that are no get no hint, as the test above shows).
TEST(Confirm, FullWidthAnswerIsNoWithAHintToSwitch) {
  const std::string hint = "！输入的是全角字符（如 １、ｙ），本工具只认半角：请切换到半角输入后再试。\n";
  for (const char* answer : {"ｙ\n", "ｙｅｓ\n", "Ｙ\n", "１\n"}) {
    bool got;
    std::string shown;
    {
      ConsoleRedirect io(answer);
      got = confirm("继续？");
      shown = io.output();
    }
    EXPECT_FALSE(got) << answer;
    EXPECT_EQ(shown, "继续？ (y/N): " + hint) << answer;
  }
}
