"""Names from the disk inside failure messages: a name holding control characters must reach the
terminal escaped, in the message as in the listing, or it could clear the screen, retitle the
window or ring the bell. The only control bytes the tool itself prints are line ends."""
import os
import re
import shutil
import tempfile
import unittest

import harness
from harness import IMPORT_DIR, ToolTestCase, write

# ESC opens a sequence that clears the screen, OSC retitles the window, BEL ends it.
HOSTILE = "\x1b[2J\x1b]0;owned\x07"
HOSTILE_SHOWN = "\\x1b[2J\\x1b]0;owned\\x07"
CONTROL = re.compile(rb"[\x00-\x09\x0b-\x1f\x7f]")


@unittest.skipIf(harness.is_wine(), "names with control characters and symbolic links are made on Linux")
class NamesInFailures(ToolTestCase):
    def assertNoControlBytes(self, raw):
        found = CONTROL.search(raw)
        self.assertIsNone(found, raw[max(0, found.start() - 80):found.end() + 80] if found else None)

    def test_a_dangling_link_in_the_import_folder_fails_to_open_with_its_name_escaped(self):
        folder = os.path.join(self.cwd, IMPORT_DIR)
        os.makedirs(folder)
        os.symlink(os.path.join(self.cwd, "nowhere.zip"), os.path.join(folder, HOSTILE + ".zip"))
        run = self.run_tool("3\n1\n0\n")
        self.assertNoControlBytes(run.raw)
        shown = os.path.join(IMPORT_DIR, HOSTILE_SHOWN + ".zip")
        self.assertIn("\n正在校验：%s\n✗ 无法打开 zip 文件: " % shown, run.stdout)
        failure = run.stdout.split("✗ 无法打开 zip 文件: ", 1)[1].split("\n", 1)[0]
        self.assertIn(shown, failure)

    def test_a_data_directory_that_cannot_be_walked_fails_with_the_path_escaped(self):
        # A folder path longer than the system takes (PATH_MAX) cannot be listed, by root either.
        base = tempfile.mkdtemp(prefix="kuv-data-")
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        data = os.path.join(base, "data")
        write(os.path.join(data, "kuv.db"), b"db")
        fd = os.open(data, os.O_RDONLY)
        depth = 0
        while depth * 250 < 4200:
            name = HOSTILE + "d" * (250 - len(HOSTILE))
            os.mkdir(name, dir_fd=fd)
            inner = os.open(name, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = inner
            depth += 1
        os.close(fd)
        run = self.run_tool("1\ny\n0\n", env=harness.tool_env(data_dir=data))
        self.assertNoControlBytes(run.raw)
        self.assertIn("遍历数据目录失败: ", run.stdout)
        self.assertIn(HOSTILE_SHOWN, run.stdout)
        self.assertEqual(os.listdir(os.path.join(self.cwd, harness.BACKUP_DIR)), [])


if __name__ == "__main__":
    unittest.main()
