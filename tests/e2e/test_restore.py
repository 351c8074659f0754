"""The restore command (menu 2) end to end: the archive in the import folder, its verification,
the question, the safety backup and its read-back, the swap, and a real interrupt.

Archives are made here with Python's zipfile and a manifest computed here, independently of
the tool's own writer."""
import contextlib
import hashlib
import json
import os
import shutil
import signal
import subprocess
import tempfile
import unittest
import zipfile

from harness import (AUTO_DIR, IMPORT_DIR, MENU, NO_TASKS, ToolTestCase, command, command_output, fake_tasklist_dir,
                     interrupt_when,
                     is_wine, native_path, sep, write,
                     tool_env)

HEAD = "\n====== 还 原 ======\n"
RUNNING = "✗ 检测到澄川看板正在运行，请先完全退出程序（关闭窗口即退出，无托盘）后重试\n"
CREATED_AT = "2026-01-02 03:04:05"
CANCELLED = "确认执行还原？ (y/N): 已取消。\n"

# Per encryption state: the verification line's suffix, the warning before the target line and
# the closing lines after success.
ENCRYPTION = {
    None: ("，加密状态未知", "",
           "· 该备份未记录加密状态，打开应用后如提示无法解密，请使用恢复密钥。\n"),
    True: ("，数据已启用加密",
           "！该备份的数据处于加密状态：换设备还原后，首次使用需要输入恢复密钥。\n"
           "  如果不确定还记得恢复密钥，请先停止还原，\n  改用未加密备份或在原设备解密后重新备份。\n"
           "  （加解密入口：数据大屏 → 数据概览，页面顶部状态提示条 →「详情」）\n",
           "· 数据处于加密状态：原设备直接打开即可；新设备首次使用需输入恢复密钥。\n"
           "  （入口：数据大屏 → 数据概览，\n    页面顶部状态提示条 →「详情」→「使用恢复密钥」）\n"),
    False: ("，数据未加密", "", "· 数据未加密，直接打开澄川看板即可。\n"),
}

# What every successful restore below puts in place.
ARCHIVE_FILES = {"kuv.db": b"restored database", "sub/a.txt": b"a" * 3000, "中文/记录.txt": "你好".encode()}
ARCHIVE_DIRS = ["sub", "中文", "empty"]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def make_backup(zip_path, files, dirs=(), encrypted=None, extra_entries=None, digest_of=None,
                method=zipfile.ZIP_DEFLATED):
    """A backup archive: files maps relative paths ("/" separated) to bytes; digest_of may give a
    wrong digest for some of them."""
    manifest = {
        "version": 1, "tool": "kuv-backup", "createdAt": CREATED_AT, "encrypted": encrypted,
        "sourceDirName": "kuv-desktop", "sourceDataDir": "C:\\elsewhere\\data",
        "files": [{"path": "data/" + rel, "size": len(data),
                   "sha256": (digest_of or {}).get(rel, sha256(data))} for rel, data in files.items()] or None,
        "dirs": ["data/" + d for d in dirs] or None,
    }
    os.makedirs(os.path.dirname(zip_path), exist_ok=True)
    with zipfile.ZipFile(zip_path, "w", method) as z:
        for rel, data in files.items():
            z.writestr("data/" + rel, data)
        for name, data in (extra_entries or {}).items():
            z.writestr(name, data)
        z.writestr("manifest.json", json.dumps(manifest, ensure_ascii=False, indent=2) + "\n")


def tree(root):
    """Every file (with its bytes) and directory (with "/" appended) below root."""
    out = {}
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        for d in dirs:
            out[os.path.normpath(os.path.join(rel, d)).replace(os.sep, "/") + "/"] = None
        for f in files:
            with open(os.path.join(folder, f), "rb") as fh:
                out[os.path.normpath(os.path.join(rel, f)).replace(os.sep, "/")] = fh.read()
    return out


def archive_tree():
    out = {d + "/": None for d in ARCHIVE_DIRS}
    out.update(ARCHIVE_FILES)
    return out


class RestoreTestCase(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.base = tempfile.mkdtemp(prefix="kuv-data-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.app = os.path.join(self.base, "kuv-desktop")
        self.data = os.path.join(self.app, "data")
        self.import_dir = os.path.join(self.cwd, IMPORT_DIR)
        self.zip = os.path.join(self.import_dir, "backup.zip")
        self.shown_zip = os.path.join(IMPORT_DIR, "backup.zip").replace(os.sep, sep())

    def env(self, tasklist_output=None):
        env = tool_env(data_dir=self.data)
        if is_wine():
            env["WINEPATH"] = native_path(fake_tasklist_dir())
            env["FAKE_TASKLIST_OUTPUT"] = tasklist_output or NO_TASKS
        return env

    def restore(self, answers="y\n", env=None):
        return command_output(self.run_tool("2\n" + answers + "0\n", env=env or self.env()))

    def make_old_data(self):
        write(os.path.join(self.data, "kuv.db"), b"old database")
        write(os.path.join(self.data, "old.txt"), b"only in the old data")
        write(os.path.join(self.data, "log", "app.log"), b"old log")
        write(os.path.join(self.data, "sub", "a.txt"), b"old a")

    def auto_backups(self):
        folder = os.path.join(self.cwd, AUTO_DIR)
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def shown_data(self):
        return native_path(self.data)

    @contextlib.contextmanager
    def fake_host(self):
        """A real process named kuv-desktop.exe (a copy of sleep) while the block runs."""
        folder = tempfile.mkdtemp(prefix="kuv-host-")
        exe = os.path.join(folder, "kuv-desktop.exe")
        shutil.copy(shutil.which("sleep"), exe)
        proc = subprocess.Popen([exe, "300"])
        try:
            yield proc
        finally:
            proc.kill()
            proc.wait()
            shutil.rmtree(folder, ignore_errors=True)


class RefusalsTest(RestoreTestCase):
    def test_no_archive_in_the_import_folder(self):
        os.makedirs(os.path.join(self.import_dir, "folder.zip"))
        write(os.path.join(self.import_dir, "notes.zip.txt"))
        shown = IMPORT_DIR.replace(os.sep, sep())
        self.assertEqual(self.restore(),
                         HEAD + "✗ 导入目录 " + shown + " 中没有 zip 文件，请把要还原的备份放进去\n")

    def test_several_archives_are_listed_in_name_order(self):
        for name in ("b.ZIP", "a.zip"):
            write(os.path.join(self.import_dir, name))
        os.makedirs(os.path.join(self.import_dir, "c.zip"))
        shown = IMPORT_DIR.replace(os.sep, sep()) + sep()
        self.assertEqual(self.restore(),
                         HEAD + "✗ 导入目录中有多个 zip，无法确定要还原哪一个，请只保留一个后重试：\n"
                         "  - " + shown + "a.zip\n  - " + shown + "b.ZIP\n\n")

    def test_unusable_archive(self):
        cases = [
            ("not a zip", lambda: write(self.zip, b"this is not an archive" * 10),
             "✗ 无法使用该备份: 文件已损坏，或者不是 zip 备份，请换一个备份。\n  技术原因：\n    无法打开 zip 文件: "),
            ("no manifest", lambda: zipfile.ZipFile(self.zip, "w").writestr("data/x", b"x"),
             "✗ 无法使用该备份: 不是本工具的备份，请换成本工具备份出的 zip 文件。\n"
             "  技术原因：包内缺少 manifest.json，不是本工具创建的备份\n"),
        ]
        for name, make, want in cases:
            with self.subTest(name):
                shutil.rmtree(self.import_dir, ignore_errors=True)
                os.makedirs(self.import_dir)
                make()
                out = self.restore()
                head = HEAD + "正在校验备份包：" + self.shown_zip + "\n"
                self.assertTrue(out.startswith(head + want), out)
                # The cause in words, then the technical one (on a line of its own when long).
                self.assertEqual(out.count("\n"), head.count("\n") + want.count("\n") + (0 if want.endswith("\n") else 1),
                                 out)

    def test_archive_with_problems_is_listed_and_nothing_is_asked(self):
        self.make_old_data()
        before = tree(self.data)
        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS, digest_of={"sub/a.txt": "0" * 64},
                    extra_entries={"data/stray.txt": b"x"})
        out = self.restore()
        self.assertTrue(out.startswith(HEAD + "正在校验备份包：" + self.shown_zip + "\n"
                                       "✗ 备份校验未通过（2 个问题），已中止还原：\n"), out)
        self.assertIn("  - SHA-256 不符: data/sub/a.txt\n    manifest: " + "0" * 64 + "\n    实际:    "
                      + sha256(ARCHIVE_FILES["sub/a.txt"]) + "\n", out)
        self.assertIn("  - manifest 未记录的多余条目: data/stray.txt\n", out)
        self.assertTrue(out.endswith("\n备份文件可能已损坏或被篡改，请勿继续使用。\n"), out)
        self.assertNotIn("(y/N)", out)
        self.assertEqual(tree(self.data), before)

    def test_not_confirmed_changes_nothing(self):
        self.make_old_data()
        before = tree(self.data)
        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS)
        for name, answers in (("no", "n\n"), ("empty answer", "\n"), ("end of input", "")):
            with self.subTest(name):
                run = self.run_tool("2\n" + answers, env=self.env())
                self.assertIn("\n还原目标：" + self.shown_data() + "\n"
                              "现有数据将先自动备份到「还原时自动备份」目录，然后被替换。\n" + CANCELLED, run.stdout)
                self.assertEqual(tree(self.data), before)
                self.assertEqual(self.auto_backups(), [])

    def test_host_application_running(self):
        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS)
        if is_wine():
            env = self.env(tasklist_output='"kuv-desktop.exe","4242","Console","1","88,120 K"\r\n')
            self.assertEqual(self.restore(env=env), HEAD + RUNNING)
            return
        with self.fake_host():
            self.assertEqual(self.restore(), HEAD + RUNNING)

    def test_work_root_inside_the_data_directory_is_refused_before_verifying(self):
        self.data = self.cwd
        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS)
        files = lambda: {k: v for k, v in tree(self.cwd).items() if v is not None}
        before = files()
        out = self.restore()
        self.assertTrue(out.startswith(HEAD + "✗ 工作目录 "), out)
        self.assertNotIn("正在校验备份包", out)
        self.assertEqual(files(), before)


class SuccessTest(RestoreTestCase):
    def assert_restored(self, out, encrypted, middle, old_log=None):
        """The whole dialogue of a successful restore; `middle` is what comes between the question
        and the extraction's progress lines. old_log: the old log folder's one file, which the
        restore moves into the new data directory, saying so."""
        suffix, warning, closing = ENCRYPTION[encrypted]
        progress = ("  √ data/kuv.db (17 B)\n  √ data/sub/a.txt (2.93 KB)\n  √ data/中文/记录.txt (6 B)\n")
        if old_log is not None:
            progress += "· 旧数据目录中的 log 目录（应用日志，不在备份中）已移入还原后的数据目录。\n"
        self.assertTrue(out.startswith(HEAD + "正在校验备份包：" + self.shown_zip + "\n"
                                       "√ 校验通过：3 个文件，备份创建于 " + CREATED_AT + suffix + "\n"
                                       + warning + "\n还原目标：" + self.shown_data() + "\n"), out)
        self.assertIn("确认执行还原？ (y/N): " + middle, out)
        self.assertTrue(out.endswith(progress + "√ 还原完成。\n" + closing), out)
        want = archive_tree()
        if old_log is not None:
            want.update({"log/": None, "log/app.log": old_log})
        self.assertEqual(tree(self.data), want)
        # Neither the staging directory nor the set-aside directory remains.
        self.assertEqual(os.listdir(self.app), ["data"])

    def test_existing_data_is_backed_up_read_back_and_replaced(self):
        self.make_old_data()
        old = tree(self.data)
        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS, encrypted=True)
        out = self.restore()
        self.assertIn("现有数据将先自动备份到「还原时自动备份」目录，然后被替换。\n", out)
        [safety] = self.auto_backups()
        self.assertRegex(safety, r"^还原前自动备份-\d{8}-\d{6}\.zip$")
        shown_safety = os.path.join(AUTO_DIR, safety).replace(os.sep, sep())
        self.assert_restored(out, True, "\n正在自动备份当前数据…\n  自动备份到：" + shown_safety + "\n",
                             old_log=b"old log")
        self.assertIn("  √ 自动备份完成并校验通过。\n", out)
        # The safety backup holds the old data, the log folder left out, with matching digests.
        with zipfile.ZipFile(os.path.join(self.cwd, AUTO_DIR, safety)) as z:
            manifest = json.loads(z.read("manifest.json"))
            stored = {f["path"]: f["sha256"] for f in manifest["files"]}
            self.assertEqual(stored, {"data/" + rel: sha256(data) for rel, data in old.items()
                                      if data is not None and not rel.startswith("log/")})
            for name, digest in stored.items():
                self.assertEqual(sha256(z.read(name)), digest)

    def test_missing_data_directory_and_parent_are_created(self):
        self.app = os.path.join(self.base, "not", "there", "kuv-desktop")
        self.data = os.path.join(self.app, "data")
        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS, encrypted=False)
        out = self.restore()
        self.assertNotIn("现有数据将先自动备份", out)
        self.assert_restored(out, False, "\n· 当前没有已有数据目录，跳过还原前自动备份。\n")
        self.assertEqual(self.auto_backups(), [])

    def test_data_directory_with_only_a_log_folder_is_replaced_without_a_safety_backup(self):
        write(os.path.join(self.data, "log", "app.log"), b"old log")
        make_backup(self.zip, ARCHIVE_FILES, ARCHIVE_DIRS, encrypted=None)
        out = self.restore()
        self.assert_restored(out, None, "\n正在自动备份当前数据…\n· 现有数据目录为空，跳过自动备份。\n",
                             old_log=b"old log")
        self.assertEqual(self.auto_backups(), [])


@unittest.skipIf(is_wine(), "a POSIX SIGINT does not reach a Windows console control handler under Wine")
class InterruptTest(RestoreTestCase):
    def test_interrupt_during_extraction_removes_staging_and_exits_130(self):
        self.make_old_data()
        before = tree(self.data)
        # Large enough that extraction is still running when the signal lands.
        block = os.urandom(1 << 20)
        files = {"big/%03d.bin" % i: b"%03d" % i + block for i in range(200)}
        make_backup(self.zip, files, ["big"], method=zipfile.ZIP_STORED)

        proc = subprocess.Popen(command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, cwd=self.cwd, env=self.env())
        proc.stdin.write("2\ny\n0\n".encode())
        proc.stdin.close()
        seen = b""
        safety_done = False
        while True:
            line = proc.stdout.readline()
            self.assertNotEqual(line, b"", "the tool ended before extracting: " + seen.decode())
            seen += line
            if line.startswith("  √ 自动备份完成并校验通过。".encode()):
                safety_done = True
            elif safety_done and line.startswith("  √ data/big/".encode()):
                proc.send_signal(signal.SIGINT)
                break
        seen += proc.stdout.read()
        proc.stdout.close()
        status = proc.wait(timeout=120)
        out = seen.decode()
        self.assertEqual(status, 130, out)
        self.assertIn("\n！收到中断信号，正在清理暂存文件后退出（现有数据未受影响）…\n", out)
        self.assertNotIn("√ 还原完成。", out)
        self.assertEqual(tree(self.data), before)
        self.assertEqual(os.listdir(self.app), ["data"])

    def test_interrupt_before_the_transaction_says_the_data_was_not_changed(self):
        # Old data large enough that its safety backup is still being written or read back when
        # the signal lands, and an archive large enough that its check is still running.
        block = os.urandom(1 << 20)
        for i in range(120):
            write(os.path.join(self.data, "old", "%03d.bin" % i), b"%03d" % i + block)
        write(os.path.join(self.data, "kuv.db"), b"old database")
        before = tree(self.data)
        make_backup(self.zip, {"big/%03d.bin" % i: b"%03d" % i + block for i in range(120)}, ["big"],
                    method=zipfile.ZIP_STORED)
        not_started = "\n！收到中断信号：还原没有开始，数据没有被改动。\n"
        cases = [
            ("check", lambda line: line.startswith("正在校验备份包："), not_started),
            ("safety backup", lambda line: line.startswith("  自动备份到："),
             "\n！收到中断信号：自动备份没有完成（已删除），还原没有开始，数据没有被改动。\n"),
        ]
        for name, trigger, notice in cases:
            with self.subTest(name):
                status, out = interrupt_when(self, "2\ny\n0\n", trigger, self.env())
                self.assertEqual(status, 130, out)
                self.assertTrue(out.endswith(notice), out[-300:])
                self.assertEqual(tree(self.data), before)
                self.assertEqual(sorted(os.listdir(self.app)), ["data"])
                self.assertEqual(self.auto_backups(), [])  # no safety backup, no .partial


if __name__ == "__main__":
    unittest.main()
