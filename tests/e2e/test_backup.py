"""The backup command (menu 1) end to end: host-application check, data directory, encryption
state, listing, confirmation, the archive written, and the checks after writing."""
import contextlib
import fcntl
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import unicodedata
import unittest
import zipfile

from harness import (BACKUP_DIR, MENU, NO_TASKS, ToolTestCase, command, command_output, fake_tasklist_dir, interrupt_when,
                     is_wine,
                     native_path, sep, write,
                     tool_env)

HEAD = "\n====== 备 份 ======\n"
RUNNING = "✗ 检测到澄川看板正在运行，请先完全退出程序（关闭窗口即退出，无托盘）后重试\n"
NOT_ENCRYPTED = "· 数据未启用加密，备份内容为明文。\n"
ENCRYPTED = ("！检测到数据已启用加密：备份内容为密文，换设备还原后需要恢复密钥才能解密。\n"
             "  如果不确定还记得恢复密钥，建议先在应用内关闭加密后再备份。\n"
             "  （加解密入口：数据大屏 → 数据概览，页面顶部状态提示条 →「详情」）\n")
CONFIRM = "\n确认开始备份？ (y/N): "
DONE = "√ 备份完成。\n"
ENCRYPTED_AGAIN = "！提醒：数据已启用加密，换设备还原后需要恢复密钥才能解密。\n"
UNKNOWN_AGAIN = "！提醒：无法判断数据是否加密；若已加密，换设备还原后需要恢复密钥。\n"
DURING = "！警告：备份期间检测到澄川看板已启动，本次备份可能不一致，建议重做备份。\n"


def columns(text):
    """Console columns: East Asian Wide and Fullwidth characters take two."""
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def where_written(cwd, path):
    """The line after the success line: the archive's size and path, the path on a line of its
    own when the line would pass 80 columns (the work root's names are Chinese)."""
    head = "  备份文件（%s）：" % human_size(os.path.getsize(os.path.join(cwd, path.replace("\\", "/"))))
    return head + ("" if columns(head + path) <= 80 else "\n  ") + path + "\n"


def unknown_state(sqlite_message):
    return ("！无法读取数据库判断加密状态（数据库读取失败: " + sqlite_message + "）\n"
            "  若数据已启用加密，备份内容为密文，换设备还原后需要恢复密钥才能解密。\n")


def human_size(n):
    if n < 1024:
        return "%d B" % n
    for unit, scale in (("KB", 1024), ("MB", 1024 ** 2), ("GB", 1024 ** 3)):
        if n < scale * 1024 or unit == "GB":
            return "%.2f %s" % (n / scale, unit)


def make_db(path, salt_rows=0, table=True):
    con = sqlite3.connect(path)
    if table:
        con.execute("CREATE TABLE config (key TEXT, value TEXT)")
        con.execute("INSERT INTO config VALUES ('theme', 'dark')")
        for i in range(salt_rows):
            con.execute("INSERT INTO config VALUES ('crypto:salt', ?)", ("s%d" % i,))
    else:
        con.execute("CREATE TABLE other (x)")
    con.commit()
    con.close()


class BackupTestCase(ToolTestCase):
    def setUp(self):
        super().setUp()
        # Beside the working folder, never inside it, with every character the database URI
        # has to escape.
        self.base = tempfile.mkdtemp(prefix="kuv-data-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.data = os.path.join(self.base, "数据 #1 50%")
        os.makedirs(self.data)

    def env(self, data=None, tasklist_output=None, **extra):
        env = tool_env(data_dir=self.data if data is None else data)
        if is_wine():
            env["WINEPATH"] = native_path(fake_tasklist_dir())
            env["FAKE_TASKLIST_OUTPUT"] = tasklist_output or NO_TASKS
        env.update(extra)
        return env

    def backups(self):
        folder = os.path.join(self.cwd, BACKUP_DIR)
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    @contextlib.contextmanager
    def fake_host(self, name, argv0=None):
        """A real process whose executable is named `name` (a copy of sleep), started with
        `argv0` as its first argument when given, while the block runs."""
        folder = tempfile.mkdtemp(prefix="kuv-host-")
        exe = os.path.join(folder, name)
        shutil.copy(shutil.which("sleep"), exe)
        proc = subprocess.Popen([argv0 or exe, "300"], executable=exe)
        try:
            yield proc
        finally:
            proc.kill()
            proc.wait()
            shutil.rmtree(folder, ignore_errors=True)


class HostApplicationTest(BackupTestCase):
    def setUp(self):
        super().setUp()
        make_db(os.path.join(self.data, "kuv.db"))

    def test_refuses_while_host_application_runs(self):
        for name in ["kuv-desktop.exe", "KUV-DESKTOP.EXE"]:
            with self.subTest(name=name):
                if is_wine():
                    env = self.env(tasklist_output='"%s","4242","Console","1","88,120 K"\r\n' % name)
                    run = self.run_tool("1\ny\n0\n", env=env)
                else:
                    with self.fake_host(name):
                        run = self.run_tool("1\ny\n0\n", env=self.env())
                self.assertEqual(command_output(run), HEAD + RUNNING)
                self.assertEqual(self.backups(), [])

    def test_host_started_under_another_first_argument_is_seen(self):
        if is_wine():
            self.skipTest("the process list comes from the tasklist stand-in under Wine")
        # Its executable and kernel process name say kuv-desktop.exe, its argv[0] does not.
        with self.fake_host("kuv-desktop.exe", argv0="worker"):
            run = self.run_tool("1\ny\n0\n", env=self.env())
        self.assertEqual(command_output(run), HEAD + RUNNING)
        self.assertEqual(self.backups(), [])

    def test_similar_names_do_not_count_as_running(self):
        if is_wine():
            output = ('INFO: No tasks are running which match the specified criteria.\r\n'
                      '"kuv-desktop.exe.old","1","Console","1","1 K"\r\n'
                      '"","kuv-desktop.exe"\r\n'
                      '"kuv-desktop.exe\r\n')
            run = self.run_tool("1\nn\n0\n", env=self.env(tasklist_output=output))
        else:
            # The kernel's 15-byte comm of this one reads "kuv-desktop.exe".
            with self.fake_host("kuv-desktop.exe.old"):
                run = self.run_tool("1\nn\n0\n", env=self.env())
        self.assertTrue(command_output(run).startswith(HEAD + NOT_ENCRYPTED), run.stdout)
        self.assertTrue(command_output(run).endswith(CONFIRM + "已取消。\n"), run.stdout)

    def test_process_list_that_cannot_be_read_refuses(self):
        if not is_wine():
            self.skipTest("needs the tasklist stand-in; /proc cannot be made unreadable here")
        args_file = os.path.join(self.base, "args.txt")
        cases = [
            ("exit status", '"kuv-desktop.exe","1"\r\n', "1", "tasklist: exit status 1"),
            # Exit status 0 but no process and no "no tasks" line: not an answer either.
            ("nothing printed", "", "0", "输出为空"),
        ]
        for name, output, status, cause in cases:
            with self.subTest(name):
                env = self.env(tasklist_output=output or " ", FAKE_TASKLIST_EXIT=status,
                               FAKE_TASKLIST_ARGS=native_path(args_file))
                run = self.run_tool("1\ny\n0\n", env=env)
                self.assertEqual(command_output(run),
                                 HEAD + "✗ 无法确认澄川看板是否已关闭：无法执行 tasklist 检测进程状态: "
                                        + cause + "\n为安全起见，操作已中止\n")
                with open(args_file, encoding="utf-8") as f:
                    self.assertEqual(f.read().splitlines(),
                                     ["/FI", "IMAGENAME eq kuv-desktop.exe", "/FO", "CSV", "/NH"])
                self.assertEqual(self.backups(), [])

    def test_tasklist_in_current_or_program_folder_is_not_run(self):
        if not is_wine():
            self.skipTest("the program search concerns the Windows build")
        # Both planted copies would answer "running"; the one found through PATH (Wine's own,
        # which lists nothing, an answer the tool cannot tell anything from) must be the one asked.
        prog_dir = tempfile.mkdtemp(prefix="kuv-prog-")
        self.addCleanup(shutil.rmtree, prog_dir, ignore_errors=True)
        exe = os.path.join(prog_dir, "kuv-br.exe")
        shutil.copy(os.environ.get("KUV_BR_BIN"), exe)
        for folder in (self.cwd, prog_dir):
            shutil.copy(os.path.join(fake_tasklist_dir(), "tasklist.exe"), folder)
        env = tool_env(data_dir=self.data)
        env["FAKE_TASKLIST_OUTPUT"] = '"kuv-desktop.exe","1"\r\n'
        res = subprocess.run(command()[:-1] + [exe], input=b"1\nn\n0\n", cwd=self.cwd, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=300)
        out = res.stdout.decode("utf-8", errors="replace")
        self.assertIn(HEAD + "✗ 无法确认澄川看板是否已关闭：无法执行 tasklist 检测进程状态: 输出为空\n"
                             "为安全起见，操作已中止\n", out)

    def test_check_after_writing_warns_but_keeps_the_archive(self):
        write(os.path.join(self.data, "a.txt"), b"hello")
        cases = [("host started meanwhile", False, DURING + DONE)]
        if is_wine():
            # A check that fails after writing is ignored: the backup still succeeded.
            cases.append(("check fails", True, "  备份包大小："))
        for name, failing_check, want in cases:
            with self.subTest(name):
                section = self.backup_changing_host_state_at_prompt(failing_check).split(MENU)[1]
                self.assertRegex(section, re.escape(DONE) + "  备份文件（.*）：(\n  )?.*\\.zip\n$")
                self.assertIn(want, section)
                if failing_check:
                    self.assertNotIn(DURING, section)
                    self.assertNotIn("✗", section)
        self.assertEqual(len(self.backups()), len(cases))

    def backup_changing_host_state_at_prompt(self, failing_check):
        """Runs one backup; once the confirmation question shows, the host application starts
        (or, under Wine, the process list stops answering), then the user says yes."""
        flag = os.path.join(self.base, "tasklist-output.txt")
        status = os.path.join(self.base, "tasklist-status.txt")
        for f in (flag, status):
            if os.path.exists(f):
                os.remove(f)
        env = self.env()
        if is_wine():
            env.update(FAKE_TASKLIST_OUTPUT_FILE=native_path(flag), FAKE_TASKLIST_EXIT_FILE=native_path(status))
        proc = subprocess.Popen(command(), cwd=self.cwd, env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        proc.stdin.write(b"1\n")
        proc.stdin.flush()
        seen = b""
        while not seen.endswith(CONFIRM.encode()):
            chunk = os.read(proc.stdout.fileno(), 4096)
            self.assertTrue(chunk, seen.decode("utf-8", "replace"))
            seen += chunk
        with contextlib.ExitStack() as stack:
            if failing_check:
                write(status, b"1")
            elif is_wine():
                write(flag, b'"kuv-desktop.exe","4242","Console","1","88,120 K"\r\n')
            else:
                stack.enter_context(self.fake_host("kuv-desktop.exe"))
            rest, _ = proc.communicate(b"y\n0\n", timeout=300)
        return (seen + rest).decode("utf-8")


class DataDirectoryTest(BackupTestCase):
    def test_unusable_data_directory_ends_the_command(self):
        missing = os.path.join(self.base, "nothing here")
        a_file = os.path.join(self.base, "plain file")
        write(a_file)
        cases = [
            (missing, "✗ 未找到数据目录 %s\n程序可能从未运行过或未安装，请先启动一次澄川看板\n" % native_path(missing)),
            (a_file, "✗ %s 不是目录\n" % native_path(a_file)),
            (self.data, "✗ 数据目录 %s 中没有 kuv.db（核心数据库缺失），无法备份\n" % native_path(self.data)),
        ]
        for data, want in cases:
            with self.subTest(data=data):
                run = self.run_tool("1\ny\n0\n", env=self.env(data=data))
                self.assertEqual(command_output(run), HEAD + want)
                self.assertEqual(self.backups(), [])

    def test_work_root_inside_data_directory_is_refused_before_listing(self):
        make_db(os.path.join(self.data, "kuv.db"))
        inner = os.path.join(self.data, "tools")
        os.makedirs(inner)
        env = self.env()
        res = subprocess.run(command(), input=b"1\ny\n0\n", cwd=inner, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=300)
        out = res.stdout.decode("utf-8")
        root = native_path(os.path.join(inner, "澄川看板备份还原"))
        self.assertEqual(out.split(MENU)[1],
                         HEAD + "✗ 工作目录 %s 位于数据目录 %s 之内：备份会把以前的备份一并打包，"
                                "还原会连同安全备份一起删除\n请把本工具放到数据目录之外的文件夹中再运行\n"
                         % (root, native_path(self.data)))
        self.assertEqual(os.listdir(os.path.join(inner, BACKUP_DIR)), [])


class EncryptionStateTest(BackupTestCase):
    def test_state_line_for_each_database(self):
        db = os.path.join(self.data, "kuv.db")

        cases = [
            ("no salt row", lambda: make_db(db, 0), False, NOT_ENCRYPTED),
            ("one salt row", lambda: make_db(db, 1), False, ENCRYPTED),
            ("two salt rows", lambda: make_db(db, 2), False, ENCRYPTED),
            ("not a database", lambda: write(db, b"this is not an SQLite database, just text" * 100), False,
             unknown_state("file is not a database")),
            ("no config table", lambda: make_db(db, table=False), False, unknown_state("no such table: config")),
            # No busy timeout: the probe fails at once instead of waiting for the writer.
            ("locked by a writer", lambda: make_db(db, 1), True, unknown_state("database is locked")),
        ]
        for name, make, lock, want in cases:
            with self.subTest(name):
                if os.path.exists(db):
                    os.remove(db)
                make()
                # Read before locking: closing any descriptor of the file would drop this
                # process's POSIX locks on it.
                with open(db, "rb") as f:
                    before = f.read()
                holder = None
                if lock:
                    holder = sqlite3.connect(db, isolation_level=None)
                    holder.execute("BEGIN EXCLUSIVE")
                    holder.execute("UPDATE config SET value = 'light' WHERE key = 'theme'")
                try:
                    run = self.run_tool("1\nn\n0\n", env=self.env())
                finally:
                    if holder is not None:
                        holder.rollback()
                        holder.close()
                section = command_output(run)
                self.assertTrue(section.startswith(HEAD + want), section)
                self.assertTrue(section.endswith(CONFIRM + "已取消。\n"), section)
                self.assertEqual(self.backups(), [])
                # Read-only: nothing written, no journal left behind.
                with open(db, "rb") as f:
                    self.assertEqual(f.read(), before)
                self.assertEqual(sorted(os.listdir(self.data)), ["kuv.db"])


    def test_wal_database_is_read_with_its_wal_and_left_as_it_was(self):
        # The host application's WAL-mode database as a kill leaves it: the salt row committed to
        # the WAL only, the WAL and its index beside the database.
        cases = [("salt in the WAL", True, ENCRYPTED), ("checkpointed, no WAL", False, NOT_ENCRYPTED)]
        for name, salt_in_wal, want in cases:
            with self.subTest(name):
                shutil.rmtree(self.data)
                os.makedirs(self.data)
                src = tempfile.mkdtemp(prefix="kuv-wal-")
                self.addCleanup(shutil.rmtree, src, ignore_errors=True)
                con = sqlite3.connect(os.path.join(src, "kuv.db"), isolation_level=None)
                self.assertEqual(con.execute("PRAGMA journal_mode=WAL").fetchone()[0], "wal")
                con.execute("CREATE TABLE config (key TEXT, value TEXT)")
                con.execute("INSERT INTO config VALUES ('theme', 'dark')")
                con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
                con.execute("PRAGMA wal_autocheckpoint=0")
                names = ["kuv.db"]
                if salt_in_wal:
                    con.execute("INSERT INTO config VALUES ('crypto:salt', 's')")
                    names += ["kuv.db-wal", "kuv.db-shm"]
                for n in names:
                    shutil.copy(os.path.join(src, n), os.path.join(self.data, n))
                con.close()
                def contents():
                    out = {}
                    for n in sorted(os.listdir(self.data)):
                        with open(os.path.join(self.data, n), "rb") as f:
                            out[n] = f.read()
                    return out
                before = contents()
                self.assertEqual(sorted(before), sorted(names))
                section = command_output(self.run_tool("1\nn\n0\n", env=self.env()))
                self.assertTrue(section.startswith(HEAD + want), section)
                self.assertTrue(section.endswith(CONFIRM + "已取消。\n"), section)
                self.assertEqual(contents(), before)


class BackupRunTest(BackupTestCase):
    def populate(self):
        files = {
            "notes #1 50%.txt": b"n" * 1500,
            "a_very_long_file_name_that_is_over_forty_chars.bin": b"\0" * 70000,
            os.path.join("sub", "笔记 本.txt"): "内容".encode("utf-8"),
            os.path.join("sub", "empty"): b"",
        }
        for rel, data in files.items():
            write(os.path.join(self.data, rel), data)
        write(os.path.join(self.data, "log", "app.log"), b"left out")
        write(os.path.join(self.data, "kuv.db.7.tmp"), b"left out")
        rels = [r.replace(os.sep, sep()) for r in files] + ["kuv.db"]
        return sorted(rels, key=lambda r: r.encode("utf-8"))

    def listing(self, rels):
        lines = ["", "数据目录：" + native_path(self.data), "待备份文件（%d 个）：" % len(rels)]
        total = 0
        for rel in rels:
            size = os.path.getsize(os.path.join(self.data, rel.replace(sep(), os.sep)))
            total += size
            # The sizes line up in one column whatever script the names are in.
            lines.append("  - %s%s %s" % (rel, " " * (40 - columns(rel)), human_size(size)))
        lines.append("合计：%s（已排除 log 目录）" % human_size(total))
        return "\n".join(lines) + "\n"

    def test_backup_stores_listed_files_and_records_encryption_state(self):
        db = os.path.join(self.data, "kuv.db")
        cases = [
            ("encrypted", lambda: make_db(db, 1), ENCRYPTED, True, ENCRYPTED_AGAIN),
            ("not encrypted", lambda: make_db(db, 0), NOT_ENCRYPTED, False, ""),
            ("unknown", lambda: write(db, b"garbage" * 600), unknown_state("file is not a database"), None,
             UNKNOWN_AGAIN),
        ]
        for name, make, state_lines, recorded, again in cases:
            with self.subTest(name):
                if os.path.exists(db):
                    os.remove(db)
                make()
                rels = self.populate()
                before = self.backups()
                run = self.run_tool("1\ny\n0\n", env=self.env())
                section = command_output(run)
                head = HEAD + state_lines + self.listing(rels) + CONFIRM + "\n正在备份到："
                self.assertTrue(section.startswith(head), section)
                m = re.match(r"(澄川看板备份还原[/\\]备份目录[/\\]澄川看板备份-\d{8}-\d{6}(-\d+)?\.zip)\n",
                             section[len(head):])
                self.assertTrue(m, section)
                # The listing is short: the warning is still on the screen at the question; after
                # the outcome it is said once more.
                new = [b for b in self.backups() if b not in before]
                self.assertEqual(len(new), 1)
                # Where the archive went, said after the outcome: the line that named it first is
                # a whole listing up.
                closing = DONE + where_written(self.cwd, m.group(1)) + again
                self.assertTrue(section.endswith(closing), section)
                self.assertNotIn("！提醒：", section[:-len(closing)])
                self.assertEqual(m.group(1).replace("\\", "/"), BACKUP_DIR + "/" + new[0])
                with zipfile.ZipFile(os.path.join(self.cwd, BACKUP_DIR, new[0])) as z:
                    self.assertIsNone(z.testzip())
                    manifest = json.loads(z.read("manifest.json"))
                    want = ["data/" + r.replace(sep(), "/") for r in rels]
                    self.assertEqual([n for n in z.namelist() if n != "manifest.json"], want)
                self.assertIs(manifest["encrypted"], recorded)
                self.assertEqual([f["path"] for f in manifest["files"]], want)

    @unittest.skipIf(is_wine(), "no links or FIFOs made from Linux under Wine")
    def test_what_the_scan_left_out_is_said_with_the_listing_before_the_question(self):
        make_db(os.path.join(self.data, "kuv.db"))
        rels = self.populate()
        os.symlink("kuv.db", os.path.join(self.data, "sub", "link"))
        os.mkfifo(os.path.join(self.data, "sub", "fifo"))
        notices = ("！提示：数据目录中存在符号链接，已跳过（应用数据不应包含链接）\n"
                   "！提示：数据目录中存在特殊文件（套接字、管道或设备），已跳过\n"
                   "  （应用数据不应包含这类文件）\n")
        for answer in ("n", "y"):
            with self.subTest(answer=answer):
                out = command_output(self.run_tool("1\n%s\n0\n" % answer, env=self.env()))
                before, _, after = out.partition(CONFIRM)
                self.assertIn(notices + self.listing(rels), before)
                self.assertNotIn("！提示：", after)
                self.assertIn(DONE if answer == "y" else "已取消。\n", after)

    def test_warnings_are_repeated_at_the_question_after_a_long_listing(self):
        # Each reminder stands alone: the notices above it scrolled away with the listing, so it
        # names the folder (the first of several) and says what may be done with it.
        partials = [os.path.join(BACKUP_DIR, "澄川看板备份-2026010%d-000000.zip.partial" % i) for i in (1, 2)]
        removing = os.path.join(self.base, "data.removing-20260101-120000")
        stages = [os.path.join(self.base, ".kuvbr-stage-2026010%d-120000" % i) for i in (1, 2)]
        partial_one = ("！提醒：发现未完成的备份文件：\n  %s\n  它不是可用的备份，可以删除。\n"
                       % partials[0].replace(os.sep, sep()))
        partial_two = ("！提醒：发现 2 个未完成的备份文件，第一个是：\n  %s\n  它们不是可用的备份，可以删除。\n"
                       % partials[0].replace(os.sep, sep()))
        removing_one = ("！提醒：发现上次还原后没有删完的旧数据目录：\n  %s\n"
                        "  它是那次还原成功后删到一半的旧数据，已不完整，没有核对过是否都在备份中。\n"
                        "  需要其中的内容时可从中取回，确认不再需要后可手动删除该目录。\n" % native_path(removing))
        stages_two = ("！提醒：发现 2 个上次未完成的还原留下的暂存目录，第一个是：\n  %s\n"
                      "  它们只是那些还原未完成的解压内容，可以删除。\n" % native_path(stages[0]))
        cases = [
            ("one partial archive", partials[:1], partial_one),
            ("two partial archives", partials, partial_two),
            ("half-removed old data", [removing], removing_one),
            ("two staging directories and a partial archive", stages + partials[:1], stages_two + partial_one),
        ]
        make_db(os.path.join(self.data, "kuv.db"), 1)
        for i in range(30):
            write(os.path.join(self.data, "notes", "%02d.txt" % i), b"n")
        for name, made, reminders in cases:
            with self.subTest(name):
                for path in made:
                    folder = path in stages or path == removing
                    write(os.path.join(self.cwd, path, "left.txt") if folder else os.path.join(self.cwd, path), b"cut")
                section = command_output(self.run_tool("1\nn\n0\n", env=self.env()))
                for path in made:
                    full = os.path.join(self.cwd, path)
                    shutil.rmtree(full) if os.path.isdir(full) else os.remove(full)
                after_listing = section.split("合计：", 1)[1].split("\n", 1)[1]
                self.assertEqual(after_listing, reminders + ENCRYPTED_AGAIN + CONFIRM + "已取消。\n")
                # Old data that no check found in a backup is never called deletable outright.
                if removing in made:
                    self.assertNotIn("可以删除", after_listing)

    def test_empty_file_list_fails_without_archive(self):
        # "kuv.db" as a directory passes the check for the database; the log folder and the
        # database's temporary files are left out, so nothing remains to store.
        os.makedirs(os.path.join(self.data, "kuv.db"))
        write(os.path.join(self.data, "log", "app.log"), b"log")
        write(os.path.join(self.data, "kuv.db.123.tmp"), b"tmp")
        run = self.run_tool("1\ny\n0\n", env=self.env())
        out = command_output(run)
        self.assertIn("\n数据目录：%s\n待备份文件（0 个）：\n合计：0 B（已排除 log 目录）\n" % native_path(self.data)
                      + CONFIRM + "\n正在备份到：", out)
        self.assertRegex(out, r"澄川看板备份还原.备份目录.澄川看板备份-\d{8}-\d{6}\.zip\n"
                         + re.escape("✗ 备份失败: 数据目录中没有可备份的文件\n") + "$")
        self.assertEqual(self.backups(), [])

    def test_second_backup_in_the_same_second_gets_a_suffix(self):
        make_db(os.path.join(self.data, "kuv.db"))
        folder = os.path.join(self.cwd, BACKUP_DIR)
        os.makedirs(folder, exist_ok=True)
        # An archive already named for this second and each of the next few, so the one
        # written must take the "-2" form whichever second it starts in.
        now = time.time()
        for i in range(30):
            stamp = time.strftime("%Y%m%d-%H%M%S", time.localtime(now + i))
            write(os.path.join(folder, "澄川看板备份-%s.zip" % stamp), b"taken")
        taken = set(self.backups())
        run = self.run_tool("1\ny\n1\ny\n0\n", env=self.env())
        new = sorted(set(self.backups()) - taken)
        self.assertEqual(len(new), 2, run.stdout)
        for name in new:
            self.assertRegex(name, r"^澄川看板备份-\d{8}-\d{6}-[23]\.zip$")
            with zipfile.ZipFile(os.path.join(folder, name)) as z:
                self.assertIn("manifest.json", z.namelist())
        self.assertEqual(run.stdout.count(DONE), 2)

    def test_closed_standard_output_does_not_stop_the_backup(self):
        # Failed writes are ignored: a reader that went away must not end the tool mid-command.
        make_db(os.path.join(self.data, "kuv.db"))
        write(os.path.join(self.data, "a.txt"), b"hello")
        env = self.env()
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            res = subprocess.run(command(env), input=b"1\ny\n0\n", cwd=self.cwd, env=env, stdout=write_end,
                                 stderr=subprocess.DEVNULL, timeout=300)
        finally:
            os.close(write_end)
        self.assertEqual(res.returncode, 0)
        [name] = self.backups()
        with zipfile.ZipFile(os.path.join(self.cwd, BACKUP_DIR, name)) as z:
            self.assertEqual(z.read("data/a.txt"), b"hello")

    def test_archive_this_tool_cannot_restore_is_not_called_a_success(self):
        make_db(os.path.join(self.data, "kuv.db"))
        write(os.path.join(self.data, "a..b.txt"), b"dots")
        lines = ["  - 不安全路径: 包含 ..: data/a..b.txt"]
        if not is_wine():  # Windows cannot create these names at all
            write(os.path.join(self.data, "sub", "con.txt"), b"device")
            lines.append("  - 不安全路径: Windows 保留设备名: data/sub/con.txt")
        run = self.run_tool("1\ny\n0\n", env=self.env())
        section = command_output(run)
        self.assertNotIn(DONE, section)
        self.assertTrue(section.endswith(
            "！警告：备份包已写入，但本工具无法校验或还原这个备份包：\n" + "\n".join(lines) + "\n"
            "  请先处理上述文件（改名、移走或拆分），再重新备份。\n"), section)
        # The archive stays: other tools can still read it.
        [name] = self.backups()
        with zipfile.ZipFile(os.path.join(self.cwd, BACKUP_DIR, name)) as z:
            self.assertEqual(z.read("data/a..b.txt"), b"dots")

    def test_more_files_than_the_manifest_can_list_is_not_called_a_success(self):
        # The reader takes a manifest of 16 MiB at most, which a hundred thousand files reach.
        # The manifest writes "&" as \u0026, six bytes, so a few thousand files with long names
        # of it reach the limit as well, and in seconds even under Wine.
        make_db(os.path.join(self.data, "kuv.db"))
        folder = ["&" * 200] * 3
        name_of = lambda i: "&" * 200 + "%05d" % i
        rel = "data/" + "/".join(folder) + "/" + name_of(0)
        per_file = 131 + len(rel) + 5 * rel.count("&")  # a file's lines in the manifest, "size": 1
        count = (1 << 24) // per_file * 21 // 20  # some to spare
        for i in range(count):
            write(os.path.join(self.data, *folder, name_of(i)), b"x")
        run = self.run_tool("1\ny\n0\n", env=self.env())
        section = command_output(run)
        self.assertFalse(DONE in section, section[-300:])  # the listing alone is megabytes
        [name] = self.backups()
        with zipfile.ZipFile(os.path.join(self.cwd, BACKUP_DIR, name)) as z:
            manifest = z.getinfo("manifest.json").file_size
            self.assertEqual(z.read("data/" + "/".join(folder) + "/" + name_of(count - 1)), b"x")
        self.assertGreater(manifest, 1 << 24)
        self.assertTrue(section.endswith(
            "！警告：备份包已写入，但本工具无法校验或还原这个备份包：\n"
            "  - 读取 manifest 失败: 条目过大 (%s)\n"
            "  请先处理上述文件（改名、移走或拆分），再重新备份。\n" % human_size(manifest)), section[-600:])


@unittest.skipIf(is_wine(), "a POSIX SIGINT does not reach a Windows console control handler under Wine")
class InterruptTest(BackupTestCase):
    def test_interrupt_while_writing_removes_the_partial_archive_and_says_so(self):
        make_db(os.path.join(self.data, "kuv.db"))
        block = os.urandom(1 << 20)  # incompressible: the writing takes a while
        for i in range(150):
            write(os.path.join(self.data, "big", "%03d.bin" % i), b"%03d" % i + block)
        before = {rel: open(os.path.join(self.data, rel), "rb").read()
                  for rel in ["kuv.db"] + [os.path.join("big", "%03d.bin" % i) for i in range(150)]}
        status, out = interrupt_when(self, "1\ny\n0\n", lambda line: line.startswith("  √ data/"), self.env())
        self.assertEqual(status, 130, out)
        self.assertTrue(out.endswith(
            "\n！收到中断信号：备份没有完成，未完成的备份文件已删除，数据没有被改动。\n"), out[-300:])
        self.assertNotIn(DONE, out)
        self.assertEqual(self.backups(), [])  # neither an archive nor its .partial
        for rel, data in before.items():
            with open(os.path.join(self.data, rel), "rb") as f:
                self.assertEqual(f.read(), data, rel)

    def test_interrupt_while_the_writer_cannot_stop_removes_the_partial_archive(self):
        # The writer waits at a line of its listing (a pipe of one page the test no longer
        # reads), so it cannot stop and remove its file itself: the interrupt's watcher must,
        # once its patience for the writer is over, before it says so.
        if not os.path.exists("/proc/self/syscall") or os.uname().machine != "x86_64":
            self.skipTest("tells the tool's wait on its output from the system call it is in (x86-64)")
        make_db(os.path.join(self.data, "kuv.db"))
        for i in range(1000):
            write(os.path.join(self.data, "many", "%04d.bin" % i), b"x")
        env = self.env()
        proc = subprocess.Popen(command(env), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, cwd=self.cwd, env=env)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        fcntl.fcntl(proc.stdout.fileno(), fcntl.F_SETPIPE_SZ, 4096)
        proc.stdin.write(b"1\ny\n0\n")
        proc.stdin.close()
        seen = b""
        while not seen.endswith("  √ data/many/0000.bin (1 B)\n".encode()):
            line = proc.stdout.readline()
            self.assertNotEqual(line, b"", seen.decode(errors="replace"))
            seen += line
        # The main thread (whose id is the process's) in write(1, ...): the pipe is full.
        self.assertTrue(self.wait_for(lambda: self.syscall(proc.pid).startswith("1 0x1 ")),
                        self.syscall(proc.pid))
        [partial] = self.backups()
        self.assertTrue(partial.endswith(".zip.partial"), partial)
        proc.send_signal(signal.SIGINT)
        self.assertTrue(self.wait_for(lambda: self.backups() == []), self.backups())
        out = (seen + proc.stdout.read()).decode()
        proc.stdout.close()
        self.assertEqual(proc.wait(timeout=60), 130, out[-300:])
        self.assertTrue(out.endswith(
            "\n！收到中断信号：备份没有完成，未完成的备份文件已删除，数据没有被改动。\n"), out[-300:])
        self.assertEqual(self.backups(), [])

    @staticmethod
    def syscall(pid):
        try:
            with open("/proc/%d/syscall" % pid) as f:
                return f.read()
        except OSError as e:
            return str(e)

    @staticmethod
    def wait_for(condition, seconds=60):
        """Whether condition() came to hold within the time, asked every 10 ms: a state the tool
        reaches, not a time it takes."""
        deadline = time.time() + seconds
        while not condition():
            if time.time() > deadline:
                return False
            time.sleep(0.01)
        return True


if __name__ == "__main__":
    unittest.main()
