#!/usr/bin/env python3
"""Where the time of a restore over existing data goes, phase by phase, run by hand.

  restore_phases.py KUV_BR_BINARY SET_DIR WORK_DIR [RUNS]

SET_DIR is a data set (bench/make_dataset.py, bench/make_bench_sets.py many); WORK_DIR a scratch
folder on the same disk (kept: the archive is made once by the binary's own backup). Each run
copies the set as the data directory (untimed, then `sync`), and runs a whole menu 2 under
`strace -f --seccomp-bpf`, tracing only the calls that mark the phases; the phase boundaries are
the times of those calls:

  checks        start .. the lock file opened (the location checks, the archive's verification)
  scan          .. the safety backup's .partial created (its scan of the data directory)
  safety backup .. the .partial renamed to its archive name
  read-back     .. the staging folder made (the safety backup read back and checked)
  extraction    .. the first staged file opened for reading (the re-check begins)
  re-check      .. the old data directory renamed aside (the swap begins; includes the flushes)
  swap          .. the old log folder moved (or the set-aside renamed for removal, with no log)
  log move      .. the set-aside renamed to data.removing-*
  removal       .. the last file or folder of data.removing-* deleted
  end           .. the process ends

Tracing slows every traced call; each run is followed by the same run untraced, whose wall time
is the honest total. Shares are of the traced run's total."""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

WORK_ROOT = "澄川看板备份还原"
PHASES = ["checks", "scan", "safety backup", "read-back", "extraction", "re-check", "swap",
          "log move", "removal", "end"]
LINE = re.compile(r"^(\d+)\s+(\d\d):(\d\d):(\d\d\.\d+)\s+(.*)$")


def seconds(h, m, s):
    return int(h) * 3600 + int(m) * 60 + float(s)


def boundaries(trace_path):
    """The times of the calls that end each phase, in PHASES order."""
    first = last = None
    marks = {}
    last_removal = None

    def mark(name, t):
        marks.setdefault(name, t)

    with open(trace_path, encoding="latin-1") as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            t = seconds(m.group(2), m.group(3), m.group(4))
            call = m.group(5)
            first = t if first is None else first
            last = t
            if call.startswith("openat(") and ".kuvbr-lock" in call:
                mark("checks", t)
            elif call.startswith("openat(") and '.partial"' in call and "O_CREAT" in call:
                mark("scan", t)
            elif call.startswith("renameat2(") and call.split(",")[1].strip().endswith('.partial"'):
                mark("safety backup", t)
            elif call.startswith(("mkdir(", "mkdirat(")) and ".kuvbr-stage-" in call:
                mark("read-back", t)
            elif (call.startswith("openat(") and ".kuvbr-stage-" in call and "O_RDONLY" in call
                  and "O_DIRECTORY" not in call and "read-back" in marks):
                mark("extraction", t)
            elif call.startswith("renameat2(") and "data.replaced-" in call:
                args = call.split(",")
                if "data.replaced-" in args[3] and args[1].strip().endswith('/data"'):
                    mark("re-check", t)
                elif args[1].strip().endswith('/log"'):
                    mark("swap", t)
                elif "data.removing-" in args[3]:
                    mark("swap", t)
                    mark("log move", t)
            elif (call.startswith(("unlink(", "unlinkat(", "rmdir(")) and "data.removing-" in call):
                last_removal = t
    if last_removal is not None:
        marks["removal"] = last_removal
    marks["end"] = last
    missing = [p for p in PHASES if p not in marks]
    if missing:
        sys.exit("phase boundaries not found in %s: %s" % (trace_path, ", ".join(missing)))
    return first, [marks[p] for p in PHASES]


def load():
    return os.getloadavg()[0]


def main():
    binary, set_dir, work = os.path.realpath(sys.argv[1]), sys.argv[2], sys.argv[3]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    os.makedirs(work, exist_ok=True)
    env = dict(os.environ, TMPDIR=os.path.join(work, "tmp-not-here"))
    cwd = os.path.join(work, "cwd")
    app = os.path.join(work, "app")
    data = os.path.join(app, "data")
    import_dir = os.path.join(cwd, WORK_ROOT, "导入备份目录")
    if not os.path.exists(os.path.join(import_dir, "backup.zip")):
        os.makedirs(cwd, exist_ok=True)
        subprocess.run([binary], input=b"1\ny\n0\n", cwd=cwd, stdout=subprocess.DEVNULL, check=True,
                       env=dict(env, KUV_BR_DATA_DIR=os.path.realpath(set_dir)))
        made = os.path.join(cwd, WORK_ROOT, "备份目录")
        (name,) = os.listdir(made)
        os.makedirs(import_dir, exist_ok=True)
        shutil.move(os.path.join(made, name), os.path.join(import_dir, "backup.zip"))

    def reset():
        shutil.rmtree(app, ignore_errors=True)
        shutil.rmtree(os.path.join(cwd, WORK_ROOT, "还原时自动备份"), ignore_errors=True)
        os.makedirs(app)
        subprocess.run(["cp", "-a", set_dir, data], check=True)
        subprocess.run(["sync"], check=True)

    restore = dict(input=b"2\ny\n0\n", cwd=cwd, stdout=subprocess.DEVNULL, check=True,
                   env=dict(env, KUV_BR_DATA_DIR=data))
    traced, totals, loads = [], [], []
    for _ in range(runs):
        reset()
        loads.append(load())
        with tempfile.NamedTemporaryFile("r", dir=work, suffix=".trace") as trace:
            subprocess.run(["strace", "-f", "-y", "--seccomp-bpf", "-tt", "-o", trace.name, "-e",
                            "trace=execve,openat,mkdir,mkdirat,renameat2,rename,unlink,unlinkat,rmdir",
                            binary], **restore)
            start, ends = boundaries(trace.name)
        traced.append([b - a for a, b in zip([start] + ends[:-1], ends)])
        reset()
        loads.append(load())
        t = time.perf_counter()
        subprocess.run([binary], **restore)
        totals.append(time.perf_counter() - t)
        loads.append(load())
        if os.listdir(app) != ["data"]:
            sys.exit("left beside the data directory: %s" % os.listdir(app))

    med = [statistics.median(r[i] for r in traced) for i in range(len(PHASES))]
    whole = sum(med)
    print("set %s, %d run(s), 1-minute load %s" % (set_dir, runs, " ".join("%.1f" % l for l in loads)))
    print("| phase | traced (median) | share |")
    print("|---|---|---|")
    for name, s in zip(PHASES, med):
        print("| %s | %.2f s | %.1f %% |" % (name, s, 100 * s / whole))
    print("| whole, traced | %.2f s | |" % whole)
    print("| whole, untraced (median of %d) | %.2f s | |" % (runs, statistics.median(totals)))


if __name__ == "__main__":
    main()
