#!/usr/bin/env python3
"""How many times a run lists each folder of the data directory, counted with strace.

    bench/folder_listings.py BIN

Makes a small data directory (kuv.db and three nested folders), then runs menu 1 (a backup) and
menu 2 (a restore of that backup over the same data) under `strace -f -y -e trace=openat,getdents64`.
A listing is a getdents64 that returns 0 (the end of a folder's entries); the restore's are
counted up to the creation of its staging folder, that is, before the extraction. Linux only."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

STAGE = ".kuvbr-stage-"
IMPORT_DIR = os.path.join("澄川看板备份还原", "导入备份目录")
BACKUP_DIR = os.path.join("澄川看板备份还原", "备份目录")


def make_data(data):
    for rel, body in {"kuv.db": b"db", "a.txt": b"a", "sub/b.txt": b"b", "sub/deep/c.txt": b"c",
                      "other/d.txt": b"d"}.items():
        path = os.path.join(data, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(body)


def traced(binary, stdin_text, cwd, env, trace):
    subprocess.run(["strace", "-f", "-y", "-qq", "-o", trace, "-e", "trace=openat,mkdir,mkdirat,getdents64",
                    binary], input=stdin_text.encode(), cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    with open(trace, encoding="utf-8", errors="replace") as f:
        return f.read().splitlines()


def listings(lines, data, stop_at_stage):
    counts = {}
    end = re.compile(r"getdents64\(\d+<([^>]*)>, .*\) = 0$")
    for line in lines:
        if stop_at_stage and "mkdir" in line and STAGE in line:
            break
        m = end.search(line)
        if m and (m.group(1) == data or m.group(1).startswith(data + "/")):
            rel = os.path.relpath(m.group(1), data)
            counts[rel] = counts.get(rel, 0) + 1
    return counts


def main():
    binary = os.path.abspath(sys.argv[1])
    base = tempfile.mkdtemp(prefix="kuv-listings-")
    try:
        data = os.path.join(base, "app", "data")
        cwd = os.path.join(base, "work")
        os.makedirs(cwd)
        make_data(data)
        # Not under the system temporary folder, or the tool asks first.
        env = dict(os.environ, KUV_BR_DATA_DIR=data, TMPDIR=os.path.join(base, "elsewhere"))
        trace = os.path.join(base, "trace")
        backup = listings(traced(binary, "1\ny\n0\n", cwd, env, trace), data, False)
        os.makedirs(os.path.join(cwd, IMPORT_DIR), exist_ok=True)
        made = os.listdir(os.path.join(cwd, BACKUP_DIR))
        shutil.copy(os.path.join(cwd, BACKUP_DIR, made[0]), os.path.join(cwd, IMPORT_DIR, made[0]))
        restore = listings(traced(binary, "2\ny\n0\n", cwd, env, trace), data, True)
        print("folder\tbackup\trestore before extraction")
        for rel in sorted(set(backup) | set(restore)):
            print(f"{rel}\t{backup.get(rel, 0)}\t{restore.get(rel, 0)}")
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
