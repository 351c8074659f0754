"""Menu choice 3: listing the archives below the work root, choosing one, and the three outcomes."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

import harness
from harness import AUTO_DIR, BACKUP_DIR, IMPORT_DIR, WORK_ROOT

sys.path.insert(0, os.path.join(harness.ROOT, "tests", "archive"))
import tool_archives  # noqa: E402

HEADER = "\n====== 校验备份 ======\n"
PROMPT = "请输入要校验的编号（回车取消）: "


def manifest(files, encrypted=False, created="2024-05-06 07:08:09", dirs=None):
    return json.dumps({
        "version": 1, "tool": "kuv-backup", "createdAt": created, "encrypted": encrypted,
        "sourceDirName": "kuv-desktop", "sourceDataDir": "/d",
        "files": [{"path": p, "size": len(b), "sha256": hashlib.sha256(b).hexdigest()} for p, b in files.items()] or None,
        "dirs": dirs,
    }, indent=2) + "\n"


def write_backup(path, files, text=None, **kw):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for p, b in files.items():
            z.writestr(p, b)
        z.writestr("manifest.json", text if text is not None else manifest(files, **kw))


def human(n):
    for unit, shift in ((" GB", 30), (" MB", 20), (" KB", 10)):
        if n >= 1 << shift:
            return "%.2f%s" % (n / (1 << shift), unit)
    return "%d B" % n


class VerifyCase(harness.ToolTestCase):
    def p(self, *parts):
        """A path below the work root as the tool prints it."""
        return harness.sep().join(parts)

    def verify(self, choice):
        """Runs menu choice 3 with one answer; returns what the command printed."""
        out = self.run_tool("3\n" + choice).stdout
        self.assertIn(HEADER, out)
        body = out.split(HEADER, 1)[1]
        return body.split("\n请选择操作：", 1)[0]

    def put(self, rel, files=None, **kw):
        path = os.path.join(self.cwd, rel)
        write_backup(path, files if files is not None else {"data/a.txt": b"hello"}, **kw)
        return path


class ListingAndChoice(VerifyCase):
    def setUp(self):
        super().setUp()
        root = os.path.join(self.cwd, WORK_ROOT)
        self.paths = [
            self.put(os.path.join(WORK_ROOT, "A.ZIP")),
            self.put(os.path.join(WORK_ROOT, ".zip")),
            self.put(os.path.join(BACKUP_DIR, "b.zip")),
            self.put(os.path.join(BACKUP_DIR, "deep", "c.zip")),
            self.put(os.path.join(IMPORT_DIR, "d.zip")),
            self.put(os.path.join(AUTO_DIR, "e.zip")),
        ]
        for name in ("a.zip.bak", "zip", "x.zipx"):
            with open(os.path.join(root, name), "wb") as f:
                f.write(b"not listed")
        os.makedirs(os.path.join(root, "old.zip"))
        self.listing = [
            self.p(WORK_ROOT, ".zip"),
            self.p(WORK_ROOT, "A.ZIP"),
            self.p(WORK_ROOT, "备份目录", "b.zip"),
            self.p(WORK_ROOT, "备份目录", "deep", "c.zip"),
            self.p(WORK_ROOT, "导入备份目录", "d.zip"),
            self.p(WORK_ROOT, "还原时自动备份", "e.zip"),
        ]

    def listing_text(self):
        size = human(os.path.getsize(self.paths[0]))
        lines = ["  %d. %s  (%s)" % (i + 1, p, size) for i, p in enumerate(self.listing)]
        return "找到以下备份文件：\n" + "\n".join(lines) + "\n" + PROMPT

    def test_lists_every_zip_in_byte_order_with_sizes(self):
        out = self.verify("1\n")
        self.assertTrue(out.startswith(self.listing_text()), out)

    def test_choices_that_pick_the_second_archive(self):
        for choice in (" 2 ", "+2", "2"):
            with self.subTest(choice=choice):
                out = self.verify(choice + "\n")
                self.assertEqual(out, self.listing_text() + "\n正在校验：%s\n√ 校验通过：1 个文件，创建于 2024-05-06 07:08:09，数据未加密\n"
                                 % self.listing[1])

    def test_invalid_choices(self):
        for choice in ("0", "-1", "abc", "1.5", "2x", "7", "99999999999999999999999"):
            with self.subTest(choice=choice):
                self.assertEqual(self.verify(choice + "\n"), self.listing_text() + "✗ 编号无效。\n")

    def test_empty_answer_and_end_of_input_cancel(self):
        self.assertEqual(self.verify("\n"), self.listing_text() + "已取消。\n")
        self.assertEqual(self.verify("   \n"), self.listing_text() + "已取消。\n")
        out = self.run_tool("3\n").stdout
        self.assertIn(PROMPT + "已取消。\n", out)
        self.assertTrue(out.endswith("\n再见。\n"), out)


class Outcomes(VerifyCase):
    def only(self, **kw):
        self.put(os.path.join(BACKUP_DIR, "x.zip"), **kw)
        return self.verify("1\n").split("\n正在校验：%s\n" % self.p(WORK_ROOT, "备份目录", "x.zip"), 1)[1]

    def test_encryption_suffixes_and_empty_creation_time(self):
        cases = [
            (dict(encrypted=True), "√ 校验通过：1 个文件，创建于 2024-05-06 07:08:09，数据已启用加密\n"),
            (dict(encrypted=None), "√ 校验通过：1 个文件，创建于 2024-05-06 07:08:09，加密状态未知\n"),
            # The space is part of the line's text; an empty time adds nothing after it.
            (dict(encrypted=False, created=""), "√ 校验通过：1 个文件，创建于 ，数据未加密\n"),
        ]
        for kw, want in cases:
            with self.subTest(**kw):
                self.assertEqual(self.only(**kw), want)

    def test_problem_list_with_a_multi_line_digest_mismatch(self):
        files = {"data/a.txt": b"hello", "data/b.txt": b"world"}
        text = manifest(files).replace(hashlib.sha256(b"world").hexdigest(), "0" * 64)
        self.put(os.path.join(BACKUP_DIR, "x.zip"), files=dict(files, **{"data/extra": b"!"}), text=text)
        out = self.verify("1\n").split("正在校验：", 1)[1].split("\n", 1)[1]
        self.assertEqual(out, "✗ 校验未通过，共 2 个问题：\n"
                         "  - SHA-256 不符: data/b.txt\n"
                         "    manifest: " + "0" * 64 + "\n"
                         "    实际:    " + hashlib.sha256(b"world").hexdigest() + "\n"
                         "  - manifest 未记录的多余条目: data/extra\n")

    def test_cause_is_said_in_words_before_the_technical_message(self):
        # Broken files as a user meets them: each outcome names what the file is and what to do,
        # then keeps the reader's own message for support.
        whole = os.path.join(self.cwd, "whole.zip")
        write_backup(whole, {"data/a.txt": b"hello" * 1000})
        with open(whole, "rb") as f:
            backup = f.read()
        stored = os.path.join(self.cwd, "stored.zip")
        with zipfile.ZipFile(stored, "w", zipfile.ZIP_STORED) as z:
            z.writestr("data/a.txt", b"hello" * 1000)
            z.writestr("manifest.json", manifest({"data/a.txt": b"hello" * 1000}))
        with open(stored, "rb") as f:
            flipped = bytearray(f.read())
        flipped[flipped.index(b"hello") + 7] ^= 1
        no_manifest = os.path.join(self.cwd, "no-manifest.zip")
        with zipfile.ZipFile(no_manifest, "w") as z:
            z.writestr("kuv.db", b"x")
        with open(no_manifest, "rb") as f:
            foreign = f.read()
        damaged_manifest = os.path.join(self.cwd, "damaged.zip")
        write_backup(damaged_manifest, {"data/a.txt": b"x"}, text='{"version": 1, "files": [')
        with open(damaged_manifest, "rb") as f:
            damaged = f.read()
        # Too long for one line beside its label: the cause goes on a line of its own.
        opening = "  技术原因：\n    无法打开 zip 文件: zip: not a valid zip file "
        cases = [
            ("cut short", backup[:len(backup) // 2],
             "✗ 文件不完整（可能下载或复制中断），请重新复制这个备份。\n" + opening),
            ("not an archive", "这是一个文本文件".encode() * 10,
             "✗ 文件已损坏，或者不是 zip 备份，请换一个备份。\n" + opening),
            ("no manifest", foreign,
             "✗ 不是本工具的备份，请换成本工具备份出的 zip 文件。\n"
             "  技术原因：包内缺少 manifest.json，不是本工具创建的备份\n"),
            ("damaged manifest", damaged,
             "✗ 备份中的文件清单已损坏，请换一个备份。\n  技术原因：manifest 解析失败（文件可能损坏）: "),
            ("damaged content", bytes(flipped),
             "✗ 校验未通过，共 1 个问题：\n  - 读取失败: data/a.txt\n"
             "    内容已损坏（与备份时记录的校验值不符），请换一个备份。\n    技术原因：zip: checksum error"),
        ]
        path = os.path.join(self.cwd, BACKUP_DIR, "x.zip")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        for name, data, want in cases:
            with self.subTest(name):
                with open(path, "wb") as f:
                    f.write(data)
                out = self.verify("1\n").split("正在校验：", 1)[1].split("\n", 1)[1]
                self.assertTrue(out.startswith(want), out)

    def test_archives_of_independent_tools(self):
        made = tempfile.mkdtemp(prefix="kuv-tools-")
        self.addCleanup(shutil.rmtree, made, ignore_errors=True)
        subprocess.run([sys.executable, tool_archives.__file__, made], check=True, stdout=subprocess.DEVNULL)
        dest = os.path.join(self.cwd, BACKUP_DIR)
        os.makedirs(dest, exist_ok=True)
        for name in sorted(os.listdir(made)):
            os.replace(os.path.join(made, name), os.path.join(dest, name))
        names = sorted(n for n in os.listdir(dest) if n.endswith(".zip"))
        self.assertGreaterEqual(len(names), 6)
        for i, name in enumerate(names):
            with self.subTest(archive=name):
                out = self.verify("%d\n" % (i + 1)).split("正在校验：", 1)[1].split("\n", 1)[1]
                if name.startswith("ok-"):
                    self.assertEqual(out, "√ 校验通过：4 个文件，创建于 2024-05-06 07:08:09，数据未加密\n")
                else:
                    self.assertTrue(out.startswith("✗ 校验未通过，共 1 个问题：\n  - 读取失败: data/kuv.db\n    "), out)
                    self.assertIn("\n    技术原因：zip: ", out)


class ChangesWhileRunning(VerifyCase):
    """The work root or an archive changes between the tool's start and the answer."""

    def interactive(self, wait_for, action, answer):
        proc = subprocess.Popen(harness.command(), cwd=self.cwd, env=harness.tool_env(), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        seen = b""
        steps = list(zip(wait_for, action, answer))
        try:
            for marker, act, text in steps:
                while not seen.endswith(marker.encode("utf-8")):
                    b = proc.stdout.read(1)
                    if not b:
                        self.fail("tool ended early: " + seen.decode("utf-8", "replace"))
                    seen += b
                act()
                proc.stdin.write(text.encode("utf-8"))
                proc.stdin.flush()
            proc.stdin.close()
            seen += proc.stdout.read()
        finally:
            proc.stdout.close()
            proc.wait(timeout=60)
        return seen.decode("utf-8")

    def test_work_root_deleted_gives_the_empty_listing(self):
        self.put(os.path.join(BACKUP_DIR, "x.zip"))
        rm = lambda: shutil.rmtree(os.path.join(self.cwd, WORK_ROOT))
        out = self.interactive(["> "], [rm], ["3\n"])
        # The current folder as the system spells it: ".\\" on Windows.
        self.assertIn(HEADER + "在 .%s%s 下没有找到任何 zip 备份文件。\n" % (harness.sep(), WORK_ROOT), out)

    def test_archive_removed_after_listing_fails_at_opening(self):
        path = self.put(os.path.join(BACKUP_DIR, "x.zip"))
        out = self.interactive(["> ", PROMPT], [lambda: None, lambda: os.remove(path)], ["3\n", "1\n"])
        line = out.split("正在校验：", 1)[1].split("\n")[1]
        self.assertTrue(line.startswith("✗ 无法打开 zip 文件: "), line)


@unittest.skipIf(harness.is_wine(), "symbolic links made on Linux are not links to a Windows program")
class Links(VerifyCase):
    def test_walk_does_not_descend_through_a_linked_folder(self):
        outside = os.path.join(self.cwd, "outside")
        self.put(os.path.join("outside", "hidden.zip"))
        self.put(os.path.join(BACKUP_DIR, "x.zip"))
        os.symlink(outside, os.path.join(self.cwd, BACKUP_DIR, "link"))
        out = self.verify("\n")
        self.assertIn("  1. %s  (" % self.p(WORK_ROOT, "备份目录", "x.zip"), out)
        self.assertNotIn("hidden.zip", out)

    def test_a_link_is_listed_and_a_size_that_cannot_be_read_is_left_empty(self):
        self.put(os.path.join(BACKUP_DIR, "x.zip"))
        os.symlink(os.path.join(self.cwd, "nowhere.zip"), os.path.join(self.cwd, BACKUP_DIR, "gone.zip"))
        out = self.verify("1\n")
        gone = self.p(WORK_ROOT, "备份目录", "gone.zip")
        self.assertIn("  1. %s  ()\n  2. %s  (" % (gone, self.p(WORK_ROOT, "备份目录", "x.zip")), out)
        self.assertIn("\n正在校验：%s\n✗ 无法打开 zip 文件: " % gone, out)


if __name__ == "__main__":
    unittest.main()
