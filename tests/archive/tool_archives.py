#!/usr/bin/env python3
"""Makes backup archives with independent tools, each holding a correct manifest.json.

Usage: tool_archives.py OUTDIR

Writes OUTDIR/ok-<tool>.zip for every tool found (Python's zipfile deflated, stored and with
ZIP64 records forced, Info-ZIP zip, 7-Zip, bsdtar) and OUTDIR/flipped-<tool>.zip, the same
archive with one byte of the data entry "data/kuv.db" inverted. Prints the names it wrote.
"""
import hashlib
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import zipfile

FILES = {
    "data/kuv.db": None,  # filled below: partly compressible, partly random
    "data/sub/a.txt": b"hello\n" * 1000,
    "data/\u4e2d\u6587.txt": "\u6570\u636e".encode("utf-8") * 100,
    "data/empty.bin": b"",
}
DIRS = ["data/sub"]


def make_content():
    rnd = random.Random(7)
    FILES["data/kuv.db"] = b"SQLite format 3\x00" + bytes(rnd.getrandbits(8) for _ in range(64 * 1024)) + b"\x00" * 100000


def manifest_text(files=FILES, dirs=DIRS):
    m = {
        "version": 1,
        "tool": "kuv-backup",
        "createdAt": "2024-05-06 07:08:09",
        "encrypted": False,
        "sourceDirName": "kuv-desktop",
        "sourceDataDir": "C:\\Users\\u\\AppData\\Roaming\\kuv-desktop\\data",
        "files": [{"path": p, "size": len(b), "sha256": hashlib.sha256(b).hexdigest()} for p, b in files.items()],
        "dirs": dirs or None,
    }
    return (json.dumps(m, indent=2, ensure_ascii=False) + "\n").encode("utf-8")


def write_tree(root):
    for p, b in FILES.items():
        full = os.path.join(root, p)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(b)
    with open(os.path.join(root, "manifest.json"), "wb") as f:
        f.write(manifest_text())


def with_python(path, compression, force_zip64=False):
    with zipfile.ZipFile(path, "w", compression) as z:
        for p, b in list(FILES.items()) + [("manifest.json", manifest_text())]:
            info = zipfile.ZipInfo(p, (2024, 5, 6, 7, 8, 10))
            info.compress_type = compression
            with z.open(info, "w", force_zip64=force_zip64) as w:
                w.write(b)


def run(cmd, cwd):
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def flip_in_entry(src, dst, name):
    """Copies src to dst with one byte inside the stored data of entry `name` inverted."""
    with zipfile.ZipFile(src) as z:
        info = z.getinfo(name)
    data = bytearray(open(src, "rb").read())
    off = info.header_offset
    name_len, extra_len = struct.unpack("<HH", data[off + 26:off + 30])
    start = off + 30 + name_len + extra_len
    data[start + info.compress_size // 2] ^= 0xFF
    open(dst, "wb").write(bytes(data))


def main(out):
    make_content()
    os.makedirs(out, exist_ok=True)
    tree = os.path.join(out, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    write_tree(tree)
    names = list(FILES) + ["manifest.json"]
    made = []

    def add(tool, build):
        path = os.path.abspath(os.path.join(out, "ok-%s.zip" % tool))
        if os.path.exists(path):
            os.remove(path)
        try:
            build(path)
        except (OSError, subprocess.CalledProcessError):
            return  # the tool is not installed here
        flip_in_entry(path, os.path.join(out, "flipped-%s.zip" % tool), "data/kuv.db")
        made.append(tool)

    add("python-deflated", lambda p: with_python(p, zipfile.ZIP_DEFLATED))
    add("python-stored", lambda p: with_python(p, zipfile.ZIP_STORED))
    add("python-zip64", lambda p: with_python(p, zipfile.ZIP_DEFLATED, force_zip64=True))
    # -D: no directory entries, which the manifest would not list.
    add("infozip", lambda p: run(["zip", "-q", "-X", "-D", "-5", p] + names, tree))
    seven = shutil.which("7z") or shutil.which("7zz") or shutil.which("7za") or "7z"
    add("7z", lambda p: run([seven, "a", "-tzip", "-mx=5", p] + names, tree))
    add("bsdtar", lambda p: run(["bsdtar", "--format", "zip", "-cf", p] + names, tree))
    shutil.rmtree(tree, ignore_errors=True)
    print("\n".join(made))


if __name__ == "__main__":
    main(sys.argv[1])
