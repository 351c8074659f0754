"""The test pass's rule for a second run under Wine: only a failure that carries Wine's own
signature is run again; a failure of the tool fails the pass."""
import contextlib
import io
import os
import tempfile
import types
import unittest

import wine_failures

RULE = "=" * 70
DASH = "-" * 70


def report(kind, case, body):
    name = case.rsplit(".", 1)[1]
    return "%s\n%s: %s (%s)\n%s\n%s\n\n" % (RULE, kind, name, case, DASH, body)


WINE = report("FAIL", "test_backup.BackupTest.test_done", "AssertionError: ...✗ 无法执行 tasklist 检测进程状态: "
              "tasklist: Internal error.\n")
TOOL = report("ERROR", "test_restore.RestoreTest.test_swap", "Traceback (most recent call last):\n"
              "AssertionError: 130 != 0 : ✗ 还原失败: rename ...: Access denied.\n")
END = DASH + "\nRan 12 tests in 3.000s\n\nFAILED (failures=1)\n"


class WineFailures(unittest.TestCase):
    def run_on(self, log):
        with tempfile.NamedTemporaryFile("w", suffix=".log", delete=False, encoding="utf-8") as f:
            f.write("test_done (test_backup.BackupTest.test_done) ... FAIL\n\n" + log)
        self.addCleanup(os.remove, f.name)
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = wine_failures.main(f.name)
        return types.SimpleNamespace(returncode=status, stdout=out.getvalue(), stderr=err.getvalue())

    def test_which_logs_allow_a_second_run(self):
        cases = [
            ("only Wine's failures", WINE + END, 0, "test_backup.BackupTest.test_done\n"),
            ("a failure of the tool beside one of Wine's", WINE + TOOL + END, 1, ""),
            ("a failure of the tool alone", TOOL + END, 1, ""),
            ("no report found", "FAILED (errors=1)\n", 1, ""),
        ]
        for name, log, status, out in cases:
            with self.subTest(name):
                r = self.run_on(log)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stdout, out)
        self.assertIn("test_restore.RestoreTest.test_swap", self.run_on(WINE + TOOL + END).stderr)

    def test_a_report_ends_where_the_next_begins(self):
        # The signature in the first report must not lend itself to the second.
        found = wine_failures.failures(WINE + TOOL + END)
        self.assertEqual([case for case, _ in found],
                         ["test_backup.BackupTest.test_done", "test_restore.RestoreTest.test_swap"])
        self.assertEqual([wine_failures.wine_only(text) for _, text in found], [True, False])
        self.assertNotIn("Ran 12 tests", found[1][1])


if __name__ == "__main__":
    unittest.main()
