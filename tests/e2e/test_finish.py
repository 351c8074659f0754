"""What a Windows user gets around the dialogue: the console window held open when the tool owns
it, the .exe's icon, manifest and version information, and the release archives."""
import hashlib
import io
import os
import re
import select
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zipfile

import harness
from harness import BANNER, MENU, ROOT, ToolTestCase, is_wine, tool_env
from terminal import run_on_terminal, screen_lines, start_on_terminal

try:
    import pefile
except ImportError:  # a Python of its own (pyenv, venv) does not see Debian's packages
    sys.path.append("/usr/lib/python3/dist-packages")
    import pefile

HOLD = "按回车键关闭窗口…"
GUIDE = "使用说明.txt"


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(kuv_br VERSION (\d+\.\d+\.\d+)", f.read()).group(1)


@unittest.skipUnless(is_wine(), "only a Windows console can belong to the tool alone")
class ConsoleWindowTest(ToolTestCase):
    """Wine started straight from a terminal gives the tool a console of its own, as Explorer
    does; started through cmd.exe the console is shared with the shell, as from a command prompt."""

    def on_terminal(self, through_cmd):
        env = tool_env(data_dir=os.path.join(self.cwd, "no-data"))
        argv = harness.command(env)
        if through_cmd:
            argv = [argv[0], "cmd", "/c", harness.native_path(harness.BIN)]
        # Wine's console takes a carriage return for Enter; the second one closes the window.
        raw, status = run_on_terminal(argv, "0\r\r", self.cwd, env, timeout=120)
        self.assertEqual(status, 0)
        return screen_lines(raw)

    def test_own_console_window_waits_for_enter_after_the_last_line(self):
        lines = self.on_terminal(through_cmd=False)
        self.assertEqual(lines[-2:], ["再见。", HOLD])

    def test_own_console_window_waits_for_enter_after_an_interrupt(self):
        # The interrupt's own way out (ops::InterruptExit, as at the menu or during a check), with
        # the system's Ctrl+C called in its place: Wine sends none to a program on a terminal.
        # The notice stays on screen, and the window waits for Enter before the process ends.
        env = tool_env()
        proc, master = start_on_terminal(harness.command(env, harness.probe_path(), ["interrupt-exit"]),
                                         self.cwd, env)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.addCleanup(os.close, master)
        raw = b""
        while HOLD not in screen_lines(raw)[-1:]:
            ready, _, _ = select.select([master], [], [], 120)
            self.assertTrue(ready, raw)
            chunk = os.read(master, 65536)
            self.assertNotEqual(chunk, b"", raw)
            raw += chunk
        self.assertIsNone(proc.poll(), "ended before Enter")
        self.assertEqual(screen_lines(raw)[-2:], ["！interrupted", HOLD])
        os.write(master, b"\r")
        self.assertEqual(proc.wait(timeout=120), 130)

    def test_console_shared_with_a_shell_closes_at_once(self):
        lines = self.on_terminal(through_cmd=True)
        self.assertEqual(lines[-1], "再见。")
        self.assertNotIn(HOLD, "\n".join(lines))

    def test_piped_input_never_waits(self):
        r = self.run_tool("0\n", env=tool_env(data_dir=os.path.join(self.cwd, "no-data")))
        self.assertEqual(r.stdout, BANNER + MENU + "再见。\n")


@unittest.skipUnless(is_wine(), "reads the resources of the .exe under test")
class ExeResourcesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(harness.BIN)
        cls.resources = {}
        for kind in cls.pe.DIRECTORY_ENTRY_RESOURCE.entries:
            for name in kind.directory.entries:
                for lang in name.directory.entries:
                    d = lang.data.struct
                    cls.resources[(kind.id, name.id)] = cls.pe.get_data(d.OffsetToData, d.Size)

    def test_version_information_carries_the_project_version(self):
        version = project_version()
        strings = {}
        for info in self.pe.FileInfo[0]:
            if info.Key == b"StringFileInfo":
                for table in info.StringTable:
                    strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
        self.assertEqual(strings["ProductVersion"], version)
        self.assertEqual(strings["FileVersion"], version)
        self.assertEqual(strings["ProductName"], "澄川看板备份还原工具")
        self.assertEqual(strings["FileDescription"], "澄川看板 备份还原工具")
        self.assertEqual(strings["OriginalFilename"], "kuv-br.exe")
        self.assertRegex(strings["LegalCopyright"], r"^© \d{4} ")
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        major, minor, patch = (int(x) for x in version.split("."))
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), (major << 16 | minor, patch << 16))
        # The banner shows major.minor of the same version.
        self.assertIn(f"备份还原工具 v{major}.{minor}\n", BANNER)

    def test_manifest(self):
        manifest = ET.fromstring(self.resources[(pefile.RESOURCE_TYPE["RT_MANIFEST"], 1)])
        ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
              "c": "urn:schemas-microsoft-com:compatibility.v1",
              "ws16": "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
              "ws19": "http://schemas.microsoft.com/SMI/2019/WindowsSettings"}
        level = manifest.find("v3:trustInfo/v3:security/v3:requestedPrivileges/v3:requestedExecutionLevel", ns)
        self.assertEqual(level.get("level"), "asInvoker")
        settings = manifest.find("v3:application/v3:windowsSettings", ns)
        self.assertEqual(settings.find("ws16:longPathAware", ns).text, "true")
        self.assertEqual(settings.find("ws19:activeCodePage", ns).text, "UTF-8")
        oses = [e.get("Id") for e in manifest.findall("c:compatibility/c:application/c:supportedOS", ns)]
        self.assertEqual(oses, ["{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"])  # Windows 10 and 11

    def test_icon_is_the_one_drawn_in_the_tree(self):
        with tempfile.TemporaryDirectory() as tmp:
            ico = os.path.join(tmp, "drawn.ico")
            subprocess.run([sys.executable, os.path.join(ROOT, "res", "make_icon.py"),
                            os.path.join(ROOT, "res", "icon.txt"), ico], check=True)
            with open(ico, "rb") as f:
                drawn = f.read()
        count = int.from_bytes(drawn[4:6], "little")
        group = self.resources[(pefile.RESOURCE_TYPE["RT_GROUP_ICON"], 1)]
        self.assertEqual(int.from_bytes(group[4:6], "little"), count)
        sizes = []
        for i in range(count):
            entry = drawn[6 + 16 * i:22 + 16 * i]
            length, offset = int.from_bytes(entry[8:12], "little"), int.from_bytes(entry[12:16], "little")
            icon_id = int.from_bytes(group[6 + 14 * i + 12:6 + 14 * i + 14], "little")
            self.assertEqual(self.resources[(pefile.RESOURCE_TYPE["RT_ICON"], icon_id)],
                             drawn[offset:offset + length])
            sizes.append(entry[0] or 256)  # 256 is written as 0
        self.assertEqual(sizes, [16, 32, 48, 256])

    def test_no_time_stamp_in_the_header(self):
        self.assertEqual(self.pe.FILE_HEADER.TimeDateStamp, 0)


@unittest.skipIf(is_wine(), "packs the two builds once, in the Linux pass")
class PackageTest(unittest.TestCase):
    """scripts/package.sh over the Release builds the test run already has, and over a second
    Linux and Windows build made from the same sources in fresh folders elsewhere: the same
    sources must give the same archives, byte for byte, wherever they are built."""

    @classmethod
    def setUpClass(cls):
        cls.linux_build = os.path.dirname(harness.BIN)
        cls.windows_build = os.path.join(ROOT, "build-win")
        if not os.path.isfile(os.path.join(cls.windows_build, "CMakeCache.txt")):
            raise unittest.SkipTest("no Windows build in build-win (scripts/build-windows.sh makes it)")
        cls.tmp = tempfile.mkdtemp(prefix="kuv-package-")
        again_linux = os.path.join(cls.tmp, "again", "linux")
        again_windows = os.path.join(cls.tmp, "again", "windows")
        # The SQLite package the first Windows build fetched and checked, so the second one
        # compiles the same file without asking the registry again (it is checked again).
        deps = os.path.join("_deps", "sqlite-amalgamation")
        fetched = os.path.join(cls.windows_build, deps)
        if os.path.isdir(fetched):
            os.makedirs(os.path.join(again_windows, deps))
            for name in os.listdir(fetched):
                if name.endswith(".tgz"):
                    shutil.copy(os.path.join(fetched, name), os.path.join(again_windows, deps, name))
        # One time stamp for both: the default, the last commit's, could move between them.
        env = dict(os.environ)
        env.setdefault("SOURCE_DATE_EPOCH", subprocess.run(
            ["git", "-C", ROOT, "log", "-1", "--format=%ct"], stdout=subprocess.PIPE, text=True).stdout.strip()
            or "1767225600")
        cls.outs = []
        for n, (linux, windows) in enumerate([(cls.linux_build, cls.windows_build), (again_linux, again_windows)]):
            out = os.path.join(cls.tmp, f"dist{n}")
            subprocess.run([os.path.join(ROOT, "scripts", "package.sh"), "--linux-build", linux,
                            "--windows-build", windows, "--out", out],
                           check=True, stdout=subprocess.DEVNULL, env=env, timeout=3600)
            cls.outs.append(out)
        cls.version = project_version()
        cls.zip = os.path.join(cls.outs[0], f"kuv-br-{cls.version}-windows-x64.zip")
        cls.tgz = os.path.join(cls.outs[0], f"kuv-br-{cls.version}-linux-x64.tar.gz")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def assert_sums(self, sums, files):
        lines = sums.decode("utf-8").splitlines()
        self.assertEqual(len(lines), len(files))
        for line in lines:
            digest, name = line.split("  ", 1)
            self.assertEqual(hashlib.sha256(files[name]).hexdigest(), digest, name)

    def members(self, out):
        """Each program and text inside the two archives of one output folder, by name."""
        found = {}
        with zipfile.ZipFile(os.path.join(out, os.path.basename(self.zip))) as z:
            found.update({"zip:" + n: z.read(n) for n in z.namelist() if not n.endswith("/")})
        with tarfile.open(os.path.join(out, os.path.basename(self.tgz))) as t:
            found.update({"tar:" + m.name: t.extractfile(m).read() for m in t.getmembers() if m.isfile()})
        return found

    def test_two_builds_in_two_folders_give_the_same_bytes(self):
        # What differs is named first (a program, or only the packing), then the archives whole.
        first, second = self.members(self.outs[0]), self.members(self.outs[1])
        self.assertEqual(sorted(first), sorted(second))
        for name in first:
            self.assertTrue(first[name] == second[name], name + " differs between the two builds")
        names = sorted(os.listdir(self.outs[0]))
        self.assertEqual(names, sorted([os.path.basename(self.zip), os.path.basename(self.tgz), "SHA256SUMS"]))
        self.assertEqual(sorted(os.listdir(self.outs[1])), names)
        for name in names:
            self.assertEqual(self.read(os.path.join(self.outs[0], name)),
                             self.read(os.path.join(self.outs[1], name)), name)
        self.assert_sums(self.read(os.path.join(self.outs[0], "SHA256SUMS")),
                         {os.path.basename(p): self.read(p) for p in (self.zip, self.tgz)})

    def test_windows_zip(self):
        env = dict(os.environ, LC_ALL="C.UTF-8")
        tested = subprocess.run(["unzip", "-t", self.zip], env=env, stdout=subprocess.PIPE, check=True)
        self.assertIn(b"No errors detected", tested.stdout)
        top = f"kuv-br-{self.version}/"
        with zipfile.ZipFile(self.zip) as z:
            # One folder, so "Extract here" leaves no loose files.
            self.assertEqual(z.namelist(), [top] + [top + n for n in ("SHA256SUMS", "kuv-br.exe", GUIDE)])
            self.assertTrue(z.getinfo(top).is_dir())
            files = {n[len(top):]: z.read(n) for n in z.namelist() if n != top}
            self.assertEqual(len({i.date_time for i in z.infolist()}), 1)
        self.assertEqual(files["kuv-br.exe"], self.read(os.path.join(self.windows_build, "kuv-br.exe")))
        self.assert_sums(files["SHA256SUMS"], {n: files[n] for n in ("kuv-br.exe", GUIDE)})
        self.assert_guide_for_notepad(files[GUIDE])

    def test_linux_tarball(self):
        top = f"kuv-br-{self.version}"
        with tarfile.open(self.tgz) as t:
            members = t.getmembers()
            self.assertEqual([m.name for m in members],
                             [top, f"{top}/SHA256SUMS", f"{top}/kuv-br", f"{top}/{GUIDE}"])
            self.assertEqual({(m.uid, m.gid, m.uname, m.gname) for m in members}, {(0, 0, "", "")})
            self.assertEqual(len({m.mtime for m in members}), 1)
            self.assertEqual(t.getmember(f"{top}/kuv-br").mode, 0o755)
            files = {m.name.split("/", 1)[1]: t.extractfile(m).read() for m in members if m.isfile()}
        self.assert_sums(files["SHA256SUMS"], {n: files[n] for n in ("kuv-br", GUIDE)})
        # The Linux guide, for a terminal and a text editor: no byte-order mark, no CR, Linux paths.
        guide = files[GUIDE]
        self.assertFalse(guide.startswith(b"\xef\xbb\xbf"))
        self.assertNotIn(b"\r", guide)
        text = guide.decode("utf-8")
        for needed in ("~/.config/kuv-desktop/data", "XDG_CONFIG_HOME", "chmod", "sha256sum -c", "data.replaced-"):
            self.assertIn(needed, text)
        for windows_only in ("%AppData%", "Win+R", "记事本", "certutil"):
            self.assertNotIn(windows_only, text)
        # The stripped binary still runs.
        with tempfile.TemporaryDirectory() as tmp:
            exe = os.path.join(tmp, "kuv-br")
            with open(exe, "wb") as f:
                f.write(files["kuv-br"])
            os.chmod(exe, 0o755)
            r = subprocess.run([exe], input=b"0\n", cwd=tmp, env=tool_env(data_dir=os.path.join(tmp, "d")),
                               stdout=subprocess.PIPE, timeout=60)
            self.assertEqual(r.stdout.decode(), BANNER + MENU + "再见。\n")

    def assert_guide_for_notepad(self, data):
        self.assertTrue(data.startswith(b"\xef\xbb\xbf"), "byte-order mark")
        self.assertEqual(data.count(b"\n"), data.count(b"\r\n"), "every line ends in CRLF")
        self.assertEqual(data.count(b"\r"), data.count(b"\r\n"))
        text = data[3:].decode("utf-8")
        # What the guide promises to cover.
        for needed in ("1. 备份数据", "2. 还原数据", "3. 校验备份文件", "备份目录", "导入备份目录",
                       "还原时自动备份", "新电脑", "！", ".kuvbr-stage-", "data.replaced-", "data.removing-", "data.kept-",
                       HOLD):
            self.assertIn(needed, text)


if __name__ == "__main__":
    unittest.main()
