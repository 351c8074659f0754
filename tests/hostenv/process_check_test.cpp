#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "hostenv/process_check.h"
#include "platform/process.h"

using namespace hostenv;

TEST(TasklistOutput, FirstQuotedFieldDecides) {
  const struct {
    const char* output;
    bool running;
  } cases[] = {
      {"\"kuv-desktop.exe\",\"4242\",\"Console\",\"1\",\"88,120 K\"\r\n", true},
      {"\"KUV-DESKTOP.EXE\",\"4242\",\"Console\",\"1\",\"88,120 K\"\r\n", true},
      {"   \"kuv-desktop.exe\",\"4242\"\r\n", true}, // leading spaces are stripped first
      {"\"other.exe\",\"1\"\r\n\"kuv-desktop.exe\",\"2\"\r\n", true},
      {"INFO: No tasks are running which match the specified criteria.\r\n", false},
      {"\r\n信息: 没有运行的任务匹配指定标准。\r\n", false}, // the same line in the system's language
      {"\"kuv-desktop.exe.old\",\"4242\"\r\n", false},
      {"\"kuv-desktop\",\"4242\"\r\n", false},
      {"\"\",\"kuv-desktop.exe\"\r\nINFO: none\r\n", false}, // empty first field
      {"\"kuv-desktop.exe\r\nINFO: none\r\n", false},        // no closing quote
      {"x\"kuv-desktop.exe\",\"1\"\n", false},
      {"\"kuv-desktop.exe\"", true}, // last line without a line feed
  };
  for (const auto& c : cases) {
    auto shown = tasklistShowsApp(c.output);
    ASSERT_TRUE(shown) << c.output;
    EXPECT_EQ(*shown, c.running) << c.output;
  }
}

// Output that names no process and is not the informational line either is no answer: taking
// it for "not running" would let a backup run beside the host application.
TEST(TasklistOutput, NoProcessAndNoInformationIsNoAnswer) {
  const struct {
    const char* output;
    const char* cause;
  } cases[] = {
      {"", "输出为空"},
      {" \r\n\r\n", "输出为空"},
      {"\"\r\n", "输出中没有进程"},
      {"\"\",\"kuv-desktop.exe\"\r\n\"kuv-desktop.exe\r\n", "输出中没有进程"},
  };
  for (const auto& c : cases) {
    auto shown = tasklistShowsApp(c.output);
    ASSERT_FALSE(shown) << c.output;
    EXPECT_EQ(shown.error().message(), c.cause);
  }
}

TEST(ProcessName, ArgvZeroThenExeLinkThenComm) {
  using std::string_view;
  const struct {
    std::optional<string_view> cmdline;
    std::optional<string_view> exe;
    string_view comm;
    const char* want;
  } cases[] = {
      {string_view("/tmp/x/kuv-desktop.exe\0--flag\0", 30), "/tmp/x/kuv-desktop.exe", "kuv-desktop.exe\n",
       "kuv-desktop.exe"},
      {string_view("C:\\Program Files\\kuv\\KUV-DESKTOP.EXE\0", 37), "/usr/bin/wine64-preloader",
       "wine64-preload\n", "KUV-DESKTOP.EXE"},
      // comm is cut to 15 bytes by the kernel; argv[0] tells the real name.
      {string_view("./kuv-desktop.exe.old\0", 22), std::nullopt, "kuv-desktop.exe\n", "kuv-desktop.exe.old"},
      {string_view(""), "/opt/kuv/kuv-desktop.exe.old (deleted)", "kuv-desktop.exe\n", "kuv-desktop.exe.old"},
      {std::nullopt, std::nullopt, "kworker/0:1\n", "kworker/0:1"},
      {string_view("\0\0", 2), std::nullopt, "kthreadd\n", "kthreadd"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::processName(c.cmdline, c.exe, c.comm), c.want) << c.want;
}

TEST(ProcessName, HostNamesWithAndWithoutExtension) {
  for (const char* yes : {"kuv-desktop.exe", "KUV-DESKTOP.EXE", "kuv-desktop", "Kuv-Desktop"})
    EXPECT_TRUE(isAppProcessName(yes)) << yes;
  for (const char* no : {"kuv-desktop.exe.old", "kuv-desktop.ex", "kuv-desktop2", "", "xkuv-desktop"})
    EXPECT_FALSE(isAppProcessName(no)) << no;
}

class ProcTree : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kuv-proc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void process(const std::string& pid, const std::string& cmdline, const std::string& comm) {
    std::filesystem::create_directories(root_ / pid);
    std::ofstream(root_ / pid / "cmdline", std::ios::binary) << cmdline;
    std::ofstream(root_ / pid / "comm", std::ios::binary) << comm;
  }
  std::filesystem::path root_;
};

TEST_F(ProcTree, ReadsEveryNumericEntry) {
  process("1", std::string("/sbin/init\0splash\0", 18), "systemd\n");
  process("4242", std::string("Z:\\apps\\kuv-desktop.exe\0", 24), "kuv-desktop.exe\n");
  process("77", "", "kthreadd\n");
  std::filesystem::create_directories(root_ / "sys");
  std::filesystem::create_directories(root_ / "self");
  auto names = platform::runningProcessNames(root_.string());
  ASSERT_TRUE(names) << names.error().message();
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"init", "kthreadd", "kuv-desktop.exe"}));
}

// An empty /proc is one that is not mounted; "nothing is running" would be a false all-clear.
TEST_F(ProcTree, EmptyOrMissingListIsAFailure) {
  EXPECT_FALSE(platform::runningProcessNames(root_.string()));
  EXPECT_FALSE(platform::runningProcessNames((root_ / "missing").string()));
}
