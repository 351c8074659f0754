"""Drives the built kuv-br binary through stdin/stdout, natively or as the .exe under Wine.

Environment:
  KUV_BR_TARGET  "linux" (default) or "wine"
  KUV_BR_BIN     path of the binary under test (kuv-br or kuv-br.exe)
Every case runs in its own fresh folder with TMPDIR pointing elsewhere, so the
temporary-directory guard stays quiet unless a case tests it.
"""
import os
import shutil
import subprocess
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
    "\n"
)
MENU = "\n请选择操作：\n  1. 备份数据\n  2. 还原数据\n  3. 校验备份文件\n  0. 退出\n> "


def is_wine():
    return TARGET == "wine"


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


def tool_env(extra=None, data_dir=None):
    env = dict(os.environ)
    env.pop("KUV_BR_DATA_DIR", None)
    tmp = tempfile.gettempdir()
    env["TMPDIR"] = os.path.join(tmp, "kuv-br-e2e-not-here")
    if data_dir is not None:
        env["KUV_BR_DATA_DIR"] = native_path(data_dir)
    if is_wine():
        env.setdefault("WINEDEBUG", "-all")
        # Keep Wine's own temporary directory away from the test folders.
        env["WINEDLLOVERRIDES"] = env.get("WINEDLLOVERRIDES", "mscoree,mshtml=")
    if extra:
        env.update(extra)
    return env


def command():
    if is_wine():
        return [shutil.which("wine64") or shutil.which("wine") or "wine", BIN]
    return [BIN]


def run_tool(stdin_text, cwd, env=None, timeout=300):
    """Runs the tool once with the given standard input; returns a Run."""
    data = stdin_text.encode("utf-8") if isinstance(stdin_text, str) else stdin_text
    res = subprocess.run(command(), input=data, cwd=cwd, env=env or tool_env(),
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=timeout)
    return Run(res)


class ToolTestCase(unittest.TestCase):
    """A fresh working folder per test in self.cwd, removed afterwards."""

    def setUp(self):
        self.cwd = tempfile.mkdtemp(prefix="kuv-e2e-")
        self.addCleanup(shutil.rmtree, self.cwd, ignore_errors=True)

    def run_tool(self, stdin_text, env=None, **kw):
        return run_tool(stdin_text, self.cwd, env=env, **kw)
