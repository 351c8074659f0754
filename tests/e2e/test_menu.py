"""Start-up, the temporary-directory guard, the banner and the main menu, through stdin/stdout."""
import os
import shutil
import stat
import subprocess
import unittest

import harness
from harness import BANNER, MENU, WORK_ROOT

INVALID = "无效选项，请输入 0-3。\n"
HALF_WIDTH = "！输入的是全角字符（如 １、ｙ），本工具只认半角：请切换到半角输入后再试。\n"
BYE = "再见。\n"
WARNING = (
    "！警告：当前目录位于系统临时目录，你可能是在压缩软件里直接双击运行了本工具。\n"
    "  这样产生的备份文件会落在临时目录，压缩软件关闭后可能被自动清理丢失。\n"
    "  请先把 zip 完整解压到任意文件夹，再运行解压出来的程序。\n"
    "确认仍要在临时目录中继续？ (y/N): "
)
DECLINED = "已退出。请解压 zip 后重新运行本工具。\n"
SUB_FOLDERS = ("备份目录", "导入备份目录", "还原时自动备份")
NOBODY = 65534


class MenuTestCase(harness.ToolTestCase):
    def setUp(self):
        super().setUp()
        # Commands started from the menu find an empty, private data directory, never the
        # data of whoever runs the tests.
        self.env = harness.tool_env(data_dir=os.path.join(self.cwd, "no-data"))

    def menu_run(self, stdin_text, env=None, **kw):
        r = self.run_tool(stdin_text, env=env or self.env, **kw)
        self.assertEqual(r.returncode, 0, r.stdout)
        return r


class BannerAndMenu(MenuTestCase):
    def test_banner_menu_and_quit_byte_for_byte_with_work_folders_made(self):
        r = self.menu_run("0\n")
        self.assertEqual(r.raw, (BANNER + MENU + BYE).encode("utf-8"))
        self.assertNotIn(b"\r", r.raw)
        for sub in SUB_FOLDERS:
            self.assertTrue(os.path.isdir(os.path.join(self.cwd, WORK_ROOT, sub)), sub)

    def test_menu_table(self):
        cases = [
            # (stdin, what follows the banner)
            ("0\n", MENU + BYE),
            ("q\n", MENU + BYE),
            ("exit\n", MENU + BYE),
            ("quit\n", MENU + BYE),
            ("0", MENU + BYE),  # last line without a line break still counts
            (" \t0\r\n", MENU + BYE),
            ("", MENU + "\n" + BYE),  # end of input at once
            ("\n   \n0\n", MENU + MENU + MENU + BYE),  # empty and spaces-only lines: no message
            ("Q\nEXIT\nQuit\n01\n4\n0\n", MENU + (INVALID + MENU) * 5 + BYE),
            ("4\n", MENU + INVALID + MENU + "\n" + BYE),
            ("   ", MENU + "\n" + BYE),  # only white space before the end: end of input
            # What a Chinese input method types before it is switched to half-width.
            ("１\nｑ\n0\n", MENU + (INVALID + HALF_WIDTH + MENU) * 2 + BYE),
        ]
        for stdin_text, after_banner in cases:
            with self.subTest(stdin=stdin_text):
                r = self.menu_run(stdin_text)
                self.assertEqual(r.stdout, BANNER + after_banner)

    def test_choices_start_their_commands_and_return_to_the_menu(self):
        for choice, heading in ((" 2 ", "====== 还 原 ======"), ("1", "====== 备 份 ======"),
                                ("3", "====== 校验备份 ======")):
            with self.subTest(choice=choice):
                # End of input right after the choice: any question a command asks is a no.
                r = self.menu_run(choice + "\n")
                self.assertTrue(r.stdout.startswith(BANNER + MENU + "\n" + heading + "\n"), r.stdout)
                self.assertTrue(r.stdout.endswith(MENU + "\n" + BYE), r.stdout)
                self.assertNotIn(INVALID, r.stdout)

    def test_lines_typed_ahead_stay_buffered_for_later_prompts(self):
        # One write holding many lines: every one of them is seen by the menu in turn.
        r = self.menu_run("x\n" * 3000 + "0\n")
        self.assertEqual(r.stdout, BANNER + MENU + (INVALID + MENU) * 3000 + BYE)

    def test_a_line_longer_than_the_read_buffer_is_one_answer(self):
        r = self.menu_run("9" * 10000 + "\n0\n")
        self.assertEqual(r.stdout, BANNER + MENU + INVALID + MENU + BYE)


class TemporaryDirectoryGuard(MenuTestCase):
    def setUp(self):
        super().setUp()
        self.temp = os.path.join(self.cwd, "Temp")
        os.makedirs(self.temp)

    def guarded_run(self, cwd, stdin_text, temp=None):
        env = harness.tool_env(data_dir=os.path.join(self.cwd, "no-data"),
                               temp_dir=self.temp if temp is None else temp)
        r = harness.run_tool(stdin_text, cwd, env=env)
        self.assertEqual(r.returncode, 0, r.stdout)
        return r

    def test_declining_ends_before_any_folder_is_made(self):
        inside = os.path.join(self.temp, "x1")
        os.makedirs(inside)
        for answer in ("n\n", "\n", "", "no\n", "是的\n"):
            with self.subTest(answer=answer):
                r = self.guarded_run(inside, answer)
                self.assertEqual(r.stdout, WARNING + DECLINED)
                self.assertEqual(os.listdir(inside), [])

    def test_accepting_proceeds_to_banner_and_menu(self):
        inside = os.path.join(self.temp, "x1")
        os.makedirs(inside)
        for answer in ("y", " YES ", "是"):
            with self.subTest(answer=answer):
                r = self.guarded_run(inside, answer + "\n0\n")
                self.assertEqual(r.stdout, WARNING + BANNER + MENU + BYE)
                self.assertTrue(os.path.isdir(os.path.join(inside, WORK_ROOT, "备份目录")))

    def test_current_folder_equal_to_the_temporary_directory_is_caught(self):
        r = self.guarded_run(self.temp, "")
        self.assertEqual(r.stdout, WARNING + DECLINED)

    def test_temp2_beside_temp_gets_no_warning(self):
        beside = os.path.join(self.cwd, "Temp2")
        os.makedirs(beside)
        r = self.guarded_run(beside, "0\n")
        self.assertEqual(r.stdout, BANNER + MENU + BYE)

    def test_temporary_directory_at_the_root_catches_every_folder_below(self):
        # "/" on Linux, "Z:\" under Wine: the sub-folders of a root temporary directory are in it.
        r = self.guarded_run(self.cwd, "n\n", temp="/")
        self.assertEqual(r.stdout, WARNING + DECLINED)
        self.assertEqual(sorted(os.listdir(self.cwd)), ["Temp"])

    @unittest.skipUnless(harness.is_wine(), "the Wine prefix's own %TEMP% exists only under Wine")
    def test_windows_temp_path_of_the_prefix(self):
        # No override: GetTempPathW's own answer, with the current folder below it on C:.
        inside = os.path.join(harness.wine_temp_dir(), "kuv-e2e-guard-" + os.path.basename(self.cwd))
        os.makedirs(inside)
        self.addCleanup(shutil.rmtree, inside, ignore_errors=True)
        env = harness.tool_env(data_dir=os.path.join(self.cwd, "no-data"))
        r = harness.run_tool("n\n", inside, env=env)
        self.assertEqual(r.stdout, WARNING + DECLINED)
        self.assertEqual(os.listdir(inside), [])


class ReadOnlyCurrentFolder(MenuTestCase):
    def test_banner_and_menu_still_appear(self):
        user = None
        if harness.is_root():
            # Permission bits do not bind root; run the tool as an unprivileged user instead.
            if harness.is_wine():
                self.skipTest("as root the Wine prefix cannot be shared with an unprivileged user, "
                              "and permission bits do not bind root")
            if not shutil.which("setpriv") or subprocess.run(
                    ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--",
                     "test", "-x", harness.BIN]).returncode != 0:
                self.skipTest("running as root and no unprivileged user can run the binary; "
                              "permission bits do not bind root")
            user = NOBODY
        os.chmod(self.cwd, stat.S_IRUSR | stat.S_IXUSR | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
        self.addCleanup(os.chmod, self.cwd, stat.S_IRWXU)
        r = self.menu_run("0\n", user=user)
        self.assertEqual(r.stdout, BANNER + MENU + BYE)
        self.assertFalse(os.path.exists(os.path.join(self.cwd, WORK_ROOT)))


if __name__ == "__main__":
    unittest.main()
