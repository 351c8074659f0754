"""Ctrl+C (a real SIGINT) wherever the tool may be: it answers with the line of that phase, and
that line is the last thing it prints, whatever the work it stops was still printing.

Linux only: a POSIX signal does not reach a Windows console control handler under Wine.
"""
import os
import select
import signal
import unittest

from harness import BACKUP_DIR, WORK_ROOT, is_wine, tool_env, write
from test_safety import SafetyTestCase, tree

NO_SIGNALS_UNDER_WINE = "a POSIX SIGINT does not reach a Windows console control handler under Wine"


def writing_to_a_full_pipe(pid):
    """Whether the main thread of pid waits in a write to its full standard output pipe."""
    with open(f"/proc/{pid}/wchan") as f:
        wchan = f.read()
    with open(f"/proc/{pid}/syscall") as f:
        call = f.read().split()
    # write(1, ...) on x86-64, as the kernel names the wait or by the call itself.
    return "pipe_write" in wchan or call[:2] == ["1", "0x1"]


def last_line(text):
    return [line for line in text.split("\n") if line.strip()][-1]


@unittest.skipIf(is_wine(), NO_SIGNALS_UNDER_WINE)
class InterruptEndsOnItsNoticeTest(SafetyTestCase):
    def interrupt_after(self, proc, marker):
        """Sends SIGINT once a line starting with marker is printed; returns (status, output).
        Standard input stays open: an end of input would answer the question itself."""
        seen = self.read_until(proc, marker)
        proc.send_signal(signal.SIGINT)
        seen += proc.stdout.read().decode()
        return proc.wait(timeout=120), seen

    def test_during_the_extraction_no_file_line_follows_the_notice(self):
        self.make_old_data()
        before = tree(self.data)
        self.big_archive(self.zip)
        proc = self.start("2\ny\n")
        fd = proc.stdout.fileno()
        out = b""
        while "  √ data/big/".encode() not in out:
            chunk = os.read(fd, 256)
            self.assertNotEqual(chunk, b"", out.decode(errors="replace"))
            out += chunk
        # The listing runs two pages past that line: once the pipe of one page is full, the tool
        # waits in a write of a line while the workers extract on, their files not listed yet.
        # Those lines must not come after the notice.
        while not writing_to_a_full_pipe(proc.pid):
            self.assertIsNone(proc.poll(), out.decode(errors="replace"))
            select.select([], [], [], 0.01)
        proc.send_signal(signal.SIGINT)
        while chunk := os.read(fd, 65536):
            out += chunk
        status, out = proc.wait(timeout=120), out.decode()
        self.assertEqual(status, 130, out)
        self.assertEqual(last_line(out), "！收到中断信号，正在清理暂存文件后退出（现有数据未受影响）…")
        self.assertEqual(tree(self.data), before)
        self.assertEqual(os.listdir(self.app), ["data"])

    def test_at_the_backup_question_the_backup_has_not_begun(self):
        self.make_old_data()
        status, out = self.interrupt_after(self.start("1\n"), "合计：")
        self.assertEqual(status, 130, out)
        self.assertEqual(last_line(out), "！收到中断信号：备份没有开始，数据没有被改动。")
        self.assertEqual(os.listdir(os.path.join(self.cwd, BACKUP_DIR)), [])

    def test_while_the_restore_plans_the_restore_has_not_begun(self):
        # Right after the heading: the host check, the archive's check or the question, all
        # before anything is written.
        self.make_old_data()
        before = tree(self.data)
        write(self.zip, b"not looked at yet")
        status, out = self.interrupt_after(self.start("2\n"), "====== 还 原 ======")
        self.assertEqual(status, 130, out)
        self.assertEqual(last_line(out), "！收到中断信号：还原没有开始，数据没有被改动。")
        self.assertEqual(tree(self.data), before)

    def test_at_the_questions_that_change_nothing(self):
        # The menu, the choice of an archive to verify, and the question of the temporary folder:
        # each says that it ended and what stays as it was. Without its own line the process
        # would end by the signal (status -2), and the last screen would be a question.
        self.make_old_data()
        write(os.path.join(self.cwd, BACKUP_DIR, "backup.zip"), b"not looked at")
        in_temp = os.path.join(self.cwd, "temp")
        os.makedirs(in_temp)
        cases = [
            ("the menu", "", "  0. ", self.cwd, self.env(), "！收到中断信号：已退出，数据没有被改动。"),
            ("the archive to verify", "3\n", "找到以下备份文件", self.cwd, self.env(),
             "！收到中断信号：校验没有完成，备份文件和数据都没有被改动。"),
            ("the temporary folder", "", "  请先把 zip", in_temp, tool_env(data_dir=self.data, temp_dir=in_temp),
             "！收到中断信号：已退出，没有写入任何文件。"),
        ]
        before = tree(self.data)
        for name, keys, marker, cwd, env, notice in cases:
            with self.subTest(name):
                status, out = self.interrupt_after(self.start(keys, cwd=cwd, env=env), marker)
                self.assertEqual(status, 130, out)
                self.assertEqual(last_line(out), notice)
                self.assertEqual(tree(self.data), before)
        self.assertEqual(os.listdir(os.path.join(self.cwd, BACKUP_DIR)), ["backup.zip"])
        self.assertEqual(os.listdir(in_temp), [], "the work folders come after the question")

if __name__ == "__main__":
    unittest.main()
