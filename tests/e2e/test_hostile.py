"""Archives built to hurt: fantasy manifests, overlapping entries, names that are not what they seem.

Each case is bytes made by tests/archive/hostile_archives.py (never by the tool's writer) and what
the verify command must print for them. The memory cases also run the Linux binary under a
256 MiB address-space limit, which it must finish within, with the same outcome.
"""
import io
import os
import resource
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest
import zipfile

import harness
from harness import IMPORT_DIR, WORK_ROOT

sys.path.insert(0, os.path.join(harness.ROOT, "tests", "archive"))
import hostile_archives as ha  # noqa: E402

HEADER = "\n====== 校验备份 ======\n"
LIMIT = 256 << 20
SHOWN = 100  # problems of one kind listed before the rest are summed up


def sanitized_binary():
    """An address-space limit cannot hold a binary built with AddressSanitizer."""
    with open(harness.BIN, "rb") as f:
        return b"__asan_init" in f.read()


def limited():
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))


class Hostile(harness.ToolTestCase):
    def verify(self, data, memory_limit=False):
        """Verifies the archive through menu choice 3; returns the command's lines after the
        "正在校验" line."""
        path = os.path.join(self.cwd, WORK_ROOT, "x.zip")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        if memory_limit:
            env = harness.tool_env()
            res = subprocess.run(harness.command(env), input="3\n1\n".encode(), cwd=self.cwd, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limited, timeout=300)
            self.assertEqual(res.returncode, 0, res.stderr.decode(errors="replace")[-2000:])
            out = res.stdout.decode("utf-8")
        else:
            out = self.run_tool("3\n1\n").stdout
        body = out.split(HEADER, 1)[1].split("\n请选择操作：", 1)[0]
        return body.split("正在校验：", 1)[1].split("\n")[1:]

    def summary(self, kind, total):
        return "  - 另有 %d 个同类问题未列出（%s）" % (total - SHOWN, kind)

    def restore(self, data, answers="2\ny\n0\n", old=None):
        """Restores the archive through menu choice 2 over a data directory holding `old` (by
        default kuv.db alone); returns (output, data directory)."""
        data_dir = os.path.join(self.cwd, "appdata", "data")
        for rel, content in (old or {"kuv.db": b"old db"}).items():
            harness.write(os.path.join(data_dir, rel), content)
        path = os.path.join(self.cwd, IMPORT_DIR, "x.zip")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        env = harness.tool_env(data_dir=data_dir)
        if harness.is_wine():
            env["WINEPATH"] = harness.native_path(harness.fake_tasklist_dir())
            env["FAKE_TASKLIST_OUTPUT"] = harness.NO_TASKS
        return self.run_tool(answers, env=env).stdout, data_dir


@unittest.skipIf(harness.is_wine(), "the address-space limit is set on the Linux process")
class FantasyManifests(Hostile):
    """A 16 MiB manifest that compresses 1000:1 in a 17 KB archive."""

    def setUp(self):
        super().setUp()
        if sanitized_binary():
            self.skipTest("built with a sanitizer")

    def test_millions_of_useless_file_elements_are_summed_up(self):
        for element in ("{}", "null"):
            with self.subTest(element=element):
                data, count = ha.fantasy_files(element)
                self.assertLess(len(data), 64 * 1024)
                lines = self.verify(data, memory_limit=True)
                unsafe = ["  - 不安全路径: 空路径"] * SHOWN
                self.assertEqual(lines, [
                    "✗ 校验未通过，共 %d 个问题：" % (SHOWN + 2),
                    *unsafe,
                    self.summary("不安全路径", count),
                    "  - manifest 未记录的多余条目: data/a.txt",
                    "",
                ])

    def test_millions_of_empty_directories_are_summed_up(self):
        data, count = ha.fantasy_dirs()
        lines = self.verify(data, memory_limit=True)
        self.assertEqual(lines, [
            "✗ 校验未通过，共 %d 个问题：" % (SHOWN + 1),
            *["  - 不安全目录: 空路径"] * SHOWN,
            self.summary("不安全目录", count),
            "",
        ])

    def test_one_real_path_listed_a_hundred_thousand_times_passes(self):
        data, count = ha.one_path_repeated()
        lines = self.verify(data, memory_limit=True)
        self.assertEqual(lines, ["√ 校验通过：%d 个文件，创建于 2024-05-06 07:08:09，加密状态未知" % count, ""])

    def test_a_name_of_16_million_bytes_is_cut_never_decoded(self):
        head = "data/" + "\\xff" * 59 + "…（共 %d 字节）" % (5 + ha.MAX_MANIFEST - 4096)
        for where, kind in (("file", "不安全路径"), ("dir", "不安全目录")):
            with self.subTest(where):
                lines = self.verify(ha.huge_manifest_name(where), memory_limit=True)
                want = ["✗ 校验未通过，共 1 个问题：", "  - %s: 路径过长: %s" % (kind, head)]
                self.assertEqual(lines, want + [""])

    def test_nesting_deeper_than_ten_thousand_levels_is_a_decode_error(self):
        lines = self.verify(ha.deep_nesting(), memory_limit=True)
        self.assertEqual(len(lines), 4, lines)
        self.assertEqual(lines[:2], ["✗ 备份中的文件清单已损坏，请换一个备份。", "  技术原因："])
        self.assertRegex(lines[2], r"^    manifest 解析失败（文件可能损坏）: nesting deeper than 10000 levels "
                                   r"at offset \d+$")


# What a cause means to the user, said before the reader's own message.
BROKEN = "文件已损坏，或者不是 zip 备份，请换一个备份。"
TOO_LARGE = "超出本工具能处理的大小：不是本工具的备份，或内容已损坏。"
DAMAGED = "内容已损坏（与备份时记录的校验值不符），请换一个备份。"
UNSUPPORTED = "不是本工具的备份（用了本工具不支持的 zip 功能）。"


def open_failed(advice, message):
    line = "  技术原因：无法打开 zip 文件: zip: " + message
    # Past 80 columns the cause goes on a line of its own under its label.
    if sum(1 if ord(c) < 0x80 else 2 for c in line) > 80:
        return ["✗ " + advice, "  技术原因：", "    无法打开 zip 文件: zip: " + message]
    return ["✗ " + advice, line]


def read_failed(name, advice, message):
    return ["  - 读取失败: " + name, "    " + advice, "    技术原因：zip: " + message]


class ReaderLimits(Hostile):
    def test_cases(self):
        cases = [
            ("numbers beyond a double under unknown keys", ha.huge_numbers_under_unknown_keys(),
             ["√ 校验通过：1 个文件，创建于 2024-05-06 07:08:09，数据未加密"]),
            ("40 local headers reaching one Deflate stream", ha.shared_stream_bomb(),
             open_failed(BROKEN, "entries overlap (possible zip bomb)")),
            ("a local name shorter than the central one", ha.short_local_name(),
             ["✗ 校验未通过，共 1 个问题：",
              "  - 本地文件头与中央目录不符（文件名）: data/a-rather-long-name.txt"]),
            ("a data descriptor missing altogether", ha.missing_descriptor(),
             ["✗ 校验未通过，共 1 个问题："] + read_failed("data/a.txt", BROKEN, "data descriptor is missing")),
            ("a recorded size of 2^64-1", ha.largest_recorded_size(),
             ["✗ 校验未通过，共 4 个问题：",
              "  - 大小不符: data/a.txt（manifest 5，实际 18446744073709551615）",
              "  - zip 条目超过单文件上限: data/a.txt (17179869184.00 GB)"]
             + read_failed("data/a.txt", DAMAGED,
                           "entry data is shorter than its recorded size (5 of 18446744073709551615 bytes)")
             + ["  - zip 实际总大小 17179869184.00 GB 超过上限 4.00 GB"]),
            ("names holding NUL, which no system can create",
             ha.names_archive([b"data/a\0x", b"data/a\0y"]),
             ["✗ 校验未通过，共 2 个问题：", "  - 不安全路径: 包含 NUL 字符: data/a\\x00x",
              "  - 不安全路径: 包含 NUL 字符: data/a\\x00y"]),
            ("a line break and escape sequences in a listed name",
             ha.assemble([{"name": "data/a.txt", "data": ha.HELLO},
                          ha.manifest_record([("data/a.txt", ha.HELLO), ("data/b\n√ fake\x1b[2J", ha.HELLO)])]),
             ["✗ 校验未通过，共 1 个问题：",
              # Windows cannot create the name at all; elsewhere it is simply missing.
              "  - 不安全路径: Windows 不允许的字符: data/b\\x0a√ fake\\x1b[2J" if harness.is_wine()
              else "  - 缺失文件: data/b\\x0a√ fake\\x1b[2J"]),
        ]
        for what, data, want in cases:
            with self.subTest(what):
                self.assertEqual(self.verify(data), want + [""])

    def test_a_name_cannot_forge_a_line(self):
        names = [b"data/a.txt", b"data/b\n  - \xe2\x88\x9a fake\x1b[2J"]
        # An extra entry whose name would print a line of its own.
        data = ha.assemble([{"name": names[0], "data": ha.HELLO}, {"name": names[1], "data": ha.HELLO},
                            ha.manifest_record([("data/a.txt", ha.HELLO)])])
        self.assertEqual(self.verify(data), [
            "✗ 校验未通过，共 1 个问题：",
            "  - manifest 未记录的多余条目: data/b\\x0a  - √ fake\\x1b[2J",
            "",
        ])


ONE_PROBLEM = "✗ 校验未通过，共 1 个问题："

# Archives that another careful ZIP reader reads differently (other files, other bytes, or not
# at all), and what verify says of each; WhatOtherReadersSee shows what those readers make of
# them. Each passed before, apart from the damaged end record, which was called a multi-disk
# archive, and the two over the reader's limits. The data descriptor's size is refused although
# every reader here ignores it: a reader that streams the archive would take it.
ONE_READING = [
    ("the last end record's comment is cut short, an earlier one hides behind it",
     ha.hidden_end_record,
     open_failed(BROKEN, "the comment of the end of central directory record runs past the end of the file")),
    ("two entries of one name", ha.duplicate_names, [ONE_PROBLEM, "  - 包内有同名条目: data/a.txt"]),
    ("the local header names another file", lambda: ha.local_header_differs("name"),
     [ONE_PROBLEM, "  - 本地文件头与中央目录不符（文件名）: data/a.txt"]),
    ("the local header alone says encrypted", lambda: ha.local_header_differs("flags"),
     [ONE_PROBLEM, "  - 本地文件头与中央目录不符（标志位）: data/a.txt"]),
    ("the local header says stored", lambda: ha.local_header_differs("method"),
     [ONE_PROBLEM, "  - 本地文件头与中央目录不符（压缩方法）: data/a.txt"]),
    ("the local header's CRC-32 is another file's", lambda: ha.local_header_differs("crc"),
     [ONE_PROBLEM, "  - 本地文件头与中央目录不符（CRC-32）: data/a.txt"]),
    ("the local header's size is one less", lambda: ha.local_header_differs("sizes"),
     [ONE_PROBLEM, "  - 本地文件头与中央目录不符（大小）: data/a.txt"]),
    ("the data descriptor's size is one less", ha.descriptor_sizes_differ,
     [ONE_PROBLEM] + read_failed("data/a.txt", BROKEN, "data descriptor sizes differ from the central directory")),
    ("entry data running into the central directory", ha.data_over_directory,
     open_failed(BROKEN, 'data of "data/a.txt" overlaps the central directory or the end records')),
    ("a directory entry holding data", ha.directory_with_content, [ONE_PROBLEM, "  - 目录条目带有数据: data/sub"]),
    ("garbage in the end record's disk numbers", ha.damaged_end_record,
     open_failed(BROKEN, "end of central directory record is damaged (disk numbers 19280 and 65535)")),
    ("more entries than the reader takes", lambda: ha.bare_records(300000, 0),
     open_failed(TOO_LARGE, "the archive declares 300000 entries, more than the 262144 this tool reads")),
    ("names of 64 KiB, 300 of them", lambda: ha.long_names(300),
     open_failed(TOO_LARGE, "the names of the archive's entries take more than 16 MiB together")),
    # Each of these passed before: the records did not tile the file, or a field some readers
    # honour named another file.
    ("a second central directory before the end record", ha.two_directories,
     open_failed(BROKEN, "the 160 bytes in front of the first entry hold a ZIP record at offset 0")),
    ("a directory record beyond the end record's count", ha.record_beyond_count,
     open_failed(BROKEN, "central directory holds 56 bytes after the 2 entries it declares")),
    ("a zip64 end record pointing at another directory", lambda: ha.zip64_disagrees("offset"),
     open_failed(BROKEN, "the end record and the zip64 end record disagree (directory offset 963 and 848)")),
    ("a zip64 end record counting one more entry", lambda: ha.zip64_disagrees("count"),
     open_failed(BROKEN, "the end record and the zip64 end record disagree (entries on this disk 2 and 3)")),
    ("a Unicode Path field naming a path outside data/", lambda: ha.unicode_path(b"../../x"),
     open_failed(BROKEN, 'the Unicode Path extra field of "data/a.txt" names another file')),
    ("a Unicode Path field naming the manifest", lambda: ha.unicode_path(b"manifest.json"),
     open_failed(BROKEN, 'the Unicode Path extra field of "data/a.txt" names another file')),
    ("a local record in a gap before the first entry", ha.local_record_in_gap,
     open_failed(BROKEN, "the 45 bytes in front of the first entry hold a ZIP record at offset 0")),
    # A reader that streams the archive ends the entry at the fake descriptor and reads the rest
    # as another entry (StoredEntriesWithADescriptor).
    ("a stored entry with its sizes in a descriptor and a fake descriptor in its data",
     ha.stored_with_fake_descriptor,
     open_failed(UNSUPPORTED, 'stored entry "data/a.txt" has its sizes in a data descriptor, and its data holds '
                              'a data descriptor signature at byte 5, where a reader that streams the archive '
                              'would end it')),
    ("a stored entry with its sizes in a descriptor without the signature", ha.stored_with_unsigned_descriptor,
     open_failed(UNSUPPORTED, 'stored entry "data/a.txt" has its sizes in a data descriptor without the '
                              "descriptor's signature, so a reader that streams the archive cannot find where it "
                              "ends")),
    # An extra block whose last field runs past its end, the same in the local header and the
    # central record, which is read first. These passed before, read as if the cut field were not
    # there.
    ("an extra block whose last field runs past its end", lambda: ha.cut_extra_field("last"),
     open_failed(BROKEN, 'the extra field 0x000a of "data/a.txt" in the central directory runs 28 bytes past '
                         'the end of the extra block')),
    ("a Unicode Path field inside a field that runs past the extra block", lambda: ha.cut_extra_field("inside"),
     open_failed(BROKEN, 'the extra field 0xcafe of "data/a.txt" in the central directory runs 10 bytes past '
                         'the end of the extra block')),
    ("a Unicode Path field after the content of a field that runs past the extra block",
     lambda: ha.cut_extra_field("after"),
     open_failed(BROKEN, 'the extra field 0x5455 of "data/a.txt" in the central directory runs 10 bytes past '
                         'the end of the extra block')),
    ("bytes after the end of the Deflate stream", ha.bytes_after_deflate_end,
     [ONE_PROBLEM] + read_failed("data/a.txt", BROKEN, "compressed data continues after the end of the Deflate stream")),
    ("a local CRC-32 that is another file's, with the descriptor flag", ha.descriptor_with_local_crc,
     [ONE_PROBLEM, "  - 本地文件头与中央目录不符（CRC-32）: data/a.txt"]),
]

N300 = "data/" + "n" * 300
# Names a restore cannot write, which passed before: the verdict says so before any restore
# makes its safety backup.
RESTORABLE = [
    ("a file under a file", ha.name_set(["data/a", "data/a/b"]),
     [ONE_PROBLEM, "  - 无法还原的路径: 上级路径是文件: data/a，data/a/b"]),
    ("a file that is also a listed directory", ha.name_set(["data/a"], ["data/a"]),
     [ONE_PROBLEM, "  - 无法还原的目录: 既是文件又是目录: data/a"]),
    ("a file name of 300 bytes", ha.name_set([N300]),
     [ONE_PROBLEM, "  - 无法还原的路径: 名称超过 255 %s: %s" % ("个字符" if harness.is_wine() else "字节", N300)]),
    ("a directory name of 300 bytes", ha.name_set(["data/a"], [N300 + "/d"]),
     [ONE_PROBLEM, "  - 无法还原的目录: 名称超过 255 %s: %s/d" % ("个字符" if harness.is_wine() else "字节", N300)]),
    # One Windows folder cannot hold both; a Linux one can, and the Linux program restores onto
    # Linux.
    ("names differing only in letter case", ha.name_set(["data/A.txt", "data/a.txt"]),
     [ONE_PROBLEM, "  - 无法还原的路径: 与另一路径仅大小写不同: data/a.txt"] if harness.is_wine()
     else ["√ 校验通过：2 个文件，创建于 2024-05-06 07:08:09，数据未加密"]),
]


class OneReading(Hostile):
    def test_cases(self):
        for what, build, want in ONE_READING:
            with self.subTest(what):
                self.assertEqual(self.verify(build()), want + [""])

    def test_names_a_restore_cannot_write(self):
        for what, data, want in RESTORABLE:
            with self.subTest(what):
                self.assertEqual(self.verify(data), want + [""])

    def test_a_huge_created_at_is_cut_and_escaped(self):
        lines = self.verify(ha.huge_created_at())
        self.assertEqual(lines, ["√ 校验通过：1 个文件，创建于 " + "\\xff" * 256 + "…，加密状态未知", ""])

    @unittest.skipIf(harness.is_wine(), "inflating 4 GiB under Wine takes minutes; the rule is the same code")
    def test_the_work_stops_once_4_gib_were_inflated(self):
        # One entry claiming 2^60 bytes whose stream really inflates to 5 GiB (a 5 MB archive).
        lines = self.verify(ha.declared_bomb(1, 5 << 30, claim=1 << 60))
        huge = "1073741824.00 GB"
        self.assertEqual(lines, [
            "✗ 校验未通过，共 5 个问题：",
            "  - 文件超过单文件上限: data/big0 (%s)" % huge,
            "  - zip 条目超过单文件上限: data/big0 (%s)" % huge,
            "  - 已解压的数据超过 4.00 GB 上限，校验就此中止，其余文件未读取",
            "  - 总大小 %s 超过上限 4.00 GB" % huge,
            "  - zip 实际总大小 %s 超过上限 4.00 GB" % huge,
            "",
        ])

    def test_restore_extracts_nothing_of_an_archive_read_two_ways(self):
        out, data_dir = self.restore(ha.duplicate_names(), "2\ny\ny\n")
        self.assertIn("✗ 备份校验未通过（1 个问题），已中止还原：\n  - 包内有同名条目: data/a.txt\n", out)
        self.assertEqual(os.listdir(data_dir), ["kuv.db"])
        self.assertEqual(sorted(os.listdir(os.path.dirname(data_dir))), ["data"])


class FolderChains(Hostile):
    """A restore creates at most 262 144 folders, each counted once however it is named: a listed
    directory or a folder above a listed name. Deep chains name millions in a few kilobytes."""

    LINE = "无法还原的目录: 还原要建立的目录超过 262144 个（各级上级目录都计在内）: data/c0132/a/a/a/"

    def test_millions_of_folders_in_a_small_archive_are_refused(self):
        # 4 000 chains of 1 980 levels; the 133rd chain passes the limit.
        data = ha.folder_chains(4000)
        self.assertLess(len(data), 64 << 10)
        lines = self.verify(data)
        self.assertEqual(len(lines), 3, lines[:3])
        self.assertEqual(lines[0], "✗ 校验未通过，共 1 个问题：")
        self.assertTrue(lines[1].startswith("  - " + self.LINE) and lines[1].endswith("…"), lines[1][:200])
        self.assertEqual(lines[2], "")

        out, data_dir = self.restore(data)
        self.assertIn("✗ 备份校验未通过（1 个问题），已中止还原：\n  - " + self.LINE, out)
        self.assertEqual(os.listdir(data_dir), ["kuv.db"])
        self.assertEqual(sorted(os.listdir(os.path.dirname(data_dir))), ["data"])

    def test_as_many_as_a_restore_creates_pass(self):
        # 256 chains of 1 024 levels: 262 144 folders.
        data = ha.folder_chains(256, 1024)
        self.assertEqual(self.verify(data), ["√ 校验通过：1 个文件，创建于 2024-05-06 07:08:09，数据未加密", ""])


@unittest.skipUnless(harness.is_wine(), "what a Windows restore meets: a path past POSIX's 4 095 bytes, 8.3 names")
class WindowsRestores(Hostile):
    def test_a_deep_folder_chain(self):
        # Each level is made, and later flushed, through the handle of the one above it. Wine
        # itself resolves every level of the path again at each such call (hundreds of stat and
        # readlink calls a level at 200 levels), so its cost grows with depth squared: 100 levels
        # take 7 s here, 300 levels 58 s, and 8 000 would take hours, though the program does
        # one step a level. The chain is kept to a depth Wine makes in seconds.
        depth = 100
        out, data_dir = self.restore(ha.folder_chains(1, depth))
        self.assertIn("√ 还原完成。\n", out)
        fd = os.open(data_dir, os.O_RDONLY | os.O_DIRECTORY)
        try:
            self.assertEqual(sorted(os.listdir(fd)), ["c0000", "kuv.db"])
            for name in ["c0000"] + ["a"] * (depth - 1):
                inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = inner
            self.assertEqual(os.listdir(fd), [])
        finally:
            os.close(fd)
        self.assertEqual(sorted(os.listdir(os.path.dirname(data_dir))), ["data"])

    def test_a_file_named_like_the_short_name_of_another(self):
        # Wine gives longfilename.txt the 8.3 name LONG~LMQ.TXT; the second file, created new,
        # finds the first at once, before anything else is written.
        out, data_dir = self.restore(ha.name_set(["data/longfilename.txt", "data/LONG~LMQ.TXT", "data/z.txt"]))
        self.assertRegex(out, "✗ 还原失败: 解压失败 data/LONG~LMQ.TXT：暂存目录中这个名字已被占用（.*），"
                              "可能是同一文件夹中另一个文件的别名（如 Windows 的短文件名），还原已停止\n")
        self.assertNotIn("正在复核", out)
        with open(os.path.join(data_dir, "kuv.db"), "rb") as f:
            self.assertEqual(f.read(), b"old db")
        self.assertEqual(os.listdir(data_dir), ["kuv.db"])
        self.assertEqual(sorted(os.listdir(os.path.dirname(data_dir))), ["data"])


def read_by_tools(data, name, tmp):
    """What each independent reader installed here gives for one entry: its bytes, or None when
    it refuses (fails or warns). Readers that are missing are left out."""
    path = os.path.join(tmp, "x.zip")
    with open(path, "wb") as f:
        f.write(data)
    commands = {
        "unzip": ["unzip", "-p", path, name],
        "7zz": ["7zz", "e", "-so", path, name],
        "bsdtar": ["bsdtar", "-xOf", path, name],
    }
    out = {}
    for tool, cmd in commands.items():
        if shutil.which(cmd[0]) is None:
            continue
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        out[tool] = r.stdout if r.returncode == 0 and not r.stderr.strip() else None
    # bsdtar also reads an archive as a stream, from its local headers alone.
    if shutil.which("bsdtar"):
        with open(path, "rb") as f:
            r = subprocess.run(["bsdtar", "-xOf", "-", name], stdin=f, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=60)
        out["bsdtar stream"] = r.stdout if r.returncode == 0 and not r.stderr.strip() else None
    try:
        with zipfile.ZipFile(path) as z:
            out["python"] = b"".join(z.read(i) for i in z.infolist() if i.filename == name)
    except Exception:  # noqa: BLE001 - any refusal counts
        out["python"] = None
    return out


@unittest.skipIf(harness.is_wine(), "the independent readers run natively; the verdicts are in OneReading")
class WhatOtherReadersSee(unittest.TestCase):
    """The same archives through unzip, 7-Zip, bsdtar and Python's zipfile: each reads "hello"
    that our old reading passed, yet some read other bytes or refuse. None marks a refusal or a
    warning; two values joined are both entries of one name."""

    H, E = ha.HELLO, ha.EVIL
    SEEN = {
        "hidden_end_record": {"unzip": E, "7zz": H + E, "bsdtar": E, "bsdtar stream": E, "python": E},
        "duplicate_names": {"unzip": E + H, "7zz": E + H, "bsdtar": E + H, "bsdtar stream": E + H, "python": E + H},
        # 7-Zip's answer here changes from run to run (it reads "hello" or refuses): either is taken.
        "local_name": {"unzip": None, "7zz": (H, None), "bsdtar": None, "bsdtar stream": None, "python": None},
        "local_flags": {"unzip": H, "7zz": None, "bsdtar": None, "bsdtar stream": None, "python": H},
        "local_method": {"unzip": None, "7zz": None, "bsdtar": None, "bsdtar stream": None, "python": H},
        "local_crc": {"unzip": None, "7zz": None, "bsdtar": None, "bsdtar stream": None, "python": H},
        "local_sizes": {"unzip": H, "7zz": None, "bsdtar": None, "bsdtar stream": None, "python": H},
        "data_over_directory": {"unzip": H, "7zz": None, "bsdtar": None, "bsdtar stream": None, "python": None},
        "damaged_end_record": {"unzip": None, "7zz": None, "bsdtar": H, "bsdtar stream": H, "python": H},
        "two_directories": {"unzip": None, "7zz": None, "bsdtar": None, "bsdtar stream": None, "python": None},
        "record_beyond_count": {"unzip": None, "7zz": None, "bsdtar": H + E, "bsdtar stream": H + E, "python": H + E},
        "zip64_offset": {"unzip": None, "7zz": None, "bsdtar": H + E, "bsdtar stream": H + E, "python": None},
        "zip64_count": {"unzip": None, "7zz": None, "bsdtar": H + E, "bsdtar stream": H + E, "python": H + E},
        # They extract it under the other name: data/a.txt is missing (None) or empty to them.
        "unicode_path": {"unzip": None, "7zz": b"", "bsdtar": None, "bsdtar stream": None, "python": H},
        "local_record_in_gap": {"unzip": H, "7zz": E + H, "bsdtar": H, "bsdtar stream": H, "python": H},
        "bytes_after_deflate_end": {"unzip": H, "7zz": None, "bsdtar": None, "bsdtar stream": None, "python": H},
        "descriptor_local_crc": {"unzip": H, "7zz": H, "bsdtar": None, "bsdtar stream": None, "python": H},
        # The extra block's cut field: bsdtar extracts nothing, Python's zipfile refuses.
        "cut_extra_last": {"unzip": H, "7zz": H, "bsdtar": None, "bsdtar stream": None, "python": None},
        "cut_extra_inside": {"unzip": H, "7zz": H, "bsdtar": None, "bsdtar stream": None, "python": None},
        "cut_extra_after": {"unzip": H, "7zz": H, "bsdtar": None, "bsdtar stream": None, "python": None},
    }

    def test_readers_disagree(self):
        builders = {
            "hidden_end_record": ha.hidden_end_record, "duplicate_names": ha.duplicate_names,
            "data_over_directory": ha.data_over_directory, "damaged_end_record": ha.damaged_end_record,
            **{"local_" + f: (lambda f=f: ha.local_header_differs(f)) for f in ("name", "flags", "method", "crc", "sizes")},
            "two_directories": ha.two_directories, "record_beyond_count": ha.record_beyond_count,
            "zip64_offset": lambda: ha.zip64_disagrees("offset"), "zip64_count": lambda: ha.zip64_disagrees("count"),
            "unicode_path": lambda: ha.unicode_path(b"../../x"), "local_record_in_gap": ha.local_record_in_gap,
            "bytes_after_deflate_end": ha.bytes_after_deflate_end, "descriptor_local_crc": ha.descriptor_with_local_crc,
            **{"cut_extra_" + s: (lambda s=s: ha.cut_extra_field(s)) for s in ("last", "inside", "after")},
        }
        with tempfile.TemporaryDirectory() as tmp:
            for case, want in self.SEEN.items():
                with self.subTest(case):
                    got = read_by_tools(builders[case](), "data/a.txt", tmp)
                    want = {k: got[k] if isinstance(v, tuple) and got.get(k) in v else v
                            for k, v in want.items() if k in got}
                    self.assertEqual(got, want)
            # A directory by its attributes, with content: a file of five bytes to some, empty to
            # others.
            got = read_by_tools(ha.directory_with_content(), "data/sub", tmp)
            want = {"unzip": self.H, "7zz": b"", "bsdtar": b"", "bsdtar stream": b"", "python": self.H}
            self.assertEqual(got, {k: v for k, v in want.items() if k in got})


class StoredEntriesWithADescriptor(Hostile):
    """Stored entries whose sizes follow their data in a data descriptor, as Python's zipfile
    writes them to a stream it cannot seek back in."""

    FILES = [("data/a.txt", ha.HELLO), ("data/sub/b.bin", bytes(range(256)) * 4000), ("data/empty", b"")]

    def test_verified_and_restored(self):
        data = ha.stored_streamed(self.FILES, ["data/sub"])
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            self.assertTrue(all(i.compress_type == zipfile.ZIP_STORED and i.flag_bits & 8 for i in z.infolist()))
        self.assertEqual(self.verify(data), ["√ 校验通过：3 个文件，创建于 2024-05-06 07:08:09，数据未加密", ""])
        out, data_dir = self.restore(data)
        self.assertIn("√ 还原完成。\n", out)
        got = {}
        for d, _, files in os.walk(data_dir):
            for f in files:
                with open(os.path.join(d, f), "rb") as fh:
                    got["data/" + os.path.relpath(os.path.join(d, f), data_dir).replace(os.sep, "/")] = fh.read()
        self.assertEqual(got, dict(self.FILES))

    @unittest.skipIf(harness.is_wine() or shutil.which("bsdtar") is None, "bsdtar runs natively")
    def test_a_descriptor_signature_in_the_data_ends_the_entry_for_a_streaming_reader(self):
        # Through a pipe bsdtar cannot reach the central directory and reads the local headers
        # alone: it ends data/a.txt at the fake descriptor and finds data/b.txt in its data.
        for data, names in ((ha.stored_with_fake_descriptor(), ["data/a.txt", "data/b.txt", "manifest.json"]),
                            (ha.stored_streamed(), ["data/a.txt", "manifest.json"])):
            r = subprocess.run(["bsdtar", "-tf", "-"], input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               timeout=60)
            self.assertEqual(r.stdout.decode().split(), names)
            with zipfile.ZipFile(io.BytesIO(data)) as z:
                self.assertEqual(z.namelist(), ["data/a.txt", "manifest.json"])


class RestoreRefusesNamesItCannotCreate(Hostile):
    """Refused before anything is swapped; the data directory is left as it was, file by file."""

    def snapshot(self, root):
        out = {}
        for d, _, files in os.walk(root):
            for f in files:
                p = os.path.join(d, f)
                with open(p, "rb") as fh:
                    out[os.path.relpath(p, root)] = fh.read()
        return out

    def restore_names(self, names):
        """Restores an archive holding names; returns the output, after checking that the data
        directory is exactly as it was and nothing was left beside it."""
        before = {"kuv.db": b"old db", "a": b"old a"}
        out, data_dir = self.restore(ha.names_archive(names), "2\ny\ny\n", old=before)
        self.assertEqual(self.snapshot(data_dir), before)
        self.assertEqual(sorted(os.listdir(os.path.dirname(data_dir))), ["data"])
        return out

    def test_nul_names(self):
        out = self.restore_names([b"data/a\0x", b"data/a\0y"])
        self.assertIn("✗ 备份校验未通过（2 个问题），已中止还原：\n"
                      "  - 不安全路径: 包含 NUL 字符: data/a\\x00x\n"
                      "  - 不安全路径: 包含 NUL 字符: data/a\\x00y\n", out)

    @unittest.skipUnless(harness.is_wine(), "POSIX creates these names as written")
    def test_names_windows_would_alias(self):
        out = self.restore_names([b"data/a.", b"data/a ", b"data/a:b"])
        self.assertIn("✗ 备份校验未通过（3 个问题），已中止还原：\n"
                      "  - 不安全路径: Windows 不允许以点或空格结尾: data/a.\n"
                      "  - 不安全路径: Windows 不允许以点或空格结尾: data/a \n"
                      "  - 不安全路径: Windows 不允许的字符: data/a:b\n", out)


@unittest.skipIf(harness.is_wine(), "these names are made with POSIX bytes; Windows cannot hold most of them")
class BackupOfOddNames(Hostile):
    """A backup either says "√ 备份完成。" of an archive that verifies, or warns naming the file."""

    DONE = "√ 备份完成。\n"
    WARN = "！警告：备份包已写入，但本工具无法校验或还原这个备份包：\n"

    def backup(self, names):
        data_dir = os.path.join(self.cwd, "appdata", "data")
        os.makedirs(data_dir.encode(), exist_ok=True)
        con = sqlite3.connect(os.path.join(data_dir, "kuv.db"))
        con.execute("CREATE TABLE config (key TEXT, value TEXT)")
        con.commit()
        con.close()
        for n in names:
            p = os.path.join(data_dir.encode(), n)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(b"hello " + n)
        out = self.run_tool("1\ny\n3\n1\n0\n", env=harness.tool_env(data_dir=data_dir)).stdout
        backup, verify = out.split(HEADER, 1)
        return backup, verify

    def test_each_kind_of_name(self):
        cases = [
            ("not UTF-8", [b"caf\xe9.txt"],
             ["  - 缺失文件: data/caf\ufffd.txt", "  - manifest 未记录的多余条目: data/caf\\xe9.txt"]),
            ("a backslash beside the folder it would become", [b"x\\y.txt", b"x/y.txt"],
             ["  - 不安全路径: 包含反斜杠: data/x\\y.txt"]),
            ("a line break and an escape sequence", [b"a\n\xe2\x88\x9a b\x1b[2J.txt"], None),
            ("a colon, a trailing dot and space", [b"a:b", b"c.", b"d "], None),
        ]
        for what, names, warning in cases:
            with self.subTest(what):
                self.setUp()
                backup, verify = self.backup(names)
                if warning is None:
                    self.assertIn(self.DONE, backup)
                    self.assertIn("√ 校验通过：%d 个文件" % (len(names) + 1), verify)  # and kuv.db
                    self.assertNotIn("\x1b", backup + verify)
                else:
                    self.assertNotIn(self.DONE, backup)
                    self.assertIn(self.WARN + "\n".join(warning) + "\n", backup)
                    self.assertIn("✗ 校验未通过", verify)
        # The progress line of the odd name is one line, its controls shown escaped.
        self.setUp()
        self.assertIn("  √ data/a\\x0a√ b\\x1b[2J.txt (", self.backup([b"a\n\xe2\x88\x9a b\x1b[2J.txt"])[0])


if __name__ == "__main__":
    unittest.main()
