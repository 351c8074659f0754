#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(ProcessNames, EachNameReadOnItsOwn) {
  using std::string_view;
  const struct {
    std::optional<string_view> cmdline;
    std::optional<string_view> exe;
    std::optional<string_view> comm;
    platform::ProcessNames want;
  } cases[] = {
      {string_view("/tmp/x/kuv-desktop.exe\0--flag\0", 30),
       "/tmp/x/kuv-desktop.exe",
       "kuv-desktop.exe\n",
       {"kuv-desktop.exe", "kuv-desktop.exe", "kuv-desktop.exe"}},
      {string_view("C:\\Program Files\\kuv\\KUV-DESKTOP.EXE\0", 37),
       "/usr/bin/wine64-preloader",
       "wine64-preload\n",
       {"KUV-DESKTOP.EXE", "wine64-preloader", "wine64-preload"}},
      {string_view(""),
       "/opt/kuv/kuv-desktop.exe.old (deleted)",
       "kuv-desktop.exe\n",
       {"", "kuv-desktop.exe.old", "kuv-desktop.exe"}},
      {std::nullopt, std::nullopt, "kworker/0:1\n", {"", "", "kworker/0:1"}},
      {string_view("\0\0", 2), std::nullopt, std::nullopt, {"", "", ""}},
  };
  for (const auto& c : cases) {
    const platform::ProcessNames got = platform::processNames(c.cmdline, c.exe, c.comm);
    EXPECT_EQ(got.argv0, c.want.argv0);
    EXPECT_EQ(got.exe, c.want.exe);
    EXPECT_EQ(got.comm, c.want.comm);
  }
}

TEST(ProcessName, HostNamesWithAndWithoutExtension) {
  for (const char* yes : {"kuv-desktop.exe", "KUV-DESKTOP.EXE", "kuv-desktop", "Kuv-Desktop"})
    EXPECT_TRUE(isAppProcessName(yes)) << yes;
  for (const char* no : {"kuv-desktop.exe.old", "kuv-desktop.ex", "kuv-desktop2", "", "xkuv-desktop"})
    EXPECT_FALSE(isAppProcessName(no)) << no;
}

// Any one name that says "host" is enough: argv[0] is whatever the starter chose, and comm is
// what the process set for itself. Only a comm that is the kernel's cut of a longer name shown
// in full elsewhere does not count.
TEST(ProcessName, AnyNameTellsTheHostButACutCommDoesNot) {
  const struct {
    platform::ProcessNames p;
    bool host;
  } cases[] = {
      {{"worker", "kuv-desktop.exe", "kuv-desktop.exe"}, true},
      {{"worker", "", "kuv-desktop.exe"}, true}, // exe unreadable (another user's process)
      {{"worker", "python3", "KUV-DESKTOP"}, true},
      {{"kuv-desktop", "wine64-preloader", "wine64-preload"}, true},
      {{"", "kuv-desktop.exe", ""}, true},
      {{"worker", "kuv-desktop.exe.old", "kuv-desktop.exe"}, false},
      {{"KUV-DESKTOP.EXE.OLD", "wine64-preloader", "kuv-desktop.exe"}, false},
      {{"worker", "kuv-desktop.exe.old", "kuv-desktop"}, true}, // comm shorter than the cut: set by itself
      {{"worker", "helper", "kuv-desktop.ex"}, false},
      {{"", "", ""}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isAppProcess(c.p), c.host) << c.p.argv0 << " | " << c.p.exe << " | " << c.p.comm;
}

class ProcTree : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kuv-proc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    endChildren();
    std::filesystem::remove_all(root_);
  }
  // At once: a process named like the host application would stop other runs of the tool on
  // this machine.
  void endChildren() {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    children_.clear();
  }
  void process(const std::string& pid, const std::string& cmdline, const std::string& comm) {
    std::filesystem::create_directories(root_ / pid);
    std::ofstream(root_ / pid / "cmdline", std::ios::binary) << cmdline;
    std::ofstream(root_ / pid / "comm", std::ios::binary) << comm;
  }
  // Runs a copy of sleep stored as `file`, started through `via` (a link to it, when it
  // differs) with `argv0`; returns once the new program runs, and lists only it in the tree.
  void runReal(const std::string& file, const std::string& via, const std::string& argv0) {
    const std::filesystem::path bin = root_ / "bin";
    std::filesystem::create_directories(bin);
    const std::filesystem::path sleepBin =
        std::filesystem::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep";
    std::filesystem::copy_file(sleepBin, bin / file);
    if (via != file) std::filesystem::create_symlink(bin / file, bin / via);
    const std::string path = (bin / via).string();
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char* const argv[] = {const_cast<char*>(argv0.c_str()), const_cast<char*>("300"), nullptr};
      ::execv(path.c_str(), argv);
      ::_exit(127);
    }
    children_.push_back(pid);
    ::close(ready[1]);
    char b;
    // The pipe closes when exec has replaced the child's image (or when it failed).
    while (::read(ready[0], &b, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    // The new program's arguments are set up after the descriptors close: wait until its
    // command line is readable, so each name is read as the running program shows it.
    const std::string want = argv0 + '\0';
    const std::string cmdlinePath = "/proc/" + std::to_string(pid) + "/cmdline";
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
      std::ifstream in(cmdlinePath, std::ios::binary);
      const std::string got{std::istreambuf_iterator<char>(in), {}};
      if (got.starts_with(want)) break;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the program did not start: " << path;
      std::this_thread::yield();
    }
    std::filesystem::create_directory_symlink("/proc/" + std::to_string(pid),
                                              root_ / "only" / std::to_string(pid));
  }
  std::filesystem::path root_;
  std::vector<pid_t> children_;
};

TEST_F(ProcTree, ReadsEveryNumericEntry) {
  process("1", std::string("/sbin/init\0splash\0", 18), "systemd\n");
  process("4242", std::string("Z:\\apps\\kuv-desktop.exe\0", 24), "kuv-desktop.exe\n");
  process("77", "", "kthreadd\n");
  std::filesystem::create_symlink("/opt/kuv/kuv-desktop.exe", root_ / "77" / "exe");
  std::filesystem::create_directories(root_ / "sys");
  std::filesystem::create_directories(root_ / "self");
  auto found = platform::runningProcesses(root_.string());
  ASSERT_TRUE(found) << found.error().message();
  std::vector<std::string> names;
  for (const auto& p : *found) names.push_back(p.argv0 + "|" + p.exe + "|" + p.comm);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"init||systemd", "kuv-desktop.exe||kuv-desktop.exe",
                                             "|kuv-desktop.exe|kthreadd"}));
}

// An empty /proc is one that is not mounted; "nothing is running" would be a false all-clear.
// So is one whose processes all vanished or could not be read: this process is always there.
TEST_F(ProcTree, AListWithoutAReadableProcessIsNoAnswer) {
  EXPECT_FALSE(platform::runningProcesses(root_.string()));
  EXPECT_FALSE(platform::runningProcesses((root_ / "missing").string()));
  EXPECT_FALSE(isAppRunningIn(root_.string()));
  std::filesystem::create_directories(root_ / "4242"); // listed, nothing in it readable
  std::filesystem::create_directories(root_ / "4243");
  auto running = isAppRunningIn(root_.string());
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().message(), "无法执行 tasklist 检测进程状态: /proc 中没有任何进程");
}

// Real processes whose first argument, executable and kernel process name disagree.
TEST_F(ProcTree, RealProcessSeenByAnyOfItsNames) {
  const struct {
    const char* file;
    const char* via;
    const char* argv0;
    bool host;
  } cases[] = {
      {"kuv-desktop.exe", "kuv-desktop.exe", "worker", true},
      {"helper", "KUV-DESKTOP", "worker", true}, // comm comes from the name it was started by
      {"helper", "helper", "C:\\apps\\kuv-desktop.exe", true},
      {"kuv-desktop.exe.old", "kuv-desktop.exe.old", "worker", false},
      {"helper", "helper", "helper", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " via " + c.via + " as " + c.argv0);
    std::filesystem::remove_all(root_ / "only");
    std::filesystem::remove_all(root_ / "bin");
    std::filesystem::create_directories(root_ / "only");
    runReal(c.file, c.via, c.argv0);
    auto running = isAppRunningIn((root_ / "only").string());
    endChildren();
    ASSERT_TRUE(running) << running.error().message();
    EXPECT_EQ(*running, c.host);
  }
}
