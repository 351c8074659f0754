#!/usr/bin/env python3
"""Builds one of the data directories of bench/all_bench.sh, deterministic for its name.

  make_bench_sets.py mixed ROOT         about half the bytes incompressible: a 110 MB SQLite
                                        database of text rows, 150 MB of random "photos",
                                        5 000 small JSON files
  make_bench_sets.py compressible ROOT  the same database and JSON files, and 150 MB of text
                                        documents in place of the photos
  make_bench_sets.py many ROOT          a data directory grown to many small files: the same
                                        database and 100 000 JSON files of 0.1 to 8 KB in 200
                                        folders (about 400 MB)
  make_bench_sets.py large ROOT         near the format's limits: the same database and files up
                                        to 1 GiB, about 4 GiB in all (random, text and both
                                        mixed), so that every job must stream

A finished directory has a marker file ROOT.complete beside it and is not built again. Also writes ROOT's
manifest.json (what the tool would record) beside ROOT, for the archive packed by zip -5."""
import hashlib
import json
import os
import random
import sqlite3
import sys

WORDS = ("kanban card board column task done todo doing review 看板 任务 完成 进行中 备注 标签 "
         "deadline owner priority high low medium comment attachment 附件 用户 设置 sprint "
         "milestone blocked archived assignee reporter estimate 优先级 截止日期 负责人").split()


def text(rng, n_bytes):
    # About 7 bytes a word: draw enough words at once, then cut to size.
    return " ".join(rng.choices(WORDS, k=n_bytes // 6 + 1)).encode()[:n_bytes].decode("utf-8", "ignore")


def make_db(rng, path, target_bytes):
    db = sqlite3.connect(path)
    db.execute("PRAGMA page_size = 4096")
    db.execute("PRAGMA journal_mode = OFF")
    db.execute("CREATE TABLE cards (id INTEGER PRIMARY KEY, title TEXT, body TEXT, meta TEXT)")
    db.execute("CREATE TABLE config (key TEXT PRIMARY KEY, value TEXT)")
    db.execute("INSERT INTO config VALUES ('theme', 'dark')")
    rows = target_bytes // 820
    batch = []
    for i in range(rows):
        meta = json.dumps({"column": rng.randrange(8), "owner": rng.randrange(500), "rank": rng.random()})
        batch.append((text(rng, 40), text(rng, 700), meta))
        if len(batch) == 5000:
            db.executemany("INSERT INTO cards (title, body, meta) VALUES (?, ?, ?)", batch)
            batch.clear()
    db.executemany("INSERT INTO cards (title, body, meta) VALUES (?, ?, ?)", batch)
    db.commit()
    db.close()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def write_stream(path, n_bytes, chunk_of):
    # Written a MiB at a time: the files are larger than a benchmark should hold in memory.
    os.makedirs(os.path.dirname(path), exist_ok=True)
    mib = 1024 * 1024
    with open(path, "wb") as f:
        for i in range(n_bytes // mib):
            f.write(chunk_of(i))


def make_large(rng, root):
    mib = 1024 * 1024
    corpus = text(rng, 8 * mib).encode()

    def text_mib(_):
        start = rng.randrange(len(corpus) - mib)
        return corpus[start:start + mib]

    def random_mib(_):
        return rng.randbytes(mib)

    # Three files of 1 GiB: incompressible (a video), compressible (a log), and both in turns
    # (an export with embedded images), then eight of 100 MiB of text: about 3.9 GiB with the db.
    write_stream(os.path.join(root, "attachments", "video", "clip.mp4"), 1024 * mib, random_mib)
    write_stream(os.path.join(root, "logs-archive", "events.log"), 1024 * mib, text_mib)
    write_stream(os.path.join(root, "exports", "board-export.bin"), 1024 * mib,
                 lambda i: random_mib(i) if i % 2 else text_mib(i))
    for i in range(8):
        write_stream(os.path.join(root, "exports", "monthly", "export-%02d.txt" % i), 100 * mib, text_mib)


def main():
    kind, root = sys.argv[1], sys.argv[2]
    if kind not in ("mixed", "compressible", "many", "large"):
        sys.exit("kind must be mixed, compressible, many or large")
    marker = root.rstrip("/") + ".complete"
    if os.path.exists(marker):
        return
    rng = random.Random("kuv-bench-" + kind)
    os.makedirs(root, exist_ok=True)

    make_db(rng, os.path.join(root, "kuv.db"), 110 * 1000 * 1000)
    if kind == "many":
        # Text is cut from one long run of words: drawing words per file would take an hour.
        corpus = text(rng, 4 * 1024 * 1024).encode()
        for d in range(200):
            for i in range(500):
                size = rng.randint(100, 8 * 1024)
                start = rng.randrange(len(corpus) - size)
                body = corpus[start:start + size - 40].decode("utf-8", "ignore")
                data = json.dumps({"id": d * 500 + i, "body": body}, ensure_ascii=False).encode()
                write(os.path.join(root, "items", "%03d" % d, "item-%03d.json" % i), data)
    if kind == "large":
        make_large(rng, root)
    for i in range(75 if kind in ("mixed", "compressible") else 0):  # 75 × 2 MiB = 157 MB
        if kind == "mixed":
            data = rng.randbytes(2 * 1024 * 1024)
        else:
            data = text(rng, 2 * 1024 * 1024).encode()
        name = "photos/IMG_%04d.jpg" % i if kind == "mixed" else "documents/doc-%03d.txt" % i
        write(os.path.join(root, "attachments", name), data)
    for d in range(50 if kind in ("mixed", "compressible") else 0):
        for i in range(100):
            card = {"id": d * 100 + i, "title": text(rng, 40), "tags": rng.sample(WORDS, 3),
                    "body": text(rng, rng.randint(300, 3000)), "done": rng.random() < 0.5}
            write(os.path.join(root, "cards", "%02d" % d, "card-%03d.json" % i),
                  json.dumps(card, ensure_ascii=False, indent=2).encode())

    # The manifest the tool would write, for the archive packed by zip -5 (names in byte order of
    # their native form, as the tool's scan sorts them; here "/" is the native separator).
    files, dirs = [], []
    for top, subdirs, names in os.walk(root):
        for s in subdirs:
            dirs.append(os.path.relpath(os.path.join(top, s), root))
        for n in names:
            files.append(os.path.relpath(os.path.join(top, n), root))
    entries = []
    for rel in sorted(files, key=lambda s: s.encode()):
        digest, size = hashlib.sha256(), 0
        with open(os.path.join(root, rel), "rb") as f:
            while block := f.read(1024 * 1024):
                digest.update(block)
                size += len(block)
        entries.append({"path": "data/" + rel, "size": size, "sha256": digest.hexdigest()})
    manifest = {"version": 1, "tool": "kuv-backup", "createdAt": "2026-01-01 00:00:00", "encrypted": False,
                "sourceDirName": "kuv-desktop", "sourceDataDir": root, "files": entries,
                "dirs": ["data/" + d for d in sorted(dirs, key=lambda s: s.encode())]}
    with open(root.rstrip("/") + ".manifest.json", "w", encoding="utf-8") as f:
        json.dump(manifest, f, ensure_ascii=False, indent=2)
    open(marker, "w").close()


if __name__ == "__main__":
    main()
