"""Every fixed text the program prints fits a console of 80 columns, counting each character
outside ASCII as two (as a console set to a Chinese font draws it): a wider line wraps, and its
last words land alone on the next line. What a text carries (paths, names, numbers, causes) is
left out of the count; a long notice is broken at a sentence or a clause instead.

The first checks read the program's sources, as the guide check does. The last ones run it with
the paths a user has (the data under a profile's AppData, the work root's Chinese names): a
notice that holds a path puts it on a line of its own, so the words around it never wrap."""
import glob
import os
import re
import shutil
import tempfile
import unittest

from harness import AUTO_DIR, BACKUP_DIR, IMPORT_DIR, NO_TASKS, ToolTestCase, fake_tasklist_dir, is_wine, \
    native_path, sep, tool_env, write
from test_guides import LITERAL, ROOT, program_texts, unescape

COLUMNS = 80
# Print calls of the console: their fixed parts are the literals of the call joined together.
PRINT_CALL = re.compile(r"\b(?:println|print)\(")
# A choice between two literals: only one of them is printed.
CHOICE = re.compile(r'\?\s*("(?:[^"\\\n]|\\.)*")\s*:\s*("(?:[^"\\\n]|\\.)*")')


def width(text):
    return sum(1 if ord(c) < 0x80 else 2 for c in text)


def call_arguments(code):
    """The argument text of each print / println call, string literals skipped whole."""
    for m in PRINT_CALL.finditer(code):
        depth, j = 1, m.end()
        while depth and j < len(code):
            c = code[j]
            if c == '"':
                j += 1
                while code[j] != '"':
                    j += 2 if code[j] == "\\" else 1
            elif c == "(":
                depth += 1
            elif c == ")":
                depth -= 1
            j += 1
        yield code[m.end():j - 1]


def printed_lines():
    """Each line of fixed text of each print call; of a choice between two literals, the longer."""
    for path in glob.glob(os.path.join(ROOT, "src", "**", "*.cpp"), recursive=True):
        with open(path, encoding="utf-8") as f:
            code = f.read()
        for args in call_arguments(code):
            args = CHOICE.sub(lambda m: max(m.group(1), m.group(2), key=width), args)
            fixed = "".join(unescape(lit) for lit in LITERAL.findall(args))
            for line in fixed.split("\n"):
                yield os.path.relpath(path, ROOT), line


def is_console_text(text):
    return any(ord(c) >= 0x2000 for c in text)


class TextWidthTest(unittest.TestCase):
    def test_every_text_line_fits_80_columns(self):
        for text in program_texts():
            if not is_console_text(text):
                continue
            for line in text.split("\n"):
                with self.subTest(line=line):
                    self.assertLessEqual(width(line), COLUMNS, line)

    def test_every_printed_line_fits_80_columns_apart_from_what_it_carries(self):
        for path, line in printed_lines():
            with self.subTest(path=path, line=line):
                self.assertLessEqual(width(line), COLUMNS, line)

    def test_the_check_itself_sees_a_printed_line_and_counts_wide_characters(self):
        self.assertTrue(any("！检测到数据已启用加密" in line for _, line in printed_lines()))
        self.assertEqual(width("√ 备份完成。"), 1 * 2 + 1 + 5 * 2)


# Lines that are a label and the one path they name, as the dialogue has always printed them:
# the path is what the line is for.
LABELLED_PATH = ("数据目录：", "还原目标：", "正在备份到：", "正在校验备份包：", "正在校验：", "  自动备份到：")


class WidthWithRealPathsTest(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.base = tempfile.mkdtemp(prefix="kuv-width-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        # Where a Windows profile keeps the data: C:\Users\<name>\AppData\Roaming\kuv-desktop\data.
        self.app = os.path.join(self.base, "Users", "zhang.san", "AppData", "Roaming", "kuv-desktop")
        self.data = os.path.join(self.app, "data")
        self.env = tool_env(data_dir=self.data)
        if is_wine():
            self.env["WINEPATH"] = native_path(fake_tasklist_dir())
            self.env["FAKE_TASKLIST_OUTPUT"] = NO_TASKS

    def paths(self):
        """Every path the run can name, as the program shows it: the folders beside the data and
        the work root's files (relative, as the program names them)."""
        found = set()
        for top, shown in ((self.base, native_path), (self.cwd, lambda p: os.path.relpath(p, self.cwd))):
            for folder, dirs, files in os.walk(top):
                for name in dirs + files:
                    found.add(shown(os.path.join(folder, name)).replace(os.sep, sep()))
        return found

    def assert_lines_fit(self, out, paths):
        lines = out.split("\n")
        for i, line in enumerate(lines):
            if width(line) <= COLUMNS or line.startswith(LABELLED_PATH):
                continue
            # A path, or a technical cause, on a line of its own: what the line carries, alone.
            alone = line.strip() in paths or (i > 0 and lines[i - 1] == "  技术原因：")
            with self.subTest(line=line):
                self.assertTrue(alone, "%d columns: %s" % (width(line), line))

    def test_leftover_notices_reminders_and_the_backup_closing_line(self):
        write(os.path.join(self.data, "kuv.db"), b"not a database")
        for i in range(20):
            write(os.path.join(self.data, "notes", "%02d.txt" % i), b"n")
        stamp = "20261218-064100"
        write(os.path.join(self.cwd, BACKUP_DIR, "澄川看板备份-%s.zip.partial" % stamp), b"cut")
        for prefix in (".kuvbr-stage-", "data.removing-", "data.replaced-", "data.kept-"):
            write(os.path.join(self.app, prefix + stamp, "kuv.db"), b"old")
        out = self.run_tool("1\ny\n0\n", env=self.env).stdout
        self.assertIn("√ 备份完成。", out)
        self.assertIn("！提醒：发现未完成的备份文件：", out)
        self.assert_lines_fit(out, self.paths())

    def test_menu_3_with_large_safety_backups_and_an_unreadable_archive(self):
        for i in range(2):
            big = os.path.join(self.cwd, AUTO_DIR, "还原前自动备份-20261218-06410%d.zip" % i)
            write(big, b"")
            os.truncate(big, (1023 << 20) + 1000)  # sparse: "1023.00 MB", the widest size of the band
        write(os.path.join(self.cwd, IMPORT_DIR, "澄川看板备份-20261218-064100.zip"), b"PK" + b"\0" * 100)
        out = self.run_tool("3\n1\n0\n", env=self.env).stdout
        self.assertIn("  (1023.00 MB)", out)
        self.assertIn("  技术原因：", out)
        self.assert_lines_fit(out, self.paths())


if __name__ == "__main__":
    unittest.main()
