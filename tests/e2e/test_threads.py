"""A process that can start no thread (a process limit reached): the backup and the verification
do their work on the one thread they have, and the restore, which needs its interrupt watcher,
stops with a clear error before it touches anything. Nothing ends the process abnormally."""
import json
import os
import shutil
import sqlite3
import stat
import tempfile
import unittest
import zipfile

from harness import (BACKUP_DIR, IMPORT_DIR, ToolTestCase, command_output, is_root, is_wine,
                     tool_env, write)

NOBODY = 65534


@unittest.skipIf(is_wine(), "a limit on the threads of a process is set with prlimit, on Linux")
class NoThreadsTest(ToolTestCase):
    def setUp(self):
        super().setUp()
        if not shutil.which("prlimit") or (is_root() and not shutil.which("setpriv")):
            self.skipTest("needs prlimit (and setpriv when run as root)")
        self.base = tempfile.mkdtemp(prefix="kuv-data-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.data = os.path.join(self.base, "data")
        os.makedirs(self.data)
        con = sqlite3.connect(os.path.join(self.data, "kuv.db"))
        con.execute("CREATE TABLE config (key TEXT, value TEXT)")
        con.commit()
        con.close()
        # Several blocks of several files: enough work for every core.
        for i in range(6):
            write(os.path.join(self.data, "notes", "n%d.txt" % i), (b"note %d " % i) * 60000)
        write(os.path.join(self.data, "big.bin"), os.urandom(3 << 20))
        # Root is not held to a process limit: the tool then runs as nobody, who must be able to
        # write here.
        for folder in (self.cwd, self.base):
            for root, dirs, files in os.walk(folder):
                for name in dirs + files + ["."]:
                    p = os.path.join(root, name)
                    os.chmod(p, os.stat(p).st_mode | stat.S_IRWXU | stat.S_IRWXG | stat.S_IRWXO)

    def run_limited(self, stdin_text):
        return self.run_tool(stdin_text, env=tool_env(data_dir=self.data), max_processes=1,
                             user=NOBODY if is_root() else None)

    def test_backup_and_verify_work_on_one_thread(self):
        run = self.run_limited("1\ny\n3\n1\n0\n")
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertIn("√ 备份完成。\n", run.stdout)
        archives = os.listdir(os.path.join(self.cwd, BACKUP_DIR))
        self.assertEqual(len(archives), 1, archives)
        self.assertTrue(archives[0].endswith(".zip"), archives)
        with zipfile.ZipFile(os.path.join(self.cwd, BACKUP_DIR, archives[0])) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(len(json.loads(z.read("manifest.json"))["files"]), 8)
        self.assertIn("√ 校验通过", run.stdout)

    def test_restore_stops_with_a_clear_error_and_touches_nothing(self):
        self.run_limited("1\ny\n0\n")  # an archive of the data, to restore from
        made = os.listdir(os.path.join(self.cwd, BACKUP_DIR))
        self.assertEqual(len(made), 1, made)
        os.makedirs(os.path.join(self.cwd, IMPORT_DIR), exist_ok=True)
        shutil.copy(os.path.join(self.cwd, BACKUP_DIR, made[0]), os.path.join(self.cwd, IMPORT_DIR, made[0]))
        os.chmod(os.path.join(self.cwd, IMPORT_DIR), 0o777)
        before = sorted(os.listdir(self.base))
        run = self.run_limited("2\ny\n0\n")
        self.assertEqual(run.returncode, 0, run.stdout)
        out = command_output(run)
        self.assertIn("✗ 还原失败: 无法接管中断信号: 无法启动线程: ", out)
        self.assertNotIn("还原完成", out)
        # The data directory as it was, and neither a staging nor a set-aside directory beside it.
        self.assertEqual(sorted(os.listdir(self.base)), before)
        self.assertEqual(len(os.listdir(os.path.join(self.data, "notes"))), 6)


if __name__ == "__main__":
    unittest.main()
