"""After a restore, a notice when the safety backups in the auto-backup folder pile up: how many,
how much space, and that older ones may be deleted by hand. The tool deletes none of them."""
import os
import unittest

from harness import AUTO_DIR, sep, write
from test_restore import ARCHIVE_DIRS, ARCHIVE_FILES, RestoreTestCase, make_backup

NOTICE_HEAD = "· 自动备份文件夹 " + AUTO_DIR.replace(os.sep, sep()) + " 中已有 "


class SafetyBackupNoticeTest(RestoreTestCase):
    def restore_with_earlier_backups(self, sizes):
        for i, size in enumerate(sizes):
            write(os.path.join(self.cwd, AUTO_DIR, f"还原前自动备份-2026010{i + 1}-120000.zip"), b"z" * size)
        before = self.auto_backups()
        self.make_old_data()
        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS, encrypted=False)
        out = self.restore()
        self.assertIn("√ 还原完成。\n", out)
        after = self.auto_backups()
        self.assertEqual(len(after), len(before) + 1, "the new safety backup is added, none deleted")
        self.assertTrue(set(before) <= set(after))
        return out, after

    def test_more_than_a_few_safety_backups_are_counted_with_their_size(self):
        out, after = self.restore_with_earlier_backups([1000, 2000, 3000])
        total = sum(os.path.getsize(os.path.join(self.cwd, AUTO_DIR, name)) for name in after)
        size = f"{total} B" if total < 1024 else f"{total / 1024:.2f} KB"
        self.assertTrue(out.endswith("· 数据未加密，直接打开澄川看板即可。\n" + NOTICE_HEAD + "4 个备份，共 " + size +
                                     "；\n  本工具不会删除它们，确认数据无误后，较旧的可以手动删除。\n"), out)

    def test_a_few_small_ones_earn_no_notice(self):
        out, _ = self.restore_with_earlier_backups([1000, 2000])
        self.assertNotIn(NOTICE_HEAD, out)
        self.assertTrue(out.endswith("· 数据未加密，直接打开澄川看板即可。\n"), out)


if __name__ == "__main__":
    unittest.main()
