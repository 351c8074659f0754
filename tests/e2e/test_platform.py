"""The platform layer and the formatting on the target itself, through the probe program: on
Linux the POSIX layer, under Wine the Windows layer and the .exe's C runtime."""
import datetime
import os
import shutil
import sqlite3
import subprocess
import tempfile
import unittest

import harness
from terminal import run_on_terminal

BACKUP_DONE = "√ 备份完成。\n"


class PlatformOnTarget(harness.ToolTestCase):
    def probe(self, *args, env=None):
        if not os.path.exists(harness.probe_path()):
            self.fail(f"{harness.probe_path()} is missing; the build makes it next to the tool")
        return harness.run_probe(list(args), self.cwd, env=env)

    def test_file_system_checks(self):
        # Deep Unicode tree beyond MAX_PATH, create-new, read back, listing, not-found kinds,
        # renames that never replace, tree removal, SHA-256.
        r = self.probe("fs-check", harness.native_path(os.path.join(self.cwd, "fs")))
        self.assertEqual(r.stdout, "ok\n")
        self.assertEqual(r.returncode, 0)
        r = self.probe("fs-check", "relative")  # relative to the current folder
        self.assertEqual(r.stdout, "ok\n")

    def test_listing_is_sorted_by_bytes_and_tells_kinds(self):
        d = os.path.join(self.cwd, "t")
        os.makedirs(os.path.join(d, "sub"))
        for name in ("b", "B", "文件", "a.txt"):
            with open(os.path.join(d, name), "w") as f:
                f.write("x")
        want = ["f B", "f a.txt", "f b", "d sub", "f 文件"]
        if not harness.is_wine():
            # Wine shows a Linux symbolic link as what it points to, so links are checked natively.
            os.symlink("sub", os.path.join(d, "link-dir"))
            os.symlink("nowhere", os.path.join(d, "dangling"))
            want = ["f B", "f a.txt", "f b", "l dangling", "l link-dir", "d sub", "f 文件"]
        r = self.probe("list", harness.native_path(d))
        self.assertEqual(r.stdout.splitlines(), want)

    def test_remove_tree_copes_with_read_only_entries(self):
        d = os.path.join(self.cwd, "t")
        os.makedirs(os.path.join(d, "ro"))
        for p in (os.path.join(d, "file"), os.path.join(d, "ro", "f")):
            with open(p, "w") as f:
                f.write("x")
            os.chmod(p, 0o444)
        r = self.probe("rmtree", harness.native_path(d))
        self.assertEqual(r.stdout, "ok\n")
        self.assertFalse(os.path.exists(d))

    @unittest.skipIf(harness.is_wine(), "Wine deletes a file at its last close and ignores a failure there, so "
                     "the deletion reports success and the file stays: only Windows shows this")
    def test_failed_delete_leaves_a_read_only_file_read_only(self):
        # Windows refuses to delete a read-only file, so the removal clears the attribute first;
        # when the deletion still fails, the file must keep it. An immutable folder (chattr +i)
        # refuses the deletion while the file's own mode can still change, on both targets.
        d = os.path.join(self.cwd, "locked")
        f = os.path.join(d, "f.txt")
        harness.write(f)
        os.chmod(f, 0o444)  # read-only, which Wine shows as FILE_ATTRIBUTE_READONLY
        if subprocess.run(["chattr", "+i", d], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("needs a file system with the immutable attribute and the right to set it")
        self.addCleanup(subprocess.run, ["chattr", "-i", d])
        r = self.probe("rmfile", harness.native_path(f))
        self.assertNotEqual(r.stdout, "ok\n")
        self.assertTrue(os.path.exists(f))
        self.assertEqual(os.stat(f).st_mode & 0o777, 0o444)

    @unittest.skipUnless(harness.is_wine(), "the Windows realPath; the POSIX one is tested with the work-root guard")
    def test_real_path_is_the_final_absolute_location(self):
        d = os.path.join(self.cwd, "dir", "sub")  # ASCII: the probe takes its arguments in the ANSI code page
        os.makedirs(d)
        want = harness.native_path(d)
        for given in ("dir\\x\\..\\sub", "dir/sub/", harness.native_path(d),
                      "\\\\?\\" + harness.native_path(d), "\\\\.\\" + harness.native_path(d)):
            with self.subTest(given=given):
                self.assertEqual(self.probe("realpath", given).stdout, want + "\n")
        os.symlink(d, os.path.join(self.cwd, "link"))  # Wine shows a Linux link as what it points to
        self.assertEqual(self.probe("realpath", "link").stdout, want + "\n")
        r = self.probe("realpath", "dir\\missing")
        self.assertTrue(r.stdout.startswith("NotFound "), r.stdout)

    def run_fake_tasklist(self, limit_ms, extra):
        env = harness.tool_env(path_first=harness.fake_tasklist_dir(), extra=extra)
        return self.probe("run-captured", str(limit_ms), "tasklist", "/FI", "IMAGENAME eq kuv-desktop.exe", env=env)

    @unittest.skipUnless(harness.is_wine(), "tasklist is run only on Windows")
    def test_tasklist_inherits_only_its_standard_handles(self):
        r = self.run_fake_tasklist(30000, {"FAKE_TASKLIST_OUTPUT": "x\r\n"})
        self.assertEqual(r.stdout, "output: inherited: no\nx\r\n\n")

    @unittest.skipUnless(harness.is_wine(), "tasklist is run only on Windows")
    def test_tasklist_that_does_not_end_in_time_is_ended_and_fails(self):
        # The stand-in would wait a minute; the probe asks the system about it the moment the
        # limit has ended it, so its end is seen, not waited out. Two seconds, so that even a slow
        # start under Wine gets to write the process id first.
        pid = os.path.join(self.cwd, "pid")
        r = self.run_fake_tasklist(2000, {"FAKE_TASKLIST_SLEEP_MS": "60000",
                                          "FAKE_TASKLIST_PID_FILE": harness.native_path(pid)})
        self.assertEqual(r.stdout, "error: tasklist 在 2 秒内没有结束，已将其终止\nchild: ended\n")
        # Within the limit the answer is the usual one.
        r = self.run_fake_tasklist(30000, {"FAKE_TASKLIST_SLEEP_MS": "500", "FAKE_TASKLIST_OUTPUT": "y"})
        self.assertEqual(r.stdout, "output: inherited: no\ny\n")

    @unittest.skipUnless(harness.is_wine(), "the Windows interrupt subscription")
    def test_interrupt_subscription_reports_completion(self):
        # What Wine can show of the console handling: subscribing, and the completion signal
        # reaching the waiting thread and staying fired. Wine delivers no console control events
        # to a program without a console of its own (GenerateConsoleCtrlEvent fails there), so
        # Ctrl+C, Ctrl+Break, and the console close, log-off and shut-down events that are held
        # until the restore reaches a safe point, can only be shown on Windows itself.
        self.assertEqual(self.probe("interrupt-complete").stdout, "completed completed\n")

    @unittest.skipUnless(harness.is_wine(), "the Windows console control handler")
    def test_console_events_arrive_as_interrupts_and_closing_is_held(self):
        # Wine never calls the handler itself, so the probe calls it as the system would: Ctrl+C
        # and Ctrl+Break are queued and return at once; closing the console, logging off and
        # shutting down are queued too, and held (the process ends when the handler returns)
        # until the transaction has released its subscription, after its clean-up.
        self.assertEqual(self.probe("interrupt-events").stdout.splitlines(), [
            "ctrl-c interrupt returned",
            "ctrl-break interrupt returned",
            "close interrupt held until released",
            "logoff interrupt held until released",
            "shutdown interrupt held until released",
        ])

    @unittest.skipUnless(harness.is_wine(), "device and verbatim paths are Windows path forms")
    def test_backup_and_restore_with_a_device_or_verbatim_data_directory(self):
        # A data directory given as \\.\Z:\... or \\?\Z:\... keeps its prefix when cleaned, so
        # the data is found and the scratch directories of the restore land beside it.
        base = tempfile.mkdtemp(prefix="kuv-data-")
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        app = os.path.join(base, "kuv-desktop")
        data = os.path.join(app, "data")
        for prefix in ("\\\\.\\", "\\\\?\\"):
            with self.subTest(prefix=prefix):
                shutil.rmtree(app, ignore_errors=True)
                shutil.rmtree(os.path.join(self.cwd, harness.WORK_ROOT), ignore_errors=True)
                os.makedirs(data)
                con = sqlite3.connect(os.path.join(data, "kuv.db"))
                con.execute("CREATE TABLE config (key TEXT, value TEXT)")
                con.commit()
                con.close()
                harness.write(os.path.join(data, "sub", "a.txt"), b"kept")
                env = harness.tool_env(path_first=harness.fake_tasklist_dir(), extra={
                    "KUV_BR_DATA_DIR": prefix + harness.native_path(data), "FAKE_TASKLIST_OUTPUT": harness.NO_TASKS})

                out = harness.command_output(self.run_tool("1\ny\n0\n", env=env))
                # The success line, then where the archive is.
                self.assertIn(BACKUP_DONE + "  备份文件（", out)
                self.assertTrue(out.endswith(".zip\n"), out)
                backups = os.listdir(os.path.join(self.cwd, harness.BACKUP_DIR))
                self.assertEqual(len(backups), 1)
                os.makedirs(os.path.join(self.cwd, harness.IMPORT_DIR), exist_ok=True)
                os.rename(os.path.join(self.cwd, harness.BACKUP_DIR, backups[0]),
                          os.path.join(self.cwd, harness.IMPORT_DIR, backups[0]))
                harness.write(os.path.join(data, "sub", "a.txt"), b"changed after the backup")

                out = harness.command_output(self.run_tool("2\ny\n0\n", env=env))
                self.assertIn("√ 还原完成", out)
                with open(os.path.join(data, "sub", "a.txt"), "rb") as f:
                    self.assertEqual(f.read(), b"kept")
                self.assertEqual(sorted(os.listdir(app)), ["data"])

    def test_console_output_is_written_before_input_is_read(self):
        # On a console the tool gathers its output and writes it in batches; a prompt left in
        # the batch would appear only when the batch is next written, after the answer was read.
        # The answer is typed ahead, so the read returns at once: only a write before the read
        # puts the prompt ahead of what the probe writes straight after it.
        env = harness.tool_env()
        argv = harness.command(env, harness.probe_path(), ["prompt-read"])
        raw, status = run_on_terminal(argv, "yes\r" if harness.is_wine() else "yes\n", self.cwd, env,
                                      timeout=120)
        self.assertEqual(status, 0)
        self.assertIn(b"got yes", raw)
        self.assertIn(b"[read]", raw)
        # Wine's console draws the trailing space as a cursor movement.
        self.assertIn(b"prompt>", raw)
        self.assertLess(raw.index(b"prompt>"), raw.index(b"[read]"), raw)

    def test_environment_and_current_folder_in_unicode(self):
        env = harness.tool_env(extra={"KUV_PROBE_VALUE": "数据 目录\\ü"})
        self.assertEqual(self.probe("env", "KUV_PROBE_VALUE", env=env).stdout, "数据 目录\\ü\n")
        self.assertEqual(self.probe("env", "KUV_PROBE_UNSET").stdout, "\n")
        d = os.path.join(self.cwd, "当前")
        os.makedirs(d)
        r = harness.run_probe(["cwd"], d)
        self.assertEqual(r.stdout, harness.native_path(d) + "\n")

    def test_temporary_directory_as_reported(self):
        t = os.path.join(self.cwd, "Temp")
        os.makedirs(t)
        r = self.probe("tempdir", env=harness.tool_env(temp_dir=t))
        self.assertEqual(r.stdout, harness.native_path(t) + "\n")  # no trailing separator
        r = self.probe("tempdir", env=harness.tool_env(temp_dir="/"))
        self.assertEqual(r.stdout, harness.native_path("/") + "\n")  # a root keeps it

    def test_local_time(self):
        before = datetime.datetime.now().replace(microsecond=0)
        shown = datetime.datetime.strptime(self.probe("now").stdout.strip(), "%Y-%m-%d %H:%M:%S")
        after = datetime.datetime.now()
        self.assertTrue(before - datetime.timedelta(seconds=1) <= shown <= after, (before, shown, after))

    def test_human_size_rounds_ties_to_even(self):
        # The .exe links another C runtime than glibc; the formatting must not depend on it.
        r = self.probe("human-size", "0", "1023", "1024", "1152", "1160", "1536", "1048575",
                       "1073741823", "4294967296", "-1")
        self.assertEqual(r.stdout.splitlines(), [
            "0 B", "1023 B", "1.00 KB", "1.12 KB", "1.13 KB", "1.50 KB",
            "1024.00 KB", "1024.00 MB", "4.00 GB", "-1 B"])


if __name__ == "__main__":
    unittest.main()
