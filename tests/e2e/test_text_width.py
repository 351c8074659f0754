"""Every fixed text the program prints fits a console of 80 columns, counting each character
outside ASCII as two (as a console set to a Chinese font draws it): a wider line wraps, and its
last words land alone on the next line. What a text carries (paths, names, numbers, causes) is
left out of the count; a long notice is broken at a sentence or a clause instead.

Nothing is run: this reads the program's sources, as the guide check does."""
import glob
import os
import re
import unittest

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


if __name__ == "__main__":
    unittest.main()
