"""Drives the built kuv-br binary through stdin/stdout, natively or as the .exe under Wine.

Environment:
  KUV_BR_TARGET      "linux" (default) or "wine"
  KUV_BR_BIN         path of the binary under test (kuv-br or kuv-br.exe)
  KUV_BR_WINEPREFIX  optional: a Wine prefix to reuse; otherwise one is made under /tmp for
                     this test run and removed at its end
Every case runs in its own fresh folder with the temporary directory pointing elsewhere
(TMPDIR on Linux; under Wine the case folders are on Z:, far from the prefix's %TEMP%), so the
temporary-directory guard stays quiet unless a case tests it.
"""
import atexit
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TARGET = os.environ.get("KUV_BR_TARGET", "linux")
BIN = os.environ.get("KUV_BR_BIN", os.path.join(ROOT, "build", "kuv-br"))

WORK_ROOT = "澄川看板备份还原"
BACKUP_DIR = os.path.join(WORK_ROOT, "备份目录")
IMPORT_DIR = os.path.join(WORK_ROOT, "导入备份目录")
AUTO_DIR = os.path.join(WORK_ROOT, "还原时自动备份")

BANNER = (
    "========================================\n"
    "     澄川看板 · 备份还原工具 v1.0\n"
    "========================================\n"
    "\n"
    "说明：备份/还原前请先完全退出澄川看板（关闭窗口即退出，无托盘）。\n"
    "操作均在本目录下的「澄川看板备份还原」文件夹中进行。\n"
)
# The menu's own first line is the one empty line between the banner and "请选择操作：".
MENU = "\n请选择操作：\n  1. 备份数据\n  2. 还原数据\n  3. 校验备份文件\n  0. 退出\n> "

# Keys of tool_env's result that steer how the tool is started; they never reach the tool.
_WINDOWS_TEMP_KEY = "KUV_E2E_WINDOWS_TEMP"


def is_wine():
    return TARGET == "wine"


def is_root():
    return hasattr(os, "geteuid") and os.geteuid() == 0


def native_path(p):
    """A path as the tool under test sees it (Wine maps / to Z:)."""
    if is_wine():
        return "Z:" + os.path.abspath(p).replace("/", "\\")
    return p


def sep():
    return "\\" if is_wine() else "/"


class Run:
    def __init__(self, proc_result):
        self.stdout = proc_result.stdout.decode("utf-8", errors="replace")
        self.raw = proc_result.stdout
        self.returncode = proc_result.returncode


# --- Wine ---------------------------------------------------------------------------------

_wine = {"prefix": None, "owned": False}


def _wine_binary():
    return shutil.which("wine") or shutil.which("wine64") or "/usr/lib/wine/wine64"


def _apply_wine_settings(env):
    env["WINEDEBUG"] = "-all"
    # No Mono or Gecko: nothing here needs them, and their installers would ask for a display.
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    # A console program needs no display; without one Wine opens no windows.
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def wine_prefix():
    """The Wine prefix of this test run, made (and booted) on first use."""
    if _wine["prefix"]:
        return _wine["prefix"]
    prefix = os.environ.get("KUV_BR_WINEPREFIX")
    if not prefix:
        prefix = tempfile.mkdtemp(prefix="kuv-br-wine-")
        _wine["owned"] = True
    env = _apply_wine_settings(dict(os.environ))
    env["WINEPREFIX"] = prefix
    subprocess.run([_wine_binary(), "wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600, check=False)
    # One wineserver for the whole run instead of one start-up per case.
    wineserver = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
    subprocess.Popen([wineserver, "-p"], env=env, stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).wait()
    _wine["prefix"] = prefix
    atexit.register(_wine_shutdown, wineserver, env)
    return prefix


def _wine_shutdown(wineserver, env):
    subprocess.run([wineserver, "-k"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    if _wine["owned"]:
        shutil.rmtree(_wine["prefix"], ignore_errors=True)


def wine_temp_dir():
    """The Linux path of the Wine prefix's own %TEMP% (C:\\users\\<user>\\Temp)."""
    users = os.path.join(wine_prefix(), "drive_c", "users")
    user = os.environ.get("USER") or ("root" if is_root() else os.path.basename(os.path.expanduser("~")))
    for name in (user, "root"):
        candidate = os.path.join(users, name, "Temp")
        if os.path.isdir(candidate):
            return candidate
    return os.path.join(users, user, "Temp")


# --- running the tool -------------------------------------------------------------------

def tool_env(extra=None, data_dir=None, temp_dir=None, path_first=None):
    """The environment for one run of the tool.

    data_dir:   sets KUV_BR_DATA_DIR (translated for Wine).
    temp_dir:   the system temporary directory the tool sees (TMPDIR on Linux; under Wine the
                process's TMP and TEMP, set through cmd.exe since Wine takes them from the
                registry, not from the Linux environment).
    path_first: a folder searched first for programs (under Wine: first on WINEPATH), for a
                fake tasklist.exe.
    """
    env = dict(os.environ)
    env.pop("KUV_BR_DATA_DIR", None)
    if not is_wine():
        # Wine ignores TMPDIR for %TEMP% but keeps its wineserver socket under it: there it
        # must stay what the wineserver of this run was started with.
        env["TMPDIR"] = os.path.join(tempfile.gettempdir(), "kuv-br-e2e-not-here")
    if data_dir is not None:
        env["KUV_BR_DATA_DIR"] = native_path(data_dir)
    if is_wine():
        _apply_wine_settings(env)
        env["WINEPREFIX"] = wine_prefix()
        if temp_dir is not None:
            env[_WINDOWS_TEMP_KEY] = native_path(temp_dir)
        if path_first is not None:
            rest = env.get("WINEPATH")
            env["WINEPATH"] = native_path(path_first) + (";" + rest if rest else "")
    else:
        if temp_dir is not None:
            env["TMPDIR"] = temp_dir
        if path_first is not None:
            env["PATH"] = path_first + os.pathsep + env.get("PATH", "")
    if extra:
        env.update(extra)
    return env


def command(env=None, program=None, args=()):
    """argv that starts `program` (default: the tool) with `args` on the target."""
    program = program or BIN
    if not is_wine():
        return [program, *args]
    wine = _wine_binary()
    windows_temp = (env or {}).get(_WINDOWS_TEMP_KEY)
    if windows_temp:
        line = " ".join([native_path(program), *args])
        # cmd's own "set" is the one way to hand a Windows process TMP and TEMP under Wine.
        return [wine, "cmd", "/c", f"set TMP={windows_temp}&& set TEMP={windows_temp}&& {line}"]
    return [wine, program, *args]


def probe_path():
    """The probe program built next to the tool (tests/platform/probe.cpp)."""
    return os.path.join(os.path.dirname(BIN), "kuv_probe.exe" if is_wine() else "kuv_probe")


def run_probe(args, cwd, env=None, timeout=300):
    """Runs the probe with `args` on the target; returns a Run."""
    env = dict(env or tool_env())
    argv = command(env, probe_path(), args)
    env.pop(_WINDOWS_TEMP_KEY, None)
    res = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=timeout)
    return Run(res)


def run_tool(stdin_text, cwd, env=None, timeout=300, user=None, max_processes=None):
    """Runs the tool once with the given standard input; returns a Run.

    user: a numeric uid to run as (with its gid the same), for cases that need a process
          without root's powers; Linux only.
    max_processes: the limit on processes and threads of the user running it (prlimit
          --nproc), which root does not feel: with user, a process that can start no thread;
          Linux only.
    """
    data = stdin_text.encode("utf-8") if isinstance(stdin_text, str) else stdin_text
    env = dict(env or tool_env())
    argv = command(env)
    env.pop(_WINDOWS_TEMP_KEY, None)
    if max_processes is not None:
        argv = ["prlimit", f"--nproc={max_processes}", "--"] + argv
    if user is not None:
        argv = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--"] + argv
    res = subprocess.run(argv, input=data, cwd=cwd, env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=timeout)
    if is_wine() and res.stdout == b"":
        # The tool prints its banner (or the temporary-folder warning) before it does anything;
        # no output at all means Wine did not get the process running (seen once under heavy
        # load, never reproduced in 25 runs). One more start, said on stderr, not a silent pass.
        print(f"note: {argv[-1]} printed nothing under Wine; started once more", file=sys.stderr)
        res = subprocess.run(argv, input=data, cwd=cwd, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=timeout)
    return Run(res)


class ToolTestCase(unittest.TestCase):
    """A fresh working folder per test in self.cwd, removed afterwards."""

    def setUp(self):
        self.cwd = tempfile.mkdtemp(prefix="kuv-e2e-")
        self.addCleanup(shutil.rmtree, self.cwd, ignore_errors=True)

    def run_tool(self, stdin_text, env=None, **kw):
        return run_tool(stdin_text, self.cwd, env=env, **kw)


def interrupt_when(test, stdin_text, trigger, env, sig=None):
    """Runs the tool with its standard input through a pipe, sends it a real interrupt (SIGINT)
    as soon as `trigger(line)` holds for a line it printed, and returns (exit status, output).
    Linux only: a POSIX signal does not reach a Windows console control handler under Wine."""
    import signal
    sig = sig or signal.SIGINT
    env = dict(env)
    argv = command(env)
    env.pop(_WINDOWS_TEMP_KEY, None)
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            cwd=test.cwd, env=env)
    test.addCleanup(lambda: proc.poll() is None and proc.kill())
    proc.stdin.write(stdin_text.encode())
    proc.stdin.close()
    seen = b""
    while True:
        line = proc.stdout.readline()
        test.assertNotEqual(line, b"", "the tool ended before the interrupt: " + seen.decode(errors="replace"))
        seen += line
        if trigger(line.decode(errors="replace")):
            proc.send_signal(sig)
            break
    seen += proc.stdout.read()
    proc.stdout.close()
    return proc.wait(timeout=120), seen.decode(errors="replace")


def write(path, data=b"x"):
    """Writes a file, making its folders."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def command_output(run):
    """What the one command printed: the text between the first menu and the next."""
    parts = run.stdout.split(MENU)
    assert len(parts) >= 3, run.stdout
    return parts[1]


# What tasklist answers when no process matches: the informational line, not nothing. An empty
# answer means the process list could not be read, and the tool refuses on it.
NO_TASKS = "INFO: No tasks are running which match the specified criteria.\r\n"

_fake_tasklist = None


def fake_tasklist_dir():
    """A folder holding the project's tasklist.exe stand-in, compiled once per run (Wine)."""
    global _fake_tasklist
    if _fake_tasklist is None:
        out = tempfile.mkdtemp(prefix="kuv-fake-tasklist-")
        src = os.path.join(ROOT, "tests", "e2e", "fake_tasklist", "fake_tasklist.c")
        subprocess.run(["x86_64-w64-mingw32-gcc", "-O2", "-o", os.path.join(out, "tasklist.exe"), src,
                        "-lshell32"], check=True)
        atexit.register(shutil.rmtree, out, True)
        _fake_tasklist = out
    return _fake_tasklist
