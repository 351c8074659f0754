"""Setups and faults around a backup or a restore that users meet and that must never cost data
or be reported as success: a data path that is a file, links in the paths, a second run at the
same time, termination requests, a closed standard output, a backup killed half-way, and what
an earlier run that did not end left behind. After each case the data is compared file by file
with its state before."""
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

from harness import (AUTO_DIR, BACKUP_DIR, IMPORT_DIR, NO_TASKS, WORK_ROOT, ToolTestCase, command, command_output, fake_tasklist_dir,
                     is_wine, native_path, sep, tool_env, write)
from test_restore import ARCHIVE_DIRS, ARCHIVE_FILES, archive_tree, make_backup, tree

BACKUP_HEAD = "\n====== 备 份 ======\n"
RESTORE_HEAD = "\n====== 还 原 ======\n"
NO_LINKS_UNDER_WINE = "Linux symbolic links are not Windows links to the .exe under Wine"
NO_SIGNALS_UNDER_WINE = "a POSIX signal does not reach a Windows console control handler under Wine"


class SafetyTestCase(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.base = tempfile.mkdtemp(prefix="kuv-data-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.app = os.path.join(self.base, "kuv-desktop")
        self.data = os.path.join(self.app, "data")
        self.zip = os.path.join(self.cwd, IMPORT_DIR, "backup.zip")

    def env(self, data=None):
        env = tool_env(data_dir=self.data if data is None else data)
        if is_wine():
            env["WINEPATH"] = native_path(fake_tasklist_dir())
            env["FAKE_TASKLIST_OUTPUT"] = NO_TASKS
        return env

    def make_old_data(self, root=None):
        root = root or self.data
        write(os.path.join(root, "kuv.db"), b"old database")
        write(os.path.join(root, "old.txt"), b"only in the old data")
        write(os.path.join(root, "sub", "a.txt"), b"old a")

    def start(self, stdin_text, cwd=None, env=None):
        proc = subprocess.Popen(command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                cwd=cwd or self.cwd, env=env or self.env())
        self.addCleanup(self.stop, proc)
        # A pipe of one page: once the test stops reading, the tool waits at its next line, so
        # what a test does after read_until happens before the tool gets past that point however
        # fast it runs (see big_archive).
        fcntl.fcntl(proc.stdout.fileno(), fcntl.F_SETPIPE_SZ, 4096)
        proc.stdin.write(stdin_text.encode())
        proc.stdin.flush()
        return proc

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        for stream in (proc.stdin, proc.stdout):
            if stream and not stream.closed:
                stream.close()

    @staticmethod
    def finish(proc, stdin=b"", timeout=300):
        """The rest of what proc prints until it ends, after stdin. It is read through proc.stdout,
        whose buffer holds whatever read_until took in past its line: communicate() reads the
        pipe around that buffer, and those bytes would be lost."""
        if stdin:
            proc.stdin.write(stdin)
        proc.stdin.close()
        out = []
        reader = threading.Thread(target=lambda: out.append(proc.stdout.read()))
        reader.start()
        reader.join(timeout)
        if reader.is_alive():
            proc.kill()
            reader.join()
            raise AssertionError("the tool did not end within %d s" % timeout)
        proc.wait()
        return out[0].decode()

    def read_until(self, proc, marker):
        """Lines of proc's output up to and including the first one starting with marker."""
        seen = b""
        while True:
            line = proc.stdout.readline()
            self.assertNotEqual(line, b"", "the tool ended before %r: %s" % (marker, seen.decode()))
            seen += line
            if line.startswith(marker.encode()):
                return seen.decode()

    def big_archive(self, zip_path):
        """An archive whose extraction is still under way when a test acts on a line of it: 400
        files, listed one line each as they are extracted. The listing after its first line is
        longer than what the test's reader and a pipe of one page hold (two pages), so the tool
        waits at a line of its listing, before the swap, until the test reads on."""
        block = os.urandom(64 << 10)
        files = {"big/%03d.bin" % i: b"%03d" % i + block for i in range(400)}
        make_backup(zip_path, files, ["big"], method=zipfile.ZIP_STORED)
        return files


class DataPathTest(SafetyTestCase):
    def test_a_data_path_that_is_a_file_is_refused_by_backup_and_restore(self):
        db = os.path.join(self.base, "kuv.db")
        write(db, b"the user's only database")
        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS)
        env = self.env(data=db)
        out = command_output(self.run_tool("1\ny\n0\n", env=env))
        self.assertEqual(out, BACKUP_HEAD + "✗ %s 不是目录\n" % native_path(db))
        out = command_output(self.run_tool("2\ny\n0\n", env=env))
        self.assertEqual(out, RESTORE_HEAD + "✗ 数据目录 %s 不是目录，无法还原到这里（请检查 KUV_BR_DATA_DIR 是否指向了文件）\n"
                         % native_path(db))
        with open(db, "rb") as f:
            self.assertEqual(f.read(), b"the user's only database")
        self.assertEqual(os.listdir(self.base), ["kuv.db"])
        self.assertEqual(os.listdir(os.path.join(self.cwd, AUTO_DIR)), [])

    @unittest.skipIf(is_wine(), NO_LINKS_UNDER_WINE)
    def test_a_data_path_whose_status_cannot_be_read_is_not_taken_for_absent(self):
        # A link to a disk that is not there: the restore must not put new data in its place.
        os.makedirs(self.app)
        os.symlink(os.path.join(self.base, "unplugged", "data"), self.data)
        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS)
        out = command_output(self.run_tool("2\ny\n0\n", env=self.env()))
        self.assertTrue(out.startswith(RESTORE_HEAD + "✗ 无法读取数据目录 %s 的状态，为保护现有数据，已中止还原：stat %s: "
                                       % (self.data, self.data)), out)
        self.assertTrue(os.path.islink(self.data))
        self.assertEqual(os.listdir(self.app), ["data"])

    @unittest.skipIf(is_wine(), NO_LINKS_UNDER_WINE)
    def test_work_root_inside_the_data_directory_behind_a_linked_folder_is_refused(self):
        # The configuration folder is a link; the tool runs from inside the real data directory.
        real_app = os.path.join(self.base, "real-app")
        real_data = os.path.join(real_app, "data")
        self.make_old_data(real_data)
        os.symlink(real_app, self.app)
        inner = os.path.join(real_data, "tools")
        os.makedirs(inner)
        make_backup(os.path.join(inner, IMPORT_DIR, "backup.zip"), ARCHIVE_FILES, ARCHIVE_DIRS)
        files = lambda: {k: v for k, v in tree(real_data).items() if v is not None}
        before = files()
        for menu in ("1", "2"):
            with self.subTest(menu=menu):
                res = subprocess.run(command(), input=(menu + "\ny\n0\n").encode(), cwd=inner, env=self.env(),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=300)
                out = command_output(type("R", (), {"stdout": res.stdout.decode()})())
                self.assertIn("✗ 工作目录 ", out)
                self.assertIn(" 之内：备份会把以前的备份一并打包，还原会连同安全备份一起删除\n", out)
                self.assertEqual(files(), before)

    @unittest.skipIf(is_wine(), NO_LINKS_UNDER_WINE)
    def test_a_linked_data_directory_is_backed_up_and_restored_at_its_target(self):
        target = os.path.join(self.base, "other-disk", "kuv-data")
        self.make_old_data(target)
        os.makedirs(self.app)
        os.symlink(target, self.data)
        notice = "· 数据目录 %s 是指向 %s 的链接：将备份和还原链接指向的目录，链接本身保持不变。\n" % (self.data, target)

        out = command_output(self.run_tool("1\ny\n0\n", env=self.env()))
        self.assertIn(notice, out)
        # The database is no SQLite file: the state is unknown, and said again after the outcome.
        self.assertRegex(out, "√ 备份完成。\n  备份文件（.*）：(\n  )?.*\\.zip\n"
                              "！提醒：无法判断数据是否加密；若已加密，换设备还原后需要恢复密钥。\n$")
        [name] = os.listdir(os.path.join(self.cwd, BACKUP_DIR))
        with zipfile.ZipFile(os.path.join(self.cwd, BACKUP_DIR, name)) as z:
            self.assertEqual(z.read("data/kuv.db"), b"old database")

        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS)
        out = command_output(self.run_tool("2\ny\n0\n", env=self.env()))
        self.assertIn(notice, out)
        self.assertIn("√ 还原完成。\n", out)
        self.assertTrue(os.path.islink(self.data))
        self.assertEqual(os.readlink(self.data), target)
        self.assertEqual(tree(target), archive_tree())
        self.assertEqual(os.listdir(self.app), ["data"])
        self.assertEqual(os.listdir(os.path.dirname(target)), ["kuv-data"])


class RealLocationTest(SafetyTestCase):
    """Every folder the tool writes into or deletes from is held against the data directory by
    identity, so a link or a mount into it is refused before anything is written."""

    def refused_by_both(self, marker, cwd=None, menus=("1", "2")):
        # Files only: the start-up makes the work folders (empty) before any command runs.
        files = lambda: {k: v for k, v in tree(self.data).items() if v is not None}
        before = files()
        for menu in menus:
            with self.subTest(menu=menu):
                res = subprocess.run(command(), input=(menu + "\ny\n0\n").encode(), cwd=cwd or self.cwd, env=self.env(),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=300)
                out = command_output(type("R", (), {"stdout": res.stdout.decode()})())
                self.assertIn(marker, out)
                self.assertNotIn("正在自动备份当前数据", out)
                self.assertNotIn("正在备份到", out)
                self.assertEqual(files(), before)

    # Under Wine a Linux link is an ordinary folder to the .exe, yet the real location the system
    # reports is the link's target: these cases run there too.
    def test_a_work_folder_linked_into_the_data_directory_is_refused(self):
        self.make_old_data()
        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS)
        for folder in (AUTO_DIR, BACKUP_DIR):
            with self.subTest(folder=folder):
                linked = os.path.join(self.cwd, folder)
                inside = os.path.join(self.data, "sub", "inner")
                os.makedirs(inside, exist_ok=True)
                shutil.rmtree(linked, ignore_errors=True)
                os.makedirs(os.path.dirname(linked), exist_ok=True)
                os.symlink(inside, linked)
                self.refused_by_both("✗ 文件夹 %s 经由链接或挂载，实际位于数据目录 %s 之内：备份会把以前的备份一并打包，"
                                     "还原会连同安全备份一起删除\n请把它换成数据目录之外的普通文件夹后再运行\n"
                                     % (native_path(linked), native_path(self.data)))
                os.remove(linked)
                os.makedirs(linked)

    def test_an_import_archive_linked_into_the_data_directory_is_refused(self):
        self.make_old_data()
        inside = os.path.join(self.data, "sub", "backup.zip")
        make_backup(inside, ARCHIVE_FILES, ARCHIVE_DIRS)
        os.makedirs(os.path.dirname(self.zip))
        os.symlink(inside, self.zip)
        self.refused_by_both("✗ 备份包 %s 经由链接或挂载，实际位于数据目录 %s 之内：还原会把它连同旧数据一起删除\n"
                             "请把它复制到导入目录中（不要用链接）后再运行\n"
                             % (os.path.join(IMPORT_DIR, "backup.zip").replace(os.sep, sep()), native_path(self.data)),
                             menus=("2",))
        self.assertTrue(os.path.isfile(inside))

    def test_the_tool_run_from_a_bind_mount_of_the_data_directory_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("a bind mount needs root")
        self.make_old_data()
        mnt = os.path.join(self.base, "mnt")
        os.makedirs(mnt)
        if subprocess.run(["mount", "--bind", self.data, mnt], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("mount --bind failed here")
        self.addCleanup(subprocess.run, ["umount", "-l", mnt], stderr=subprocess.DEVNULL)
        tools = os.path.join(mnt, "tools")
        os.makedirs(tools)
        make_backup(os.path.join(tools, IMPORT_DIR, "backup.zip"), ARCHIVE_FILES, ARCHIVE_DIRS)
        self.refused_by_both("✗ 工作目录 %s 位于数据目录 %s 之内：" % (native_path(os.path.join(tools, WORK_ROOT)),
                                                                native_path(self.data)), cwd=tools)
        self.assertEqual(os.listdir(self.app), ["data"])


    def bind(self, source, target):
        """Binds source onto target (made when missing), undone at the end; skips where it cannot."""
        if is_wine() or os.geteuid() != 0:
            self.skipTest("a bind mount needs root on Linux")
        os.makedirs(target, exist_ok=True)
        if subprocess.run(["mount", "--bind", source, target], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("mount --bind failed here")
        self.addCleanup(subprocess.run, ["umount", "-l", target], stderr=subprocess.DEVNULL)

    def test_a_work_folder_bound_onto_a_folder_inside_the_data_directory_is_refused(self):
        self.make_old_data()
        inside = os.path.join(self.data, "attachments")
        for folder, marker in ((IMPORT_DIR, "✗ 文件夹 %s 经由链接或挂载，实际位于数据目录 %s 之内"),
                               (AUTO_DIR, "✗ 文件夹 %s 经由链接或挂载，实际位于数据目录 %s 之内"),
                               (BACKUP_DIR, "✗ 文件夹 %s 经由链接或挂载，实际位于数据目录 %s 之内"),
                               (WORK_ROOT, "✗ 工作目录 %s 位于数据目录 %s 之内")):
            with self.subTest(folder=folder):
                shutil.rmtree(inside, ignore_errors=True)
                make_backup(os.path.join(inside, "backup.zip"), ARCHIVE_FILES, ARCHIVE_DIRS)
                if folder != IMPORT_DIR:
                    make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS)
                target = os.path.join(self.cwd, folder)
                self.bind(inside, target)
                self.refused_by_both(marker % (target, self.data))
                self.assertTrue(os.path.isfile(os.path.join(inside, "backup.zip")))
                subprocess.run(["umount", "-l", target], stderr=subprocess.DEVNULL)

    def test_an_application_directory_bound_inside_its_own_data_directory_is_refused(self):
        self.make_old_data()
        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS)
        self.bind(self.app, os.path.join(self.data, "sub", "loop"))
        self.refused_by_both("✗ 数据目录的上级目录 %s 经由链接或挂载，实际位于数据目录 %s 之内，无法在这里安全地还原\n"
                             % (self.app, self.data), menus=("2",))
        self.assertEqual(sorted(os.listdir(self.app)), ["data"])


class OneRunAtATimeTest(SafetyTestCase):
    def test_a_second_restore_is_refused_while_the_first_holds_the_lock(self):
        self.make_old_data()
        first = self.big_archive(self.zip)
        other_cwd = tempfile.mkdtemp(prefix="kuv-e2e-second-")
        self.addCleanup(shutil.rmtree, other_cwd, ignore_errors=True)
        make_backup(os.path.join(other_cwd, IMPORT_DIR, "backup.zip"), ARCHIVE_FILES, ARCHIVE_DIRS)

        proc = self.start("2\ny\n0\n")
        self.read_until(proc, "  √ data/big/")
        second = subprocess.run(command(), input=b"2\ny\n0\n", cwd=other_cwd, env=self.env(),
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=300)
        out = second.stdout.decode()
        self.assertIn("✗ 另一个备份或还原正在处理数据目录 %s，请等它结束后再试\n" % native_path(self.data), out)
        self.assertNotIn("正在自动备份当前数据", out)
        self.assertEqual(os.listdir(os.path.join(other_cwd, AUTO_DIR)), [])

        rest = self.finish(proc)
        self.assertIn("√ 还原完成。", rest)
        want = {"big/": None}
        want.update(first)
        self.assertEqual(tree(self.data), want)
        self.assertEqual(os.listdir(self.app), ["data"])  # the lock file goes with its holder

    def test_a_restore_is_refused_while_a_backup_waits_at_its_question(self):
        self.make_old_data()
        before = tree(self.data)
        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS)
        other_cwd = tempfile.mkdtemp(prefix="kuv-e2e-backup-")
        self.addCleanup(shutil.rmtree, other_cwd, ignore_errors=True)
        backup = self.start("1\n", cwd=other_cwd)
        self.read_until(backup, "合计：")
        out = command_output(self.run_tool("2\ny\n0\n", env=self.env()))
        self.assertIn("✗ 另一个备份或还原正在处理数据目录 %s，请等它结束后再试\n" % native_path(self.data), out)
        self.assertEqual(tree(self.data), before)
        backup.stdin.write(b"n\n0\n")
        backup.stdin.close()
        backup.wait(timeout=300)


@unittest.skipIf(is_wine(), NO_SIGNALS_UNDER_WINE)
class TerminationTest(SafetyTestCase):
    def test_termination_requests_during_extraction_remove_staging_and_exit(self):
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
            with self.subTest(signal=sig.name):
                shutil.rmtree(self.app, ignore_errors=True)
                shutil.rmtree(os.path.join(self.cwd, AUTO_DIR), ignore_errors=True)
                self.make_old_data()
                before = tree(self.data)
                self.big_archive(self.zip)
                proc = self.start("2\ny\n0\n")
                seen = self.read_until(proc, "  √ data/big/")
                proc.send_signal(sig)
                seen += self.finish(proc, timeout=120)
                self.assertEqual(proc.returncode, 130, seen)
                self.assertIn("\n！收到中断信号，正在清理暂存文件后退出（现有数据未受影响）…\n", seen)
                self.assertNotIn("√ 还原完成。", seen)
                self.assertEqual(tree(self.data), before)
                self.assertEqual(os.listdir(self.app), ["data"])


class InterruptedRunTest(SafetyTestCase):
    @unittest.skipIf(is_wine(), "Python cannot start the .exe under Wine with its standard output closed")
    def test_closed_standard_output_never_ends_up_in_the_safety_backup(self):
        self.make_old_data()
        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS)
        res = subprocess.run(command(), input=b"2\ny\n0\n", cwd=self.cwd, env=self.env(),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300,
                             preexec_fn=lambda: os.close(1))
        self.assertEqual(res.returncode, 0)
        [safety] = os.listdir(os.path.join(self.cwd, AUTO_DIR))
        path = os.path.join(self.cwd, AUTO_DIR, safety)
        test = subprocess.run(["unzip", "-t", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(test.returncode, 0, test.stdout.decode())
        self.assertNotIn(b"extra bytes", test.stdout)
        with open(path, "rb") as f:
            self.assertNotIn("还原".encode(), f.read())
        self.assertEqual(tree(self.data), archive_tree())

    @unittest.skipIf(is_wine(), "the descriptors of the .exe under Wine are the Wine loader's, not the tool's")
    def test_a_closed_standard_stream_holds_the_null_device_while_the_menu_waits(self):
        # Without the reopening at start, descriptor 1 or 2 stays free at the menu, and the next
        # file the tool opens (a lock file, an archive) would take it and receive the output.
        for fd in (1, 2):
            with self.subTest(fd=fd):
                proc = subprocess.Popen(command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, cwd=self.cwd, env=self.env(),
                                        preexec_fn=lambda fd=fd: os.close(fd))
                self.addCleanup(self.stop, proc)
                waiting = "0 0x0 " if os.uname().machine == "x86_64" else None  # read(0, ...)
                deadline = time.time() + 30
                while time.time() < deadline:
                    try:
                        with open("/proc/%d/syscall" % proc.pid) as f:
                            at_menu = waiting is None or f.read().startswith(waiting)
                    except OSError:
                        at_menu = False
                    if at_menu and os.path.exists("/proc/%d/fd/%d" % (proc.pid, fd)):
                        break
                    time.sleep(0.05)
                self.assertEqual(os.readlink("/proc/%d/fd/%d" % (proc.pid, fd)), "/dev/null")
                proc.stdin.write(b"0\n")
                proc.stdin.close()
                self.assertEqual(proc.wait(timeout=60), 0)

    @unittest.skipIf(is_wine(), NO_SIGNALS_UNDER_WINE)
    def test_a_killed_backup_leaves_no_archive_under_a_final_name_and_is_reported(self):
        # A line per stored file, 1000 of them: far more than the test's reader and the pipe of
        # one page hold, so once the first line is read the tool waits at a later one, with its
        # archive still being written, until it is killed.
        write(os.path.join(self.data, "kuv.db"), b"db")
        for i in range(1000):
            write(os.path.join(self.data, "many", "%04d.bin" % i), b"x")
        proc = self.start("1\ny\n")
        self.read_until(proc, "  √ data/")
        folder = os.path.join(self.cwd, BACKUP_DIR)
        proc.kill()
        proc.wait(timeout=60)
        names = os.listdir(folder)
        self.assertEqual([n for n in names if n.lower().endswith(".zip")], [])
        [partial] = names
        self.assertTrue(partial.endswith(".zip.partial"), partial)

        out = command_output(self.run_tool("1\nn\n0\n", env=self.env()))
        self.assertIn("！发现未完成的备份文件：\n  %s\n  上次备份没有完成，它不是可用的备份，可以删除。\n"
                      % os.path.join(BACKUP_DIR, partial), out)
        out = command_output(self.run_tool("3\n0\n", env=self.env()))
        self.assertNotIn("partial", out)


class LeftoverTest(SafetyTestCase):
    def test_an_empty_staging_directory_is_not_called_unfinished_extraction(self):
        self.make_old_data()
        stage = os.path.join(self.app, ".kuvbr-stage-20260101-120000")
        os.makedirs(os.path.join(stage, "empty"))
        out = command_output(self.run_tool("1\nn\n0\n", env=self.env()))
        self.assertIn("！发现上次未完成的还原留下的暂存目录（0 个文件，0 B）：\n  %s\n"
                      "  其中没有文件，是那次还原留下的空文件夹，可以删除。\n" % native_path(stage), out)

    def test_a_set_aside_directory_without_data_directory_is_never_taken_for_no_data(self):
        aside = os.path.join(self.app, "data.replaced-20260101-120000")
        self.make_old_data(aside)
        stage = os.path.join(self.app, ".kuvbr-stage-20260101-120000")
        write(os.path.join(stage, "data", "partial.bin"), b"p" * 2048)
        before = tree(self.app)
        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS)

        out = command_output(self.run_tool("2\ny\n0\n", env=self.env()))
        self.assertIn("！发现上次未完成的还原留下的暂存目录（1 个文件，2.00 KB）：\n  %s\n"
                      "  其中是那次还原从备份包解压出的内容，备份包里都有，可以删除。\n" % native_path(stage), out)
        self.assertIn("！发现上次还原时移开的旧数据目录（3 个文件，37 B）：\n  %s\n"
                      "  数据目录不存在，旧数据完整保存在这里。请把该目录改名为以下路径后再运行本工具：\n  %s\n"
                      % (native_path(aside), native_path(self.data)), out)
        # Refused before the archive is checked and before any question.
        self.assertNotIn("正在校验备份包", out)
        self.assertNotIn("确认执行还原？", out)
        self.assertTrue(out.endswith("✗ 数据目录 %s 不存在，但上次还原移开的旧数据还在（见上）：\n"
                                     "为免把它当作“没有数据”，已中止还原。\n" % native_path(self.data)), out)
        self.assertEqual(tree(self.app), before)

        out = command_output(self.run_tool("1\ny\n0\n", env=self.env()))
        self.assertIn("！发现上次还原时移开的旧数据目录（", out)
        self.assertTrue(out.endswith("✗ 未找到数据目录 %s\n程序可能从未运行过或未安装，请先启动一次澄川看板\n"
                                     % native_path(self.data)), out)
        self.assertEqual(tree(self.app), before)

    def test_a_set_aside_directory_beside_a_data_directory_is_reported_and_the_restore_goes_on(self):
        aside = os.path.join(self.app, "data.replaced-20260101-120000")
        write(os.path.join(aside, "kuv.db"), b"older data")
        self.make_old_data()
        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS)
        out = command_output(self.run_tool("2\ny\n0\n", env=self.env()))
        found = ("！发现上次还原时移开的旧数据目录（1 个文件，10 B）：\n  %s\n"
                 "  这是那次还原之前的完整数据，没有核对过是否都在备份中\n  （其中的 log 日志不在任何备份中）。\n"
                 "  需要其中的内容时可从该目录取回，确认不再需要后可手动删除该目录。\n" % native_path(aside))
        # Said before the question, for whoever answers it; not said again after it.
        self.assertIn(found, out.split("确认执行还原？")[0])
        self.assertEqual(out.count(found), 1)
        self.assertIn("√ 还原完成。\n", out)
        self.assertEqual(tree(self.data), archive_tree())
        with open(os.path.join(aside, "kuv.db"), "rb") as f:
            self.assertEqual(f.read(), b"older data")


class LeftoverAtTheLinkTargetTest(SafetyTestCase):
    @unittest.skipIf(is_wine(), NO_LINKS_UNDER_WINE)
    def test_a_dangling_data_link_with_the_old_data_beside_its_target_gets_the_rename_instruction(self):
        # A kill between the two renames of a swap through a linked data directory: the link
        # dangles, the old data lies whole beside its target.
        target = os.path.join(self.base, "other-disk", "kuv-data")
        aside = os.path.join(self.base, "other-disk", "data.replaced-20260101-120000")
        self.make_old_data(aside)
        os.makedirs(self.app)
        os.symlink(target, self.data)
        before = tree(os.path.dirname(aside))
        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS)
        found = ("！发现上次还原时移开的旧数据目录（3 个文件，37 B）：\n  %s\n"
                 "  数据目录不存在，旧数据完整保存在这里。请把该目录改名为以下路径后再运行本工具：\n  %s\n" % (aside, target))
        out = command_output(self.run_tool("2\ny\n0\n", env=self.env()))
        self.assertTrue(out.startswith(RESTORE_HEAD + found + "✗ 无法读取数据目录 %s 的状态，" % self.data), out)
        out = command_output(self.run_tool("1\ny\n0\n", env=self.env()))
        self.assertTrue(out.startswith(BACKUP_HEAD + found), out)
        self.assertTrue(out.endswith("✗ 未找到数据目录 %s\n程序可能从未运行过或未安装，请先启动一次澄川看板\n" % self.data), out)
        self.assertEqual(tree(os.path.dirname(aside)), before)
        self.assertEqual(os.readlink(self.data), target)

    def test_a_half_removed_old_data_directory_is_never_called_the_old_data(self):
        self.make_old_data()
        removing = os.path.join(self.app, "data.removing-20260101-120000")
        write(os.path.join(removing, "sub", "left.txt"), b"x" * 100)
        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS)
        out = command_output(self.run_tool("2\ny\n0\n", env=self.env()))
        self.assertIn("！发现上次还原后没有删完的旧数据目录（剩余 1 个文件，100 B）：\n  %s\n"
                      "  这是那次还原成功后删到一半的旧数据，已不完整；\n  剩下的文件没有核对过是否都在备份中。\n"
                      "  需要其中的内容时可从该目录取回，确认不再需要后可手动删除该目录。\n" % native_path(removing),
                      out.split("确认执行还原？")[0])
        self.assertNotIn("这是那次还原之前的完整数据", out)
        self.assertIn("√ 还原完成。\n", out)
        self.assertEqual(tree(self.data), archive_tree())


class NoticeOnceTest(SafetyTestCase):
    @unittest.skipIf(is_wine(), NO_LINKS_UNDER_WINE)
    def test_links_and_special_files_are_noticed_once_per_run(self):
        self.make_old_data()
        os.symlink(os.path.join(self.data, "kuv.db"), os.path.join(self.data, "sub", "link"))
        os.mkfifo(os.path.join(self.data, "sub", "fifo"))
        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS)
        for menu in ("1", "2"):
            with self.subTest(menu=menu):
                out = command_output(self.run_tool(menu + "\ny\n0\n", env=self.env()))
                self.assertIn("√ 备份完成。" if menu == "1" else "√ 还原完成。", out)
                self.assertEqual(out.count("！提示：数据目录中存在符号链接，已跳过"), 1, out)
                self.assertEqual(out.count("！提示：数据目录中存在特殊文件"), 1, out)


@unittest.skipIf(is_wine(), "Windows names hold no control characters")
class EscapedPathTest(SafetyTestCase):
    """A data directory whose path holds an escape byte reaches the console escaped in every line
    that names it: the lines that always escaped it and the others alike."""

    def setUp(self):
        super().setUp()
        self.app = os.path.join(self.base, "kuv\x1b[2J-desktop")
        self.data = os.path.join(self.app, "data")

    @staticmethod
    def shown(path):
        return path.replace("\x1b", "\\x1b")

    def test_every_line_naming_the_data_directory_escapes_it(self):
        out = command_output(self.run_tool("1\n0\n", env=self.env()))
        self.assertTrue(out.endswith("✗ 未找到数据目录 %s\n程序可能从未运行过或未安装，请先启动一次澄川看板\n"
                                     % self.shown(self.data)), out)
        self.assertNotIn("\x1b", out)

        self.make_old_data()
        aside = os.path.join(self.app, "data.replaced-20260101-120000")
        self.make_old_data(aside)
        out = command_output(self.run_tool("1\nn\n0\n", env=self.env()))
        self.assertIn("！发现上次还原时移开的旧数据目录（3 个文件，37 B）：\n  %s\n" % self.shown(aside), out)
        self.assertIn("\n数据目录：%s\n" % self.shown(self.data), out)
        self.assertNotIn("\x1b", out)

        shutil.rmtree(self.data)
        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS)
        out = command_output(self.run_tool("2\ny\n0\n", env=self.env()))
        self.assertIn("  数据目录不存在，旧数据完整保存在这里。请把该目录改名为以下路径后再运行本工具：\n  %s\n"
                      % self.shown(self.data), out)
        self.assertTrue(out.endswith("✗ 数据目录 %s 不存在，但上次还原移开的旧数据还在（见上）：\n"
                                     "为免把它当作“没有数据”，已中止还原。\n" % self.shown(self.data)), out)
        self.assertNotIn("\x1b", out)


class SafetyNetTest(SafetyTestCase):
    """Each check that stands between the user's data and a restore, shown to stop it."""

    def test_a_safety_backup_that_does_not_read_back_stops_the_restore(self):
        self.make_old_data()
        # Stored by the writer, refused by the archive rules that the read-back applies.
        write(os.path.join(self.data, "a..b.txt"), b"a name the archive rules reject")
        before = tree(self.data)
        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS)
        out = command_output(self.run_tool("2\ny\n0\n", env=self.env()))
        self.assertIn("  - 不安全路径: 包含 ..: data/a..b.txt\n"
                      "✗ 还原前自动备份失败，为保护现有数据，已中止还原： "
                      "自动备份回读校验未通过（1 个问题），已删除该备份包\n", out)
        self.assertEqual(tree(self.data), before)
        self.assertEqual(os.listdir(os.path.join(self.cwd, AUTO_DIR)), [])
        self.assertEqual(os.listdir(self.app), ["data"])

    @unittest.skipIf(is_wine(), "the tasklist stand-in answers from its environment, fixed when the tool starts")
    def test_host_application_started_while_the_question_is_open_stops_before_the_swap(self):
        self.make_old_data()
        before = tree(self.data)
        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS)
        proc = self.start("2\n")
        self.read_until(proc, "现有数据将先自动备份")
        folder = tempfile.mkdtemp(prefix="kuv-host-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        exe = os.path.join(folder, "kuv-desktop.exe")
        shutil.copy(shutil.which("sleep"), exe)
        host = subprocess.Popen([exe, "300"])
        try:
            out = self.finish(proc, b"y\n0\n")
        finally:
            host.kill()
            host.wait()
        self.assertIn("  √ 自动备份完成并校验通过。\n✗ 检测到澄川看板正在运行，请先完全退出程序（关闭窗口即退出，无托盘）后重试\n", out)
        self.assertEqual(tree(self.data), before)
        [safety] = os.listdir(os.path.join(self.cwd, AUTO_DIR))
        with zipfile.ZipFile(os.path.join(self.cwd, AUTO_DIR, safety)) as z:
            self.assertEqual(z.read("data/kuv.db"), b"old database")


    def test_the_archive_verified_is_the_one_extracted_when_another_is_renamed_over_it(self):
        self.make_old_data()
        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS)
        # Another valid backup of the same names with other bytes and sizes.
        other = os.path.join(self.base, "other.zip")
        make_backup(other, {rel: b"other " * 5000 for rel in ARCHIVE_FILES}, ARCHIVE_DIRS)
        proc = self.start("2\n")
        self.read_until(proc, "现有数据将先自动备份")
        # The tool waits at its question: the path now names the other archive.
        os.replace(other, self.zip)
        out = self.finish(proc, b"y\n0\n")
        self.assertIn("√ 还原完成。", out)
        self.assertEqual(tree(self.data), archive_tree())


class OldDataTest(SafetyTestCase):
    """The old data is deleted only when the verified safety backup holds every file of it as it
    is at that moment; the application's logs, which no backup holds, move to the new data."""

    def append_during_extraction(self, proc, host=False):
        """Once extraction runs: a line appended to kuv.db, by a real kuv-desktop.exe when host."""
        self.read_until(proc, "  √ data/big/")
        if host:
            folder = tempfile.mkdtemp(prefix="kuv-host-")
            self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
            exe = os.path.join(folder, "kuv-desktop.exe")
            shutil.copy(shutil.which("sleep"), exe)
            started = subprocess.Popen([exe, "300"])
            self.addCleanup(started.wait)
            self.addCleanup(started.kill)
        with open(os.path.join(self.data, "kuv.db"), "ab") as f:
            f.write(b"\nwritten during the restore")

    @unittest.skipIf(is_wine(), "the tasklist stand-in answers from its environment, fixed when the tool starts")
    def test_host_application_started_during_extraction_stops_before_the_swap(self):
        self.make_old_data()
        self.big_archive(self.zip)
        proc = self.start("2\ny\n0\n")
        self.append_during_extraction(proc, host=True)
        want = tree(self.data)
        rest = self.finish(proc)
        self.assertIn("✗ 还原失败: 检测到澄川看板正在运行，\n请先完全退出程序（关闭窗口即退出，无托盘）后重试\n"
                      "现有数据未受影响。\n", rest)
        self.assertNotIn("√ 还原完成。", rest)
        self.assertEqual(tree(self.data), want)
        self.assertEqual(os.listdir(self.app), ["data"])

    def test_data_changed_after_the_safety_backup_keeps_the_old_data(self):
        self.make_old_data()
        files = self.big_archive(self.zip)
        proc = self.start("2\ny\n0\n")
        self.append_during_extraction(proc)
        changed = tree(self.data)
        rest = self.finish(proc)
        self.assertIn("√ 还原完成。", rest)
        want = {"big/": None}
        want.update(files)
        self.assertEqual(tree(self.data), want)
        [kept] = [n for n in os.listdir(self.app) if n != "data"]
        self.assertTrue(kept.startswith("data.kept-"), kept)
        kept = os.path.join(self.app, kept)
        self.assertEqual(tree(kept), {"kuv.db": changed["kuv.db"]})
        self.assertIn("！提示：旧数据目录已保留：\n  %s\n  其中有 1 处不在刚才的自动备份中，删除它会丢失这些内容：\n"
                      "  - 已改动：kuv.db\n"
                      "  其余旧数据已逐个核对，都在自动备份中，已删除。\n"
                      "  需要其中的内容时可从该目录取回，确认不再需要后可手动删除该目录。\n"
                      "√ 还原完成。\n" % native_path(kept), rest)
        # Every later run says the same of it, never that it may go.
        out = command_output(self.run_tool("1\nn\n0\n", env=self.env()))
        self.assertIn("！发现上次还原时保留的旧数据目录（1 个文件，%d B）：\n  %s\n"
                      "  其中是那次还原核对后不在任何备份中的内容，删除它会丢失这些内容：\n"
                      "  - kuv.db\n"
                      "  需要其中的内容时可从该目录取回，确认不再需要后可手动删除该目录。\n"
                      % (len(changed["kuv.db"]), native_path(kept)), out)

    def kept_folder(self):
        [kept] = [n for n in os.listdir(self.app) if n != "data"]
        self.assertTrue(kept.startswith("data.kept-"), kept)
        return os.path.join(self.app, kept)

    def assert_reported_as_kept(self, kept, names):
        """A later run says the kept folder holds what no backup holds, and names its files."""
        out = command_output(self.run_tool("1\nn\n0\n", env=self.env()))
        self.assertRegex(out, "！发现上次还原时保留的旧数据目录（.*）：\n  %s\n" % re.escape(native_path(kept)))
        self.assertIn("  其中是那次还原核对后不在任何备份中的内容，删除它会丢失这些内容：\n"
                      + "".join("  - %s\n" % n.replace("/", sep()) for n in names), out)
        self.assertNotIn("可以删除", out)

    def restore_changing(self, change):
        """A restore during whose extraction (after the safety backup read the data) change runs."""
        self.big_archive(self.zip)
        proc = self.start("2\ny\n0\n")
        self.read_until(proc, "  √ data/big/")
        change()
        out = self.finish(proc)
        self.assertIn("√ 还原完成。", out)
        return out

    @staticmethod
    def rewrite_keeping_times(path, data):
        st = os.stat(path)
        with open(path, "r+b") as f:
            f.write(data)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))

    def test_a_file_changed_without_a_trace_in_its_size_or_times_is_kept(self):
        db = lambda: os.path.join(self.data, "kuv.db")

        def through_a_shared_mapping():
            # A second program writes through a shared mapping and keeps it: no time moves.
            writer = subprocess.Popen([sys.executable, "-c",
                                       "import mmap, sys\n"
                                       "f = open(sys.argv[1], 'r+b'); m = mmap.mmap(f.fileno(), 0)\n"
                                       "m[0:3] = b'MAP'; print('written', flush=True); sys.stdin.read()\n", db()],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            self.addCleanup(writer.wait)
            self.addCleanup(writer.stdout.close)
            self.addCleanup(writer.stdin.close)
            self.assertEqual(writer.stdout.readline(), b"written\n")

        def rewritten_in_place():
            self.rewrite_keeping_times(db(), b"OLD")

        def made_anew():
            st = os.stat(db())
            os.remove(db())
            write(db(), b"new database")
            os.utime(db(), ns=(st.st_atime_ns, st.st_mtime_ns))

        for change, want in ((through_a_shared_mapping, b"MAP database"), (rewritten_in_place, b"OLD database"),
                             (made_anew, b"new database")):
            with self.subTest(change=change.__name__):
                shutil.rmtree(self.app, ignore_errors=True)
                self.make_old_data()
                out = self.restore_changing(change)
                kept = self.kept_folder()
                self.assertEqual(tree(kept), {"kuv.db": want})
                self.assertIn("！提示：旧数据目录已保留：\n  %s\n  其中有 1 处不在刚才的自动备份中，删除它会丢失这些内容：\n"
                              "  - 已改动：kuv.db\n" % native_path(kept), out)
                self.assert_reported_as_kept(kept, ["kuv.db"])

    @unittest.skipIf(is_wine(), "the writer finds the file's new name through /proc")
    def test_a_write_during_the_removal_by_a_program_holding_the_file_open_is_kept(self):
        # Enough old files that the removal takes a while; the folder "a" is among the last.
        for d in range(30):
            for i in range(100):
                write(os.path.join(self.data, "d%03d" % d, "%03d.txt" % i), b"old %d %d" % (d, i))
        self.make_old_data()
        target = os.path.join(self.data, "a", "held-open.txt")
        write(target, b"old")
        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS)
        # Holds the file open; appends once its name moves under data.removing-, then keeps it.
        writer = subprocess.Popen([sys.executable, "-c",
                                   "import os, sys, time\n"
                                   "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)\n"
                                   "print('open', flush=True)\n"
                                   "while 'data.removing-' not in os.readlink('/proc/self/fd/%d' % fd):\n"
                                   "    time.sleep(0.0002)\n"
                                   "os.write(fd, b' appended'); print('appended', flush=True); sys.stdin.read()\n",
                                   target], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(writer.wait)
        self.addCleanup(writer.stdout.close)
        self.addCleanup(writer.stdin.close)
        self.assertEqual(writer.stdout.readline(), b"open\n")
        out = command_output(self.run_tool("2\ny\n0\n", env=self.env()))
        self.assertEqual(writer.stdout.readline(), b"appended\n")
        self.assertIn("√ 还原完成。", out)
        kept = self.kept_folder()
        self.assertEqual(tree(kept), {"a/": None, "a/held-open.txt": b"old appended"})

    def test_an_archive_that_brings_its_own_log_keeps_the_old_log_named(self):
        self.make_old_data()
        write(os.path.join(self.data, "log", "2026-01-01.log"), b"what happened")
        files = dict(ARCHIVE_FILES)
        files["log/theirs.log"] = b"archived log"
        make_backup(self.zip, files, ARCHIVE_DIRS + ["log"])
        out = command_output(self.run_tool("2\ny\n0\n", env=self.env()))
        kept = self.kept_folder()
        self.assertEqual(tree(kept), {"log/": None, "log/2026-01-01.log": b"what happened"})
        self.assertIn("！提示：旧数据目录已保留：\n  %s\n  其中有 1 处不在刚才的自动备份中，删除它会丢失这些内容：\n"
                      "  - log%s（应用日志，未能移入还原后的数据目录）\n" % (native_path(kept), sep()), out)
        self.assertIn("√ 还原完成。", out)
        self.assert_reported_as_kept(kept, ["log/2026-01-01.log"])

    def test_on_a_file_system_with_coarse_times_a_rewrite_in_the_same_tick_is_kept(self):
        mkfs = shutil.which("mkfs.vfat") or "/usr/sbin/mkfs.vfat"
        if is_wine() or os.geteuid() != 0 or not os.path.exists(mkfs):
            self.skipTest("a vfat loop mount needs root and mkfs.vfat (dosfstools) on Linux")
        image = os.path.join(self.base, "fat.img")
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        if subprocess.run([mkfs, image], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
            self.skipTest("mkfs.vfat failed")
        mnt = os.path.join(self.base, "fat")
        os.makedirs(mnt)
        if subprocess.run(["mount", "-o", "loop", image, mnt], stderr=subprocess.DEVNULL).returncode:
            self.skipTest("a loop mount failed here")
        self.addCleanup(subprocess.run, ["umount", "-l", mnt], stderr=subprocess.DEVNULL)
        self.app = os.path.join(mnt, "kuv-desktop")
        self.data = os.path.join(self.app, "data")
        self.make_old_data()
        self.restore_changing(lambda: self.rewrite_keeping_times(os.path.join(self.data, "kuv.db"), b"OLD"))
        kept = self.kept_folder()
        self.assertEqual(tree(kept), {"kuv.db": b"OLD database"})
        self.assert_reported_as_kept(kept, ["kuv.db"])

    def test_the_log_folder_survives_a_restore(self):
        self.make_old_data()
        write(os.path.join(self.data, "log", "2026-01-01.log"), b"what happened")
        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS)
        out = command_output(self.run_tool("2\ny\n0\n", env=self.env()))
        self.assertIn("  √ data/中文/记录.txt (6 B)\n"
                      "· 旧数据目录中的 log 目录（应用日志，不在备份中）已移入还原后的数据目录。\n"
                      "√ 还原完成。\n", out)
        want = archive_tree()
        want.update({"log/": None, "log/2026-01-01.log": b"what happened"})
        self.assertEqual(tree(self.data), want)
        self.assertEqual(os.listdir(self.app), ["data"])


if __name__ == "__main__":
    unittest.main()
