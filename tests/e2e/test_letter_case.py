"""Letter case as a Windows file system sees it: names that one Windows folder holds as one file
are refused by verification (menu choice 3) in the .exe, whatever the script and however many
names came before; the Linux program restores onto Linux, where they are two files. The
committed table of letter-case classes is what its script makes of the Unicode data.
"""
import hashlib
import json
import os
import subprocess
import sys
import unittest

import harness
from harness import WORK_ROOT

sys.path.insert(0, os.path.join(harness.ROOT, "tests", "archive"))
import hostile_archives as ha  # noqa: E402

HEADER = "\n====== 校验备份 ======\n"
UNICODE_DATA = "/usr/share/unicode/UnicodeData.txt"
SCRIPT = os.path.join(harness.ROOT, "scripts", "gen-case-fold-table.py")
TABLE = os.path.join(harness.ROOT, "src", "text", "case_fold_table.h")

PAIRS = [
    ("Σ", "ς"), ("Ạ", "ạ"), ("Ά", "ά"), ("Ա", "ա"), ("Ⅰ", "ⅰ"), ("Ⓐ", "ⓐ"), ("Ǎ", "ǎ"), ("Ѣ", "ѣ"),
    ("µ", "Μ"),
]


def verify(test, data):
    """The lines menu choice 3 prints for the archive after its "正在校验" line."""
    path = os.path.join(test.cwd, WORK_ROOT, "x.zip")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    out = test.run_tool("3\n1\n").stdout
    body = out.split(HEADER, 1)[1].split("\n请选择操作：", 1)[0]
    return body.split("正在校验：", 1)[1].split("\n")[1:]


def passed(files):
    return ["√ 校验通过：%d 个文件，创建于 2024-05-06 07:08:09，数据未加密" % files, ""]


def clash(name):
    return ["✗ 校验未通过，共 1 个问题：", "  - 无法还原的路径: 与另一路径仅大小写不同: " + name, ""]


class CasePairs(harness.ToolTestCase):
    def test_each_pair_is_one_name_to_the_exe(self):
        for a, b in PAIRS:
            with self.subTest(a + b):
                data = ha.name_set(["data/%s.txt" % a, "data/%s.txt" % b])
                want = clash("data/%s.txt" % b) if harness.is_wine() else passed(2)
                self.assertEqual(verify(self, data), want)

    def test_still_caught_at_the_most_folders_an_archive_may_name(self):
        # 261 174 folders in deep chains of one-letter names, listed before the files (a 520 KB
        # manifest), then data/Q and data/q. One more chain passes the folder limit, whose line
        # test_hostile shows.
        data = deep_chains_then_q(174)
        self.assertEqual(verify(self, data), clash("data/q") if harness.is_wine() else passed(2))


def deep_chains_then_q(chains):
    """chains folders, each data/cN and then 1 500 levels of "a", listed before the files data/Q
    and data/q."""
    dirs = ["data/c%d%s" % (i, "/a" * 1500) for i in range(chains)]
    files = [("data/Q", ha.HELLO), ("data/q", ha.HELLO)]
    doc = {"version": 1, "tool": "kuv-backup", "createdAt": "2024-05-06 07:08:09", "encrypted": False,
           "sourceDirName": "kuv-desktop", "sourceDataDir": "/d", "dirs": dirs,
           "files": [{"path": p, "size": len(b), "sha256": hashlib.sha256(b).hexdigest()} for p, b in files]}
    return ha.zipfile_archive(files + [("manifest.json", json.dumps(doc))])


@unittest.skipUnless(os.path.exists(UNICODE_DATA), "the Unicode data (package unicode-data) is not installed")
class GeneratedTable(unittest.TestCase):
    def test_committed_table_is_the_scripts_output(self):
        made = subprocess.run([sys.executable, SCRIPT, UNICODE_DATA], check=True, stdout=subprocess.PIPE).stdout
        with open(TABLE, "rb") as f:
            self.assertEqual(f.read(), made, "run scripts/gen-case-fold-table.py > src/text/case_fold_table.h")


if __name__ == "__main__":
    unittest.main()
