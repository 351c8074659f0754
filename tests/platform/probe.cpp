// A small program the end-to-end suite runs on each target, above all as the Windows .exe under
// Wine, where the unit tests do not run: it exercises the platform layer and the formatting
// through that target's own system calls and C runtime.
//   probe fs-check DIR      a series of file-system checks inside DIR; prints "ok" or FAIL lines
//   probe list DIR          one line per entry: d (directory), f (file) or l (link), a space, the name
//   probe rmtree PATH       removeTree; prints "ok" or the error
//   probe env NAME          the variable's value
//   probe cwd | tempdir | now
//   probe human-size N...   humanSize of each number
//   probe rmfile PATH       removeFile; prints "ok" or the error
//   probe prompt-read       prints "prompt> " as the tool prints a prompt, reads a line, writes
//                           "[read]" at once (past the console's gathering of output), then
//                           "got " and the line: on a console the prompt must come first
// Windows only:
//   probe realpath PATH     realPath; prints the path, or "NotFound"/"Other" and the error
//   probe run-captured MS PROGRAM ARG...
//                           runCaptured with a time limit of MS milliseconds, while this process
//                           holds an inheritable handle to the file "inheritable.tmp", whose
//                           value it puts in FAKE_TASKLIST_CHECK_HANDLE; prints "output: ..."
//                           or "error: ...", then, where the child wrote its process id to the
//                           file FAKE_TASKLIST_PID_FILE names, "child: ended" or "child: running"
//                           as it stands the moment runCaptured has returned
//   probe interrupt-complete
//                           subscribes, fires the completion signal from another thread and
//                           prints what wait() reports
//   probe interrupt-events  for each console event, calls the subscription's handler as the
//                           system would (on a thread of its own) and prints what wait()
//                           reports and whether the handler returned at once or was held until
//                           the subscription was released
//   probe interrupt-exit    an interrupt during work that writes nothing (ops::InterruptExit),
//                           the system's Ctrl+C called in its place while the main thread works
//                           on: prints "！interrupted" and ends as the tool does, so in a console
//                           window of its own only after "按回车键关闭窗口…" has had its Enter
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/windows/console_event.h"
#include "platform/windows/wide.h"
#endif

#include "console/prompt.h"
#include "ops/interrupt_exit.h"
#include "platform/clock.h"
#include "platform/console_sink.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/sha256.h"
#include "text/number_text.h"
#include "text/size_text.h"

using console::print;
using console::println;

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  if (ok) return;
  println("FAIL " + what);
  ++failures;
}

std::string describe(const Error& e) {
  return e.message();
}

bool failsWith(const Status& s, ErrorKind kind) {
  return !s && s.error().kind() == kind;
}
template <class T> bool failsWith(const Result<T>& r, ErrorKind kind) {
  return !r && r.error().kind() == kind;
}

std::string sha(std::initializer_list<std::string_view> parts) {
  platform::Sha256 h;
  for (auto p : parts) h.update(p.data(), p.size());
  return h.hexDigest();
}

void fsCheck(const std::string& base) {
  using platform::File;
  // Deeper than MAX_PATH (260 UTF-16 units) in total, with names outside ASCII.
  std::string deep = base;
  for (int i = 0; i < 24; ++i) deep = path::join(deep, "深层目录-" + std::to_string(i) + "-abcdefghij");
  auto made = platform::createDirs(deep);
  check(bool(made), "createDirs deep: " + (made ? "" : describe(made.error())));
  check(platform::createDirs(deep).has_value(), "createDirs on an existing directory");

  const std::string file = path::join(deep, "文件 ü.bin");
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  {
    auto f = File::open(file, File::Mode::CreateNew);
    check(bool(f), "create new: " + (f ? "" : describe(f.error())));
    if (f) {
      check(f->writeAll(data.data(), data.size()).has_value(), "write");
      check(f->sync().has_value(), "sync");
      check(f->close().has_value(), "close");
    }
  }
  check(failsWith(File::open(file, File::Mode::CreateNew), ErrorKind::Exists),
        "create new over a file: Exists");
  auto st = platform::statPath(file);
  check(st && !st->isDir && st->size == data.size() && st->mtime > 1500000000, "stat of the written file");
  {
    auto f = File::open(file, File::Mode::Read);
    std::string back;
    char buf[8192];
    for (;;) {
      auto n = f ? f->read(buf, sizeof buf) : Result<size_t>(size_t{0});
      if (!n || *n == 0) break;
      back.append(buf, *n);
    }
    check(f && back == data, "read back");
    check(f && f->size().value_or(0) == data.size(), "size of an open file");
  }
  {
    auto f = File::open(file, File::Mode::Truncate);
    check(f && f->size().value_or(1) == 0, "truncate");
  }
  auto listed = platform::listDir(deep);
  check(listed && listed->size() == 1 && (*listed)[0].name == "文件 ü.bin" &&
            (*listed)[0].kind == platform::EntryKind::File,
        "listDir of the deep folder");
  check(platform::entryKind(deep).value_or(platform::EntryKind::File) == platform::EntryKind::Directory,
        "entryKind of a directory");
  check(failsWith(File::open(deep, File::Mode::Read), ErrorKind::Other),
        "opening a directory for reading fails");
  check(!platform::createDirs(path::join(file, "sub")), "createDirs below a file fails");

  const std::string missing = path::join(base, "missing");
  check(failsWith(platform::statPath(missing), ErrorKind::NotFound), "stat of a missing file: NotFound");
  check(failsWith(platform::statPath(path::join(missing, "x")), ErrorKind::NotFound),
        "stat below a missing folder: NotFound");
  check(failsWith(platform::entryKind(missing), ErrorKind::NotFound),
        "entryKind of a missing file: NotFound");
  check(failsWith(platform::listDir(missing), ErrorKind::NotFound), "listDir of a missing folder: NotFound");

  // Renames: a directory moves whole; an occupied destination is never replaced.
  const std::string a = path::join(base, "A"), b = path::join(base, "B"), c = path::join(base, "C");
  check(platform::createDirs(path::join(a, "inner")).has_value() && platform::createDirs(b).has_value(),
        "rename set-up");
  auto moved = platform::renameNoReplace(a, c);
  check(bool(moved), "rename a directory: " + (moved ? "" : describe(moved.error())));
  check(platform::statPath(path::join(c, "inner")).has_value() && !platform::statPath(a),
        "the directory moved with its contents");
  check(failsWith(platform::renameNoReplace(c, b), ErrorKind::Exists), "rename onto a directory: Exists");
  check(platform::statPath(path::join(c, "inner")).has_value() && platform::statPath(b).has_value(),
        "both directories unchanged after the refused rename");
  const std::string f1 = path::join(base, "f1"), f2 = path::join(base, "f2");
  check(File::open(f1, File::Mode::Truncate).has_value() && File::open(f2, File::Mode::Truncate).has_value(),
        "file set-up");
  check(failsWith(platform::renameNoReplace(f1, f2), ErrorKind::Exists), "rename onto a file: Exists");
  check(failsWith(platform::renameNoReplace(missing, path::join(base, "D")), ErrorKind::NotFound),
        "rename of a missing directory: NotFound");

  const std::string top = path::join(base, "深层目录-0-abcdefghij");
  auto removed = platform::removeTree(top);
  check(bool(removed), "removeTree deep: " + (removed ? "" : describe(removed.error())));
  check(failsWith(platform::statPath(top), ErrorKind::NotFound), "the tree is gone");
  check(platform::removeTree(top).has_value(), "removeTree of a missing path is success");
  check(platform::removeFile(f1).has_value() && !platform::statPath(f1), "removeFile");

  // The interrupt watcher removes the staging directory while the main thread may still be
  // writing a file there: the removal waits for the file to be closed, and takes along what
  // the writer made before it noticed.
  const std::string busy = path::join(base, "busy");
  check(platform::createDirs(path::join(busy, "sub")).has_value(), "busy tree set-up");
  {
    auto open = File::open(path::join(busy, "sub/being-written"), File::Mode::Truncate);
    check(bool(open), "open a file to write in the busy tree");
    if (open) {
      File writing = std::move(*open);
      check(writing.writeAll(data.data(), data.size()).has_value(), "write in the busy tree");
      std::thread writer([&writing, &busy, &data] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)writing.writeAll(data.data(), data.size());
        (void)writing.close();
        // The next file, made before the writer sees that it should stop; on POSIX the folder
        // is long gone and this fails.
        (void)File::open(path::join(busy, "sub/next"), File::Mode::Truncate);
      });
      auto gone = platform::removeTree(busy);
      writer.join();
      check(bool(gone),
            "removeTree while a file inside is written and closed: " + (gone ? "" : describe(gone.error())));
    }
  }
  check(failsWith(platform::statPath(busy), ErrorKind::NotFound), "the busy tree is gone");

#ifdef _WIN32
  // A read-only file that cannot be deleted (another program holds it without sharing the
  // deletion) stays read-only.
  const std::string ro = path::join(base, "read-only.txt");
  check(File::open(ro, File::Mode::Truncate).has_value(), "read-only set-up");
  const std::wstring wro = platform::win::widePath(ro);
  SetFileAttributesW(wro.c_str(), FILE_ATTRIBUTE_READONLY);
  HANDLE held = CreateFileW(wro.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  check(held != INVALID_HANDLE_VALUE, "hold the read-only file");
  check(!platform::removeFile(ro), "removeFile of a held file fails");
  const DWORD attrs = GetFileAttributesW(wro.c_str());
  check(attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY),
        "the failed delete left it read-only");
  CloseHandle(held);
  check(platform::removeFile(ro).has_value() && !platform::statPath(ro),
        "removeFile of the released read-only file");
#endif

  check(sha({"abc"}) == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "sha256 abc");
  check(sha({}) == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "sha256 of nothing");
  check(sha({"a", "", "bc"}) == sha({"abc"}), "sha256 over several updates");
  if (failures == 0) println("ok");
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  const std::string& cmd = args[0];
  if (cmd == "fs-check" && args.size() == 2) {
    fsCheck(args[1]);
    return failures == 0 ? 0 : 1;
  }
  if (cmd == "list" && args.size() == 2) {
    auto entries = platform::listDir(args[1]);
    if (!entries) {
      println(entries.error().message());
      return 1;
    }
    for (const auto& e : *entries) {
      const char* kind = e.kind == platform::EntryKind::Directory ? "d"
                         : e.kind == platform::EntryKind::Symlink ? "l"
                                                                  : "f";
      println(std::string(kind) + " " + e.name);
    }
    return 0;
  }
  if (cmd == "rmtree" && args.size() == 2) {
    auto r = platform::removeTree(args[1]);
    println(r ? "ok" : r.error().message());
    return r ? 0 : 1;
  }
  if (cmd == "rmfile" && args.size() == 2) {
    auto r = platform::removeFile(args[1]);
    println(r ? "ok" : r.error().message());
    return r ? 0 : 1;
  }
#ifdef _WIN32
  if (cmd == "realpath" && args.size() == 2) {
    auto r = platform::realPath(args[1]);
    if (r)
      println(*r);
    else
      println(std::string(r.error().notFound() ? "NotFound " : "Other ") + r.error().message());
    return r ? 0 : 1;
  }
  if (cmd == "run-captured" && args.size() >= 3) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE h =
        CreateFileW(L"inheritable.tmp", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    SetEnvironmentVariableW(L"FAKE_TASKLIST_CHECK_HANDLE",
                            std::to_wstring(reinterpret_cast<uintptr_t>(h)).c_str());
    const std::vector<std::string> rest(args.begin() + 3, args.end());
    auto r = platform::runCaptured(args[2], rest, std::chrono::milliseconds(text::atoiSafe(args[1])));
    println(r ? "output: " + *r : "error: " + r.error().message());
    CloseHandle(h);
    wchar_t pidFile[1024];
    const DWORD len = GetEnvironmentVariableW(L"FAKE_TASKLIST_PID_FILE", pidFile, 1024);
    if (len > 0 && len < 1024) {
      unsigned long pid = 0;
      FILE* f = _wfopen(pidFile, L"rb");
      const bool read = f && std::fscanf(f, "%lu", &pid) == 1;
      if (f) std::fclose(f);
      if (!read) {
        println("child: wrote no process id");
        return 0;
      }
      // A process that has ended (and whose handles are all closed) cannot be opened; one that
      // is opened may still be ending, and its handle is signalled then.
      HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, pid);
      const bool running = child && WaitForSingleObject(child, 0) == WAIT_TIMEOUT;
      if (child) CloseHandle(child);
      println(running ? "child: running" : "child: ended");
    }
    return 0;
  }
  if (cmd == "interrupt-events") {
    const std::pair<const char*, DWORD> events[] = {{"ctrl-c", CTRL_C_EVENT},
                                                    {"ctrl-break", CTRL_BREAK_EVENT},
                                                    {"close", CTRL_CLOSE_EVENT},
                                                    {"logoff", CTRL_LOGOFF_EVENT},
                                                    {"shutdown", CTRL_SHUTDOWN_EVENT}};
    for (const auto& [name, type] : events) {
      auto made = platform::InterruptSubscription::subscribe();
      if (!made) {
        println(made.error().message());
        return 1;
      }
      std::optional<platform::InterruptSubscription> sub(std::move(*made));
      std::atomic<bool> returned{false};
      std::thread system([type, &returned] {
        platform::win::onConsoleEvent(type);
        returned.store(true);
      });
      // An event that never reaches the queue must not leave wait() blocked for good.
      std::atomic<bool> waited{false};
      std::thread watchdog([&sub, &waited] {
        for (int i = 0; i < 40 && !waited.load(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!waited.load()) sub->complete();
      });
      const bool interrupt = sub->wait() == platform::InterruptSubscription::Event::Interrupt;
      waited.store(true);
      watchdog.join();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const bool heldWhileRunning = !returned.load();
      // The transaction's clean-up: unsubscribe and fire the completion signal, then remove
      // the staging directory; only the release of the subscription ends the hold.
      sub->unsubscribe();
      sub->complete();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const bool heldPastCompletion = !returned.load();
      sub.reset();
      system.join();
      std::string line = std::string(name) + (interrupt ? " interrupt" : " completed");
      if (!heldWhileRunning)
        line += " returned";
      else
        line += heldPastCompletion ? " held until released" : " held until completion";
      println(line);
    }
    return 0;
  }
  if (cmd == "interrupt-complete") {
    auto sub = platform::InterruptSubscription::subscribe();
    if (!sub) {
      println(sub.error().message());
      return 1;
    }
    std::thread completer([&sub] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      sub->complete();
    });
    const auto first = sub->wait();
    completer.join();
    const auto again = sub->wait(); // a fired signal stays fired
    sub->unsubscribe();
    auto name = [](platform::InterruptSubscription::Event e) {
      return e == platform::InterruptSubscription::Event::Completed ? "completed" : "interrupt";
    };
    println(std::string(name(first)) + " " + name(again));
    return 0;
  }
  if (cmd == "interrupt-exit") {
    ops::InterruptExit onInterrupt("！interrupted");
    std::thread system([] { platform::win::onConsoleEvent(CTRL_C_EVENT); });
    system.detach();
    // The work goes on until it sees the interrupt, then parks for the watcher, which ends the
    // process: this line is never reached past the notice.
    while (onInterrupt.keepGoing()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    onInterrupt.stopIfInterrupted();
    println("not ended by the interrupt");
    return 1;
  }
#endif
  if (cmd == "prompt-read") {
    print("prompt> ");
    const console::LineResult line = console::readLine();
    platform::detail::writeStdoutNow("[read]\n");
    println("got " + line.text);
    return 0;
  }
  if (cmd == "env" && args.size() == 2) {
    println(platform::getEnv(args[1].c_str()));
    return 0;
  }
  if (cmd == "cwd") {
    auto c = platform::currentDir();
    println(c ? *c : c.error().message());
    return c ? 0 : 1;
  }
  if (cmd == "tempdir") {
    println(platform::tempDir());
    return 0;
  }
  if (cmd == "now") {
    println(formatNow());
    return 0;
  }
  if (cmd == "human-size") {
    for (size_t i = 1; i < args.size(); ++i) println(text::humanSize(text::atoiSafe(args[i])));
    return 0;
  }
  return 2;
}
