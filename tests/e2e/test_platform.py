"""The platform layer and the formatting on the target itself, through the probe program: on
Linux the POSIX layer, under Wine the Windows layer and the .exe's C runtime."""
import datetime
import os
import unittest

import harness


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
