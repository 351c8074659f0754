/* A stand-in for the Windows tasklist command, for end-to-end runs under Wine, whose builtin
 * tasklist lists nothing. Driven by the environment:
 *   FAKE_TASKLIST_ARGS         file that receives the arguments, one per line (UTF-8)
 *   FAKE_TASKLIST_OUTPUT       bytes to print on standard output (unset: the system's
 *                              "no tasks" line, as a real tasklist answers when nothing matches)
 *   FAKE_TASKLIST_OUTPUT_FILE  file whose content is printed instead (a missing file prints
 *                              the "no tasks" line), so a test can change the answer while the
 *                              tool runs
 *   FAKE_TASKLIST_EXIT         exit status (default 0)
 *   FAKE_TASKLIST_EXIT_FILE    file holding the exit status instead, when it exists
 *   FAKE_TASKLIST_PID_FILE     file that receives this process's id (decimal) before anything
 *                              else, so the parent can ask whether the process still runs
 *   FAKE_TASKLIST_SLEEP_MS     milliseconds to wait before anything else (a hung tasklist)
 *   FAKE_TASKLIST_CHECK_HANDLE a handle value of the parent's: prints whether it is open here
 *                              on a file named inheritable.tmp ("inherited: yes" / "inherited: no")
 * It always writes a line to standard error, which the tool must not show. */
#include <fcntl.h>
#include <io.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>
#include <stdlib.h>
#include <windows.h>

static const char kNoTasks[] = "INFO: No tasks are running which match the specified criteria.\r\n";

static void put_utf8(FILE* f, const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, NULL, 0, NULL, NULL);
  char* buf = malloc((size_t)n);
  WideCharToMultiByte(CP_UTF8, 0, w, -1, buf, n, NULL, NULL);
  fputs(buf, f);
  free(buf);
}

int main(void) {
  _setmode(_fileno(stdout), _O_BINARY);
  fputs("fake tasklist: this line goes to standard error\n", stderr);

  const char* pidFile = getenv("FAKE_TASKLIST_PID_FILE");
  if (pidFile && *pidFile) {
    FILE* f = fopen(pidFile, "wb");
    if (f) {
      fprintf(f, "%lu", (unsigned long)GetCurrentProcessId());
      fclose(f);
    }
  }
  const char* sleepMs = getenv("FAKE_TASKLIST_SLEEP_MS");
  if (sleepMs && *sleepMs) Sleep((DWORD)atol(sleepMs));

  const char* checkHandle = getenv("FAKE_TASKLIST_CHECK_HANDLE");
  if (checkHandle && *checkHandle) {
    HANDLE h = (HANDLE)(uintptr_t)_strtoui64(checkHandle, NULL, 10);
    wchar_t name[1024];
    DWORD n = GetFinalPathNameByHandleW(h, name, 1024, 0);
    int open = n > 0 && n < 1024 && wcsstr(name, L"inheritable.tmp") != NULL;
    fputs(open ? "inherited: yes\n" : "inherited: no\n", stdout);
  }

  const char* argsFile = getenv("FAKE_TASKLIST_ARGS");
  if (argsFile && *argsFile) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    FILE* f = fopen(argsFile, "wb");
    if (f && argv) {
      for (int i = 1; i < argc; ++i) {
        put_utf8(f, argv[i]);
        fputc('\n', f);
      }
    }
    if (f) fclose(f);
    if (argv) LocalFree(argv);
  }

  const char* outFile = getenv("FAKE_TASKLIST_OUTPUT_FILE");
  if (outFile && *outFile) {
    FILE* f = fopen(outFile, "rb");
    if (f) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, n, stdout);
      fclose(f);
    } else {
      fputs(kNoTasks, stdout);
    }
  } else {
    const char* out = getenv("FAKE_TASKLIST_OUTPUT");
    fputs(out ? out : kNoTasks, stdout);
  }
  fflush(stdout);

  const char* exitFile = getenv("FAKE_TASKLIST_EXIT_FILE");
  if (exitFile && *exitFile) {
    FILE* f = fopen(exitFile, "rb");
    if (f) {
      int code = 0;
      if (fscanf(f, "%d", &code) != 1) code = 0;
      fclose(f);
      return code;
    }
  }
  const char* status = getenv("FAKE_TASKLIST_EXIT");
  return status && *status ? atoi(status) : 0;
}
