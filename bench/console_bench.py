#!/usr/bin/env python3
"""Console output against a pipe: the Windows .exe under Wine, a backup of many small files.

  console_bench.py NAME=EXE [NAME=EXE ...]      e.g. before=/tmp/base/build-win/kuv-br.exe after=build-win/kuv-br.exe

For each data set (5 000 and 20 000 small files plus a database, built once in /tmp/kuv-bench-console)
and each program, in turn: menu 1 with its listing of every file, the confirmation and one
progress line per stored file, once with standard output on a pseudo-terminal (Wine gives the
tool a console of its own there, as Explorer does) and once into a pipe. Prints the wall times
and console/pipe per program, as a Markdown table. Runs: KUV_BENCH_RUNS (default 1) rounds, the
order of console and pipe alternating per round; the table shows the medians. KUV_BENCH_SETS
(default "5000,20000") picks the data sets by their number of files.
"""
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("KUV_BR_TARGET", "wine")

SETS = tuple(int(n) for n in os.environ.get("KUV_BENCH_SETS", "5000,20000").split(","))
ROOT = "/tmp/kuv-bench-console"


def make_set(n):
    data = os.path.join(ROOT, f"files{n}", "data")
    marker = data + ".complete"
    if os.path.exists(marker):
        return data
    shutil.rmtree(os.path.dirname(data), ignore_errors=True)
    os.makedirs(data)
    db = sqlite3.connect(os.path.join(data, "kuv.db"))
    db.execute("CREATE TABLE config (key TEXT PRIMARY KEY, value TEXT)")
    db.commit()
    db.close()
    for i in range(n):
        folder = os.path.join(data, "attachments", f"{i // 500:03d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"card-{i:05d}.json"), "w") as f:
            f.write('{"id": %d, "title": "看板卡片 %d", "body": "%s"}\n' % (i, i, "x" * (i % 900)))
    open(marker, "w").close()
    return data


def one_run(harness, terminal, exe, data, on_console):
    harness.BIN = exe
    cwd = tempfile.mkdtemp(prefix="kuv-bench-console-")
    try:
        env = harness.tool_env(data_dir=data)
        # Wine's own tasklist lists nothing, which the tool takes for "cannot tell": the tests'
        # stand-in answers that the host application is not running.
        env["WINEPATH"] = harness.native_path(harness.fake_tasklist_dir())
        env["FAKE_TASKLIST_OUTPUT"] = harness.NO_TASKS
        argv = harness.command(env)
        started = time.monotonic()
        if on_console:
            # Wine's console takes a carriage return for Enter; the last one closes the window.
            raw, status = terminal.run_on_terminal(argv, "1\ry\r0\r\r", cwd, env, timeout=1800)
            text = raw.decode("utf-8", "replace")
        else:
            res = subprocess.run(argv, input=b"1\ny\n0\n", cwd=cwd, env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, timeout=1800)
            status, text = res.returncode, res.stdout.decode("utf-8", "replace")
        elapsed = time.monotonic() - started
        if status != 0 or "备份完成" not in text:
            raise SystemExit(f"{exe} on {'console' if on_console else 'pipe'}: status {status}, no success line")
        return elapsed
    finally:
        shutil.rmtree(cwd, ignore_errors=True)


def main():
    programs = [arg.split("=", 1) for arg in sys.argv[1:]]
    if not programs or any(len(p) != 2 for p in programs):
        raise SystemExit(__doc__)
    import harness
    import terminal

    runs = int(os.environ.get("KUV_BENCH_RUNS", "1"))
    rows = []
    for n in SETS:
        data = make_set(n)
        for name, exe in programs:
            exe = os.path.abspath(exe)
            times = {True: [], False: []}
            for r in range(runs):
                for on_console in ((True, False) if r % 2 == 0 else (False, True)):
                    t = one_run(harness, terminal, exe, data, on_console)
                    times[on_console].append(t)
                    print(f"{name} {n} files {'console' if on_console else 'pipe'}: {t:.1f} s "
                          f"(load {os.getloadavg()[0]:.2f})", file=sys.stderr, flush=True)
            console, pipe = statistics.median(times[True]), statistics.median(times[False])
            rows.append((name, n, console, pipe))
    print("| program | files | console (pty) | pipe | console/pipe |")
    print("|---|---|---|---|---|")
    for name, n, console, pipe in rows:
        print(f"| {name} | {n:,}".replace(",", " ") + f" | {console:.1f} s | {pipe:.1f} s | {console / pipe:.2f}× |")


if __name__ == "__main__":
    main()
