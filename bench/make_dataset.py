#!/usr/bin/env python3
"""Builds the writer benchmark's data directory (about 260 MB), deterministic for a given seed:
a real SQLite database of text rows, incompressible attachments and thousands of small text files."""
import os
import random
import sqlite3
import sys

WORDS = ("kanban card board column task done todo doing review 看板 任务 完成 进行中 备注 标签 "
         "deadline owner priority high low medium comment attachment 附件 用户 设置").split()


def text(rng, n_bytes):
    out = []
    size = 0
    while size < n_bytes:
        w = rng.choice(WORDS)
        out.append(w)
        size += len(w.encode()) + 1
    return " ".join(out)


def main():
    root = sys.argv[1]
    if os.path.exists(os.path.join(root, ".complete")):
        return
    rng = random.Random(20240601)
    os.makedirs(root, exist_ok=True)

    db = sqlite3.connect(os.path.join(root, "kuv.db"))
    db.execute("PRAGMA page_size = 4096")
    db.execute("CREATE TABLE IF NOT EXISTS cards (id INTEGER PRIMARY KEY, title TEXT, body TEXT, blob BLOB)")
    db.execute("CREATE TABLE IF NOT EXISTS config (key TEXT PRIMARY KEY, value TEXT)")
    for i in range(150_000):
        db.execute("INSERT INTO cards (title, body, blob) VALUES (?, ?, ?)",
                   (text(rng, 40), text(rng, 700), rng.randbytes(96)))
    db.commit()
    db.close()

    att = os.path.join(root, "attachments")
    os.makedirs(att, exist_ok=True)
    for i in range(40):
        with open(os.path.join(att, "image-%03d.jpg" % i), "wb") as f:
            f.write(rng.randbytes(2 * 1024 * 1024))

    for d in range(50):
        sub = os.path.join(root, "notes", "%02d" % d)
        os.makedirs(sub, exist_ok=True)
        for i in range(100):
            with open(os.path.join(sub, "note-%03d.md" % i), "w", encoding="utf-8") as f:
                f.write(text(rng, rng.randint(1000, 9000)))
    open(os.path.join(root, ".complete"), "w").close()


if __name__ == "__main__":
    main()
