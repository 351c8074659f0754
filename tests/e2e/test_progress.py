"""The transient status line on a real pseudo-terminal: drawn while work runs, gone from the
screen afterwards, and never a byte of it in a pipe.

Linux only: Wine's console echoes typed input and repaints with escape sequences of its own, so
its screen is not comparable line for line with a pipe (the console-window test in test_finish
covers the .exe on a terminal).
"""
import os
import re
import select
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import unittest
import zipfile

import harness
from harness import BACKUP_DIR, IMPORT_DIR, ToolTestCase, is_wine, tool_env, write
from terminal import COLUMNS, ROWS, pipe_lines, run_on_terminal, screen_lines
from test_restore import RestoreTestCase, make_backup, tree

DEMO = os.path.join(os.path.dirname(harness.BIN), "kuv_progress_demo")
DEMO_LINES = ["开始", "  √ data/kuv.db", "  √ data/附件/图片.png", "结束"]


@unittest.skipIf(is_wine(), "the status line's terminal tests run against the Linux binary")
class StatusLineOnTerminalTest(ToolTestCase):
    def test_drawn_while_working_then_erased_leaving_only_the_permanent_lines(self):
        raw, status = run_on_terminal([DEMO], "", self.cwd, tool_env())
        self.assertEqual(status, 0)
        self.assertIn("正在备份 data/kuv.db".encode(), raw, "the line was drawn")
        self.assertIn("剩余".encode(), raw, "with the time left")
        self.assertIn(b"\r", raw.replace(b"\r\n", b""), "redrawn in place")
        self.assertEqual(screen_lines(raw), DEMO_LINES)

    def test_a_pipe_receives_only_the_permanent_lines(self):
        res = subprocess.run([DEMO], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
        self.assertEqual(res.stdout, ("\n".join(DEMO_LINES) + "\n").encode())


def mask_times(text):
    """Backup names and creation times differ between two runs a few seconds apart."""
    text = re.sub(r"\d{8}-\d{6}", "<stamp>", text)
    return re.sub(r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}", "<time>", text)


@unittest.skipIf(is_wine(), "the status line's terminal tests run against the Linux binary")
class ToolOnTerminalTest(unittest.TestCase):
    """Backup, verification and restore of a data directory large enough for the status line,
    once on a terminal and once through a pipe: the screen holds exactly the pipe's lines."""

    SESSIONS = ("1\ny\n3\n1\n0\n", "2\ny\n0\n")

    def make_data(self, root):
        data = os.path.join(root, "kuv-desktop", "data")
        os.makedirs(data)
        con = sqlite3.connect(os.path.join(data, "kuv.db"))
        con.execute("CREATE TABLE config (key TEXT, value TEXT)")
        con.commit()
        con.close()
        # Incompressible, so writing and reading it take long enough to be seen.
        write(os.path.join(data, "附件", "big.bin"), os.urandom(48 * 1048576))
        write(os.path.join(data, "notes.txt"), "笔记\n".encode() * 1000)
        return data

    def run_sessions(self, on_terminal):
        root = tempfile.mkdtemp(prefix="kuv-e2e-term-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        cwd = os.path.join(root, "work")
        os.makedirs(cwd)
        env = tool_env(data_dir=self.make_data(root))
        shown = []
        for i, session in enumerate(self.SESSIONS):
            if i == 1:  # the archive just made goes to the import folder for the restore
                made = os.listdir(os.path.join(cwd, BACKUP_DIR))
                shutil.copy(os.path.join(cwd, BACKUP_DIR, made[0]), os.path.join(cwd, IMPORT_DIR, "move.zip"))
            if on_terminal:
                raw, status = run_on_terminal(harness.command(env), session, cwd, env)
                lines = screen_lines(raw)
            else:
                r = harness.run_tool(session, cwd, env=env)
                status, lines = r.returncode, pipe_lines(r.stdout)
                self.assertNotIn("\r", r.stdout)
            self.assertEqual(status, 0)
            shown.append(mask_times("\n".join(lines).replace(root, "<root>")))
        return shown

    def test_screen_holds_exactly_the_lines_a_pipe_receives(self):
        piped = self.run_sessions(on_terminal=False)
        self.assertIn("√ 备份完成。", piped[0])
        self.assertIn("√ 校验通过", piped[0])
        self.assertIn("√ 还原完成。", piped[1])
        on_screen = self.run_sessions(on_terminal=True)
        for got, want in zip(on_screen, piped):
            self.assertEqual(got, want)


@unittest.skipIf(is_wine(), "a POSIX SIGINT does not reach a Windows console control handler under Wine")
class InterruptOnTerminalTest(RestoreTestCase):
    """Console output is written in batches: the notice printed on an interrupt must still reach
    the screen although the process ends at once after it (exit status 130)."""

    def test_interrupt_notice_reaches_the_screen_before_the_exit(self):
        # Interrupted where the tool is sure to be, whatever the machine's speed: at its question,
        # waiting for the answer. The restore's interrupt during the extraction, which ends the
        # process the same way, is proven on a pipe (test_safety.TerminationTest).
        import fcntl
        import struct
        import termios
        self.make_old_data()
        before = tree(self.data)
        make_backup(self.zip, {"big/000.bin": os.urandom(1 << 20)}, ["big"], method=zipfile.ZIP_STORED)
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
        proc = subprocess.Popen(harness.command(), stdin=slave, stdout=slave, stderr=subprocess.DEVNULL,
                                cwd=self.cwd, env=self.env(), start_new_session=True)
        os.close(slave)
        os.write(master, b"2\n")
        raw = bytearray()
        sent = False
        deadline = time.monotonic() + 300
        try:
            while time.monotonic() < deadline:
                if select.select([master], [], [], 0.5)[0]:
                    try:
                        chunk = os.read(master, 65536)
                    except OSError:
                        break
                    if not chunk:
                        break
                    raw += chunk
                elif proc.poll() is not None:
                    break
                if not sent and "确认执行还原？ (y/N): ".encode() in raw:
                    proc.send_signal(signal.SIGINT)
                    sent = True
            status = proc.wait(timeout=120)
        finally:
            os.close(master)
        self.assertTrue(sent, bytes(raw).decode(errors="replace"))
        self.assertEqual(status, 130)
        self.assertIn("！收到中断信号：还原没有开始，数据没有被改动。", screen_lines(bytes(raw)))
        self.assertEqual(tree(self.data), before)

if __name__ == "__main__":
    unittest.main()
