"""The user guides quote the program: every text between “ and ” in them is something the
program prints, so a changed message cannot leave a guide explaining a text nobody sees.

A quoted text may hold "…" where the program puts a path, a number or a cause; each piece
between them must be found in the program's string literals (src/, both platforms), taken with
the work-folder constants they are joined with. Nothing is run: this reads files only.
"""
import glob
import os
import re
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
GUIDES = ("docs/使用说明.txt", "docs/使用说明-Linux.txt")

LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
CONSTANT = re.compile(r'inline constexpr const char\* (k\w+) = "((?:[^"\\\n]|\\.)*)";')
# Two literals joined by "+" (through a closing parenthesis of std::string("...")): one text.
JOINED = re.compile(r'"\s*\)?\s*\+\s*"')


def unescape(s):
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), s)


def program_texts():
    sources = [p for ext in ("cpp", "h") for p in glob.glob(os.path.join(ROOT, "src", "**", "*." + ext), recursive=True)]
    code = {}
    for p in sources:
        with open(p, encoding="utf-8") as f:
            code[p] = f.read()
    constants = {name: value for text in code.values() for name, value in CONSTANT.findall(text)}
    texts = []
    for text in code.values():
        for name, value in constants.items():
            text = re.sub(r"\b%s\b(?!\s*=)" % name, '"%s"' % value, text)
        text = JOINED.sub("", text)
        texts += [unescape(m) for m in LITERAL.findall(text)]
    return texts


def quotes(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        text = f.read()
    # A quote may run over a line break in the guide; the program's text has none there.
    return [re.sub(r"\n\s*", "", q) for q in re.findall(r"“([^”]*)”", text)]


class GuideQuotesTest(unittest.TestCase):
    def test_every_quoted_text_is_printed_by_the_program(self):
        texts = program_texts()
        for guide in GUIDES:
            found = quotes(guide)
            self.assertGreater(len(found), 20, guide)
            for quote in found:
                pieces = [p.strip() for p in quote.split("…") if p.strip()]
                with self.subTest(guide=guide, quote=quote):
                    self.assertTrue(pieces)
                    for piece in pieces:
                        self.assertTrue(any(piece in t for t in texts), f"{piece!r} is not a text of the program")

    def test_the_guides_say_what_an_interrupt_prints_in_each_phase(self):
        # The one line each phase prints before the program ends (its mark left out).
        notices = [
            "收到中断信号：已退出，数据没有被改动。",
            "收到中断信号：已退出，没有写入任何文件。",
            "收到中断信号：校验没有完成，备份文件和数据都没有被改动。",
            "收到中断信号：备份没有完成，未完成的备份文件已删除，数据没有被改动。",
            "收到中断信号：还原没有开始，数据没有被改动。",
            "收到中断信号：自动备份没有完成（已删除），还原没有开始，数据没有被改动。",
            "收到中断信号，正在清理暂存文件后退出（现有数据未受影响）…",
            "关键阶段收到中断信号，请稍候（不会中断数据交换）…",
        ]
        texts = program_texts()
        for notice in notices:
            self.assertTrue(any("！" + notice in t for t in texts), notice)
            for guide in GUIDES:
                with self.subTest(guide=guide, notice=notice):
                    self.assertIn(notice, quotes(guide))

    def test_the_check_itself_rejects_a_text_the_program_does_not_print(self):
        texts = program_texts()
        self.assertTrue(any("操作均在本目录下的「澄川看板备份还原」文件夹中进行。" in t for t in texts))
        self.assertFalse(any("备份已完成并上传" in t for t in texts))


if __name__ == "__main__":
    unittest.main()
