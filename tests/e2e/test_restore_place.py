"""What verification and the restore say of the same archive and the same data: the names are
measured at the one place a restore writes them, and a safety backup that does not read back
names the files of the current data that stop the restore."""
import os
import unittest

from harness import AUTO_DIR, command_output, is_wine
from test_restore import ARCHIVE_DIRS, ARCHIVE_FILES, RestoreTestCase, make_backup, tree

VERIFY_HEAD = "\n====== 校验备份 ======\n"


class LinkedDeepDataDirectoryTest(RestoreTestCase):
    """The configured data directory is a short link to a folder so deep that the archive's
    longest name, put in place there, passes the system's path limit."""

    @unittest.skipIf(is_wine(), "Linux symbolic links are not Windows links to the .exe under Wine")
    def test_verification_and_restore_refuse_with_the_same_reason(self):
        deep = os.path.realpath(self.base)
        while len(deep) < 3990:
            deep = os.path.join(deep, "d" * min(200, 3990 - len(deep) - 1))
        os.makedirs(deep)
        with open(os.path.join(deep, "kuv.db"), "wb") as f:
            f.write(b"old database")
        os.makedirs(self.app)
        os.symlink(deep, self.data)
        long_name = "n" * 150
        make_backup(self.zip, {"kuv.db": b"db", long_name: b"long"})
        reason = "还原后的完整路径超过 4095 字节: data/" + long_name

        verified = command_output(self.run_tool("3\n1\n0\n", env=self.env()))
        self.assertIn("✗ 校验未通过，共 1 个问题：\n", verified)
        self.assertIn(reason + "\n", verified)

        restored = self.restore()
        self.assertIn("✗ 备份校验未通过（1 个问题），已中止还原：\n", restored)
        self.assertIn(reason + "\n", restored)
        self.assertNotIn("确认执行还原", restored)
        self.assertEqual(tree(deep), {"kuv.db": b"old database"})


class ReadBackNamesItsProblemsTest(RestoreTestCase):
    """Current data that the backup rules refuse: the restore stops before touching it, and says
    which file and which rule, in the lines verification uses."""

    @unittest.skipIf(is_wine(), "a file named con, or with a backslash, cannot exist on Windows")
    def test_each_refused_name_is_listed_with_its_rule(self):
        self.make_old_data()
        # Each name and the lines verification gives it. A name that is not UTF-8 is recorded
        # with U+FFFD in the manifest, so its entry is found under neither name.
        refused = {
            b"con": ["不安全路径: Windows 保留设备名: data/con"],
            b"a\\b.txt": ["不安全路径: 包含反斜杠: data/a\\b.txt"],
            b"bad\xff.txt": ["缺失文件: data/bad\ufffd.txt", "manifest 未记录的多余条目: data/bad\\xff.txt"],
        }
        for name in refused:
            with open(os.path.join(os.fsencode(self.data), name), "wb") as f:
                f.write(b"the user's own file")
        before = tree(self.data)
        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS)

        out = self.restore()
        listed = [line for lines in refused.values() for line in lines]
        for line in listed:
            self.assertIn("\n  - " + line + "\n", out)
        self.assertIn("✗ 还原前自动备份失败，为保护现有数据，已中止还原： "
                      "自动备份回读校验未通过（%d 个问题），已删除该备份包\n"
                      "  请先把上述文件改名或移出数据目录，再重新还原：自动备份必须能完整保存现有数据。\n" % len(listed),
                      out)
        self.assertEqual(tree(self.data), before)
        self.assertEqual(self.auto_backups(), [])


if __name__ == "__main__":
    unittest.main()
