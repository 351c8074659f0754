#!/usr/bin/env python3
"""How well the progress line's time left holds: a backup and a restore on a pseudo-terminal.

  estimate_bench.py NAME=BIN [NAME=BIN ...]     e.g. before=/tmp/base/build/kuv-br after=build-rel/kuv-br

Two data sets, built once in /tmp/kuv-bench-estimate: "files", 20 000 small JSON files and a small
database (20 001 files), and "mixed", a 100 MB SQLite database and 3 000 small files. For each
set and program (the terminal read at a console's pace, see CONSOLE_PAUSE): menu 1 (the backup's "正在备份" phase), then menu 2 restoring that archive over
a copy of the set (every phase of a restore that lasts: the safety backup "正在备份" and its
read-back "正在回读自动备份", the extraction "正在解压", the re-check "正在复核", the removal
of the old data "正在删除旧数据"). Every redraw of the status line is taken with the time it
arrived. A phase began 0.5 s before its first redraw (the line's first draw waits that long)
and ended where the next phase's first redraw less 0.5 s, or its closing line ("备份包大小",
"还原完成"), arrived. At 10, 50 and 90 % of the phase's time the last redraw is read: the
error is the shown "剩余" less the time that was really left, as a share of the whole phase
(negative: the estimate ran low), and the percentage shown beside the time really done.
Prints a Markdown table. Linux binary only (a real terminal; Wine repaints its console).
"""
import os
import random
import re
import select
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
os.environ.setdefault("KUV_BR_TARGET", "linux")

ROOT = "/tmp/kuv-bench-estimate"
# The terminal is read at a console's pace (256 KiB/s by default, KUV_BENCH_CONSOLE_RATE bytes a
# second): the program's lines then cost it what they cost on a Windows console, a fixed part of
# every file. Read as fast as it can, a Linux terminal makes the small files nearly free.
CONSOLE_PIECE = 512
CONSOLE_PAUSE = CONSOLE_PIECE / int(os.environ.get("KUV_BENCH_CONSOLE_RATE", 256 * 1024))
# The bytes' percentage, the files beside them where the line counts them, the speed (in bytes
# or in files), the time left.
STATUS = re.compile(r"(\d+)%(?:\s+\d+/\d+ 个文件)?(?:\s+[\d.]+ ?\S+/s)?(?:\s+剩余 (\d+(?::\d+)+))?")
# The phases of a restore over existing data, in order, and what closes the last.
RESTORE_PHASES = ("正在备份", "正在回读自动备份", "正在解压", "正在复核", "正在删除旧数据")
PHASE = re.compile(r"(正在\S+) ")


def make_set(name):
    data = os.path.join(ROOT, name, "data")
    if os.path.exists(data + ".complete"):
        return data
    shutil.rmtree(os.path.dirname(data), ignore_errors=True)
    os.makedirs(data)
    rng = random.Random("kuv-bench-estimate-" + name)
    if name == "mixed":
        import make_bench_sets
        make_bench_sets.make_db(rng, os.path.join(data, "kuv.db"), 100 * 1024 * 1024)
        count = 3000
    else:
        db = sqlite3.connect(os.path.join(data, "kuv.db"))
        db.execute("CREATE TABLE config (key TEXT PRIMARY KEY, value TEXT)")
        db.commit()
        db.close()
        count = 20000
    for i in range(count):
        folder = os.path.join(data, "attachments", f"{i // 500:03d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"card-{i:05d}.json"), "w") as f:
            f.write('{"id": %d, "title": "看板卡片 %d", "body": "%s"}\n' % (i, i, "x" * rng.randrange(100, 4000)))
    open(data + ".complete", "w").close()
    return data


def run_timed(argv, keys, cwd, env):
    """(seconds since start, text) of every piece of output on a pseudo-terminal."""
    import fcntl
    import struct
    import termios
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 160, 0, 0))
    proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=subprocess.DEVNULL, cwd=cwd, env=env,
                            start_new_session=True)
    os.close(slave)
    os.write(master, keys.encode())
    started, pieces = time.monotonic(), []
    while True:
        if select.select([master], [], [], 0.5)[0]:
            try:
                chunk = os.read(master, CONSOLE_PIECE)
            except OSError:
                break
            if not chunk:
                break
            pieces.append((time.monotonic() - started, chunk.decode("utf-8", "replace")))
            time.sleep(CONSOLE_PAUSE)
        elif proc.poll() is not None:
            break
    os.close(master)
    if proc.wait(timeout=60) != 0:
        raise SystemExit(f"{argv}: exit status {proc.returncode}")
    return pieces


def left_seconds(clock):
    s = 0
    for part in clock.split(":"):
        s = s * 60 + int(part)
    return s


def errors(pieces, phase, end_marker):
    """(the phase's time, the three marks) of the first run of `phase` in pieces; another phase's
    first redraw or end_marker ends it."""
    draws, end = [], None
    for t, text in pieces:
        for seg in re.split(r"[\r\n]", text):
            m = STATUS.search(seg)
            name = PHASE.match(seg)
            if seg.startswith(phase + " ") and m and end is None:
                draws.append((t, int(m.group(1)), left_seconds(m.group(2)) if m.group(2) else None))
            elif end is None and draws and m and name and name.group(1) != phase:
                end = t - 0.5
        if end is None and draws and end_marker and end_marker in text:
            end = t
    if not draws:  # the phase ended before its line's first draw
        return None, [None, None, None]
    if end is None:
        with open(os.path.join(ROOT, "failed-output.txt"), "w") as f:
            f.write("".join(text for _, text in pieces))
        raise SystemExit(f"no redraws of {phase} or no end: output in {ROOT}/failed-output.txt")
    start = draws[0][0] - 0.5 if draws[0][0] - 0.5 > 0 else 0
    whole = end - start
    out = []
    for share in (0.1, 0.5, 0.9):
        at = start + share * whole
        seen = [d for d in draws if d[0] <= at]
        if not seen:
            out.append(None)
            continue
        t, pct, left = seen[-1]
        if left is None:
            if pct < 100:  # the first second: no time left shown yet
                out.append(None)
                continue
            left = 0  # "100%" without a time left reads as done
        out.append(((left - (end - t)) / whole, pct, 100 * (t - start) / whole))
    return whole, out


def main():
    programs = [arg.split("=", 1) for arg in sys.argv[1:]]
    if not programs or any(len(p) != 2 for p in programs):
        raise SystemExit(__doc__)
    import harness
    rows = []
    for name in ("files", "mixed"):
        data = make_set(name)
        for prog, binary in programs:
            harness.BIN = os.path.abspath(binary)
            cwd = tempfile.mkdtemp(prefix="kuv-bench-estimate-")
            try:
                env = harness.tool_env(data_dir=data)
                backup = run_timed(harness.command(env), "1\ny\n0\n", cwd, env)
                rows.append((name, "backup", prog, *errors(backup, "正在备份", "备份包大小")))
                print(f"{name} {prog} backup done", file=sys.stderr, flush=True)
                made = os.listdir(os.path.join(cwd, harness.BACKUP_DIR))
                shutil.copy(os.path.join(cwd, harness.BACKUP_DIR, made[0]),
                            os.path.join(cwd, harness.IMPORT_DIR, "move.zip"))
                # Over a copy of the set: the safety backup, its read-back and the removal of the
                # old data come in too.
                shutil.copytree(data, os.path.join(cwd, "restored", "data"), symlinks=True)
                env = harness.tool_env(data_dir=os.path.join(cwd, "restored", "data"))
                restore = run_timed(harness.command(env), "2\ny\n0\n", cwd, env)
                for i, phase in enumerate(RESTORE_PHASES):
                    label = "restore: safety backup" if i == 0 else "restore: " + phase
                    rows.append((name, label, prog, *errors(restore, phase, "还原完成")))
            finally:
                shutil.rmtree(cwd, ignore_errors=True)
            print(f"{name} {prog} done (load {os.getloadavg()[0]:.2f})", file=sys.stderr, flush=True)
    print("| set | phase | program | phase time | at 10 % | at 50 % | at 90 % |")
    print("|---|---|---|---|---|---|---|")
    for name, op, prog, whole, marks in rows:
        cells = ["–" if m is None else f"{m[0] * 100:+.0f} % (shown {m[1]} %)" for m in marks]
        took = "not drawn" if whole is None else f"{whole:.1f} s"
        print(f"| {name} | {op} | {prog} | {took} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
