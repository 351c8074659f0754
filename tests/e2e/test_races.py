"""Another program of the same user changes the tool's own folders while a restore runs: links
planted where staged files go, a staged folder swapped for a link to a folder of the user's, a
folder of the old data swapped for a link to the user's own copy of it while it is removed, a
file added to the old data while it is removed. The tool is held at a known point by an event,
never by a wait: the suite's one-page output pipe (once the test stops reading, the tool waits at
its next line), or a fanotify permission event on a file of the old data (the removal's open of
that file waits until the test answers it). Nothing outside the tool's folders is written or
deleted, no link reaches the restored data, and the closing words are true."""
import ctypes
import os
import select
import shutil
import signal
import struct
import threading
import unittest

from harness import is_wine, write
from test_restore import tree
from test_safety import NO_LINKS_UNDER_WINE, SafetyTestCase

# From <sys/fanotify.h> and <fcntl.h>.
FAN_CLASS_CONTENT, FAN_CLOEXEC, FAN_MARK_ADD, FAN_OPEN_PERM, FAN_ALLOW, AT_FDCWD = 0x4, 0x1, 0x1, 0x10000, 1, -100


class OpenHold:
    """Holds the next open of one file, by any process, until release(): a fanotify permission
    event, which the opener waits on even with O_NONBLOCK (a lease would not hold such an open).
    Closing the group answers every open still waiting, so a failed test cannot hang the tool.
    Linux, as root."""

    def __init__(self, test, path):
        if os.geteuid() != 0:
            test.skipTest("a fanotify permission event needs root")
        libc = ctypes.CDLL(None, use_errno=True)
        libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
        self.fd = libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, os.O_RDONLY)
        if self.fd < 0:
            test.skipTest("no fanotify here: " + os.strerror(ctypes.get_errno()))
        self.opened = None
        test.addCleanup(self.release)
        if libc.fanotify_mark(self.fd, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, os.fsencode(path)) != 0:
            test.skipTest("no fanotify mark on %s: %s" % (path, os.strerror(ctypes.get_errno())))

    def wait_for_open(self, timeout=120):
        """True once a process opens the file; that open now waits for release()."""
        if not select.select([self.fd], [], [], timeout)[0]:
            return False
        # struct fanotify_event_metadata: event_len, vers, reserved, metadata_len, mask, fd, pid
        self.opened = struct.unpack_from("IBBHQii", os.read(self.fd, 4096))[5]
        return True

    def release(self):
        if self.opened is not None:
            os.write(self.fd, struct.pack("iI", self.opened, FAN_ALLOW))
            os.close(self.opened)
            self.opened = None
        if self.fd is not None and self.fd >= 0:
            os.close(self.fd)
        self.fd = None


class RaceTestCase(SafetyTestCase):
    def named(self, prefix):
        """The one entry of the application directory whose name starts with prefix."""
        [name] = [n for n in os.listdir(self.app) if n.startswith(prefix)]
        return os.path.join(self.app, name)

    def finish_in_background(self, proc):
        """Reads what proc prints until it ends, on a thread of its own; the returned function
        waits for it and returns the text."""
        out = []
        reader = threading.Thread(target=lambda: out.append(self.finish(proc)))
        reader.start()

        def result():
            reader.join()
            self.assertTrue(out, "the tool did not end")
            return out[0]

        return result

    def restore_holding_the_removal(self, held, change):
        """A restore whose removal of the old data is held at its open of `held` (a file of the
        old data, given relative to it) while change(removing folder) runs; returns the output."""
        self.big_archive(self.zip)
        proc = self.start("2\ny\n0\n")
        # Extraction runs: the safety backup has read and closed every old file.
        self.read_until(proc, "  √ data/big/")
        hold = OpenHold(self, os.path.join(self.data, held))
        rest = self.finish_in_background(proc)
        # The removal lists the whole old data before it opens a file; its files are few, so they
        # go one by one on one thread, and nothing of it moves until the hold is released.
        opened = hold.wait_for_open()
        if opened:
            change(self.named("data.removing-"))
        hold.release()
        out = rest()
        self.assertTrue(opened, "the removal never opened %s: %s" % (held, out))
        return out


@unittest.skipIf(is_wine(), NO_LINKS_UNDER_WINE)
class StagingRaceTest(RaceTestCase):
    def test_a_link_where_a_staged_file_goes_is_never_written_through(self):
        only = os.path.join(self.base, "only-copy.txt")
        write(only, b"in no backup")
        for when in ("before its write", "after its write"):
            with self.subTest(when=when):
                shutil.rmtree(self.app, ignore_errors=True)
                self.make_old_data()
                old = tree(self.data)
                files = self.big_archive(self.zip)
                proc = self.start("2\ny\n0\n")
                # The tool waits at a line of its listing: the re-check and the swap have not
                # begun, while the extraction's workers may still be writing.
                self.read_until(proc, "  √ data/big/")
                big = os.path.join(self.named(".kuvbr-stage-"), "data", "big")
                planted = None
                if when == "before its write":
                    # At the last name the extraction has not written yet: its workers do not
                    # wait for the listing, so which one that is varies.
                    for rel in sorted(files, reverse=True):
                        try:
                            os.symlink(only, os.path.join(big, os.path.basename(rel)))
                            planted = rel
                            break
                        except FileExistsError:
                            continue
                if planted is None:
                    # Over the first file, whose line was printed: written, not yet re-checked.
                    first = os.path.join(big, "000.bin")
                    os.symlink(only, first + ".link")
                    os.replace(first + ".link", first)
                out = self.finish(proc)
                if planted:
                    self.assertIn("✗ 还原失败: 解压失败 data/%s：暂存目录中这个名字已被占用（" % planted, out)
                else:
                    self.assertIn("✗ 还原失败: 复核读取失败 data/big/000.bin: ", out)
                self.assertIn("现有数据未受影响。\n", out)
                self.assertNotIn("√ 还原完成。", out)
                with open(only, "rb") as f:
                    self.assertEqual(f.read(), b"in no backup")
                self.assertEqual(tree(self.data), old)
                self.assertEqual(os.listdir(self.app), ["data"])

    def test_a_staged_folder_swapped_for_a_link_loses_its_name_only(self):
        # The user's own folders, with the very names that staging holds, each file the only copy.
        users = os.path.join(self.base, "users-own")
        for i in range(400):
            write(os.path.join(users, "data", "big", "%03d.bin" % i), b"only copy %03d" % i)
        before = tree(users)
        rows = (("data/big", True), ("data/big", False), ("data", False), ("", True))
        for folder, interrupt in rows:
            with self.subTest(folder=folder or "the staging folder", interrupt=interrupt):
                shutil.rmtree(self.app, ignore_errors=True)
                self.make_old_data()
                old = tree(self.data)
                self.big_archive(self.zip)
                proc = self.start("2\ny\n0\n")
                self.read_until(proc, "  √ data/big/")
                stage = self.named(".kuvbr-stage-")
                swapped = os.path.join(stage, folder) if folder else stage
                aside = os.path.join(stage, "moved-away") if folder else os.path.join(self.base, "moved-stage")
                shutil.rmtree(aside, ignore_errors=True)
                os.rename(swapped, aside)
                os.symlink(os.path.join(users, folder) if folder else users, swapped)
                if interrupt:
                    proc.send_signal(signal.SIGINT)
                out = self.finish(proc, timeout=120)
                if interrupt:
                    self.assertEqual(proc.returncode, 130, out)
                    self.assertIn("\n！收到中断信号，正在清理暂存文件后退出（现有数据未受影响）…\n", out)
                else:
                    # The re-check reads through the folders' handles, which still reach the
                    # folders it made: the name is checked before the swap renames by path.
                    self.assertIn("✗ 还原失败: 复核不通过：暂存的文件夹 %s 已被替换（不再是解压时的那个文件夹）\n"
                                  "现有数据未受影响。\n" % swapped, out)
                self.assertNotIn("√ 还原完成。", out)
                self.assertEqual(tree(users), before)
                self.assertEqual(tree(self.data), old)
                self.assertEqual(os.listdir(self.app), ["data"])


@unittest.skipIf(is_wine(), "the hold is a Linux fanotify permission event, and the links are Linux's")
class RemovalRaceTest(RaceTestCase):
    def test_an_old_data_folder_swapped_for_a_link_during_the_removal_loses_no_outside_file(self):
        self.make_old_data()
        own = {"f%02d.txt" % i: b"own file %02d" % i for i in range(10)}
        users = os.path.join(self.base, "users-own-copy")
        for name, data in own.items():
            write(os.path.join(self.data, "own", name), data)
            write(os.path.join(users, name), data)  # the same bytes: the safety backup holds them
        before = tree(users)

        def swap(removing):
            os.rename(os.path.join(removing, "own"), os.path.join(self.base, "moved-own"))
            os.symlink(users, os.path.join(removing, "own"))

        out = self.restore_holding_the_removal(os.path.join("own", "f05.txt"), swap)
        self.assertEqual(tree(users), before)
        kept = self.named("data.kept-")
        self.assertEqual(os.readlink(os.path.join(kept, "own")), users)
        self.assertEqual(os.listdir(kept), ["own"])
        self.assertIn("！提示：旧数据目录已保留：\n  %s\n  其中有 1 处不在刚才的自动备份中，删除它会丢失这些内容：\n"
                      "  - 删除期间新出现，未核对：own\n"
                      "  其余旧数据已逐个核对，都在自动备份中，已删除。\n" % kept, out)
        self.assertNotIn("自动备份中已有其内容", out)
        self.assertIn("√ 还原完成。", out)

    def test_a_file_added_during_the_removal_is_named_as_unchecked_and_kept(self):
        for folder in ("", "sub"):
            with self.subTest(folder=folder or "."):
                shutil.rmtree(self.app, ignore_errors=True)
                self.make_old_data()
                late = os.path.join(folder, "late.txt")
                out = self.restore_holding_the_removal(
                    "old.txt", lambda removing: write(os.path.join(removing, late), b"written during the removal"))
                kept = self.named("data.kept-")
                want = {"late.txt": b"written during the removal"}
                if folder:
                    want = {folder + "/": None, folder + "/late.txt": want["late.txt"]}
                self.assertEqual(tree(kept), want)
                self.assertIn("！提示：旧数据目录已保留：\n  %s\n  其中有 1 处不在刚才的自动备份中，删除它会丢失这些内容：\n"
                              "  - 删除期间新出现，未核对：%s\n"
                              "  其余旧数据已逐个核对，都在自动备份中，已删除。\n" % (kept, late), out)
                self.assertNotIn("自动备份中已有其内容", out)
                self.assertIn("√ 还原完成。", out)


if __name__ == "__main__":
    unittest.main()
