"""Backups whose manifests list folders in the shapes of the folder-chain bench.

    python3 bench/make_chain_sets.py OUT_DIR

flat.zip      49 525 folders two levels deep (25 folders of 1 980 each)
chains-25.zip 25 chains of 1 980 levels, each listed once by its deepest folder
chains-100.zip 100 such chains
chains-132.zip 132 such chains (261 360 folders: the most of this shape a restore creates)
chains-4000.zip 4 000 such chains (about 8 million folders; 16 MB of manifest)
Each also holds data/kuv.db. Built with Python's zipfile, never with the tool's writer.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "archive"))
from hostile_archives import manifest_text, zipfile_archive  # noqa: E402

DEPTH = 1980
DB = b"SQLite format 3\x00" + b"\x00" * 84


def chains(count):
    return ["data/c%04d/%s" % (i, "/".join(["a"] * (DEPTH - 1))) for i in range(count)]


def flat():
    return ["data/f%02d/%04d" % (i, j) for i in range(25) for j in range(DEPTH)]


def archive(dirs):
    return zipfile_archive([("data/kuv.db", DB), ("manifest.json", manifest_text([("data/kuv.db", DB)], dirs))])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, dirs in (("flat", flat), ("chains-25", lambda: chains(25)), ("chains-100", lambda: chains(100)),
                       ("chains-132", lambda: chains(132)),
                       ("chains-4000", lambda: chains(4000))):
        path = os.path.join(out, name + ".zip")
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(archive(dirs()))
        print(path, os.path.getsize(path))


if __name__ == "__main__":
    main()
