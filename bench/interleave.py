#!/usr/bin/env python3
"""Times one command of the tool against its peer, interleaved: every round runs both, the order
alternating between rounds, so a change of load on a shared machine hits both alike. The ratio is
taken per round (tool / peer) and its median reported, with the median wall times and the peak
resident memory (GNU time's maximum RSS, over the command and its children).

  interleave.py --runs N --label TEXT --out RESULTS.md \
      --tool NAME PREPARE COMMAND --peer NAME PREPARE COMMAND

PREPARE and COMMAND are bash snippets; PREPARE runs untimed before each run of its COMMAND.
One untimed warm-up round comes first (page cache). Appends one row to RESULTS.md."""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def run(prepare, command):
    subprocess.run(["bash", "-c", prepare], check=True)
    with tempfile.NamedTemporaryFile("r") as out:
        start = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out.name, "bash", "-c", command],
                           stdout=subprocess.DEVNULL)
        wall = time.perf_counter() - start
        if p.returncode != 0:
            sys.exit("failed (%d): %s" % (p.returncode, command))
        rss_kib = int(out.read().split()[-1])
    return wall, rss_kib


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--label", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--tool", nargs=3, required=True, metavar=("NAME", "PREPARE", "COMMAND"))
    ap.add_argument("--peer", nargs=3, required=True, metavar=("NAME", "PREPARE", "COMMAND"))
    a = ap.parse_args()

    sides = {"tool": a.tool, "peer": a.peer}
    for side in ("tool", "peer"):  # warm-up
        run(sides[side][1], sides[side][2])
    walls = {"tool": [], "peer": []}
    rss = {"tool": 0, "peer": 0}
    for i in range(a.runs):
        order = ("tool", "peer") if i % 2 == 0 else ("peer", "tool")
        for side in order:
            w, m = run(sides[side][1], sides[side][2])
            walls[side].append(w)
            rss[side] = max(rss[side], m)
    ratios = [t / p for t, p in zip(walls["tool"], walls["peer"])]
    row = "| %s | %s %.2f s | %s %.2f s | %.2f× (%.2f–%.2f) | %.1f MiB | %.1f MiB |" % (
        # A "|" in a name (a shell pipeline) would split the Markdown cell.
        a.label, a.tool[0].replace("|", "\\|"), statistics.median(walls["tool"]), a.peer[0].replace("|", "\\|"),
        statistics.median(walls["peer"]),
        statistics.median(ratios), min(ratios), max(ratios), rss["tool"] / 1024, rss["peer"] / 1024)
    print(row, flush=True)
    new = not os.path.exists(a.out)
    with open(a.out, "a", encoding="utf-8") as f:
        if new:
            f.write("| job | tool (median wall) | peer (median wall) | tool/peer, median of rounds (min–max) "
                    "| tool peak RSS | peer peak RSS |\n|---|---|---|---|---|---|\n")
        f.write(row + "\n")


if __name__ == "__main__":
    main()
