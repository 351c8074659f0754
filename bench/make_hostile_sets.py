#!/usr/bin/env python3
"""Writes the largest hostile archives into OUTDIR, one file per case (skips files present):

  bare-700k.zip         700 000 central records and nothing else (37 MB)
  names-2m.zip          2 000 000 records of one-byte names
  empty-2m.zip          2 000 000 real empty entries, the manifest listing what fits
  names-64k-4000.zip    4 000 names of 64 KiB (262 MB)
  entries-262143.zip    the most entries the reader takes, the manifest listing what fits
  created-at-16m.zip    a passing archive whose createdAt is 16 MiB of invalid bytes
  bomb-16g.zip          two entries declaring and inflating to 16 GiB each (34 MB)
  claim-2p60.zip        one entry declaring 2^60 bytes, inflating to 32 GiB (34 MB)
  sparse-4g.zip         one stored entry of 4 GiB of zeros, written sparse
  path-16m.zip          a manifest path of "data/" and 16.7 million bytes that are not UTF-8
  dir-16m.zip           the same as the one element of "dirs"
  one-header-262143.zip 262 143 directory records naming one local header whose name and extra
                        field are 64 KiB each (8 MB)
  one-header-control.zip the same directory over a local header with an empty name and extra

Usage: make_hostile_sets.py OUTDIR
"""
import hashlib
import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "archive"))
import hostile_archives as ha  # noqa: E402


def sparse_stored(path, size=4 << 30):
    text = json.dumps({"version": 1, "tool": "kuv-backup", "createdAt": "2024-05-06 07:08:09",
                       "files": [{"path": "data/big", "size": size, "sha256": "0" * 64}]}).encode()
    with open(path, "wb") as f:
        f.write(ha.local_header(b"manifest.json", ha.zlib.crc32(text), len(text), len(text), method=0) + text)
        big_at = f.tell()
        f.write(ha.local_header(b"data/big", 0, 0xFFFFFFFF, 0xFFFFFFFF, method=0,
                                extra=struct.pack("<HHQQ", 1, 16, size, size)))
        f.seek(size, os.SEEK_CUR)  # a hole: zeros that take no disk space
        cd_at = f.tell()
        central = ha.central_header(b"manifest.json", ha.zlib.crc32(text), len(text), len(text), 0, method=0)
        central += ha.central_header(b"data/big", 0, 0xFFFFFFFF, 0xFFFFFFFF, big_at, method=0,
                                     extra=struct.pack("<HHQQ", 1, 16, size, size))
        f.write(central + ha.zip64_end(2, len(central), cd_at))


CASES = {
    "bare-700k.zip": lambda: ha.bare_records(700000, 7),
    "names-2m.zip": lambda: ha.bare_records(2000000, 1),
    "empty-2m.zip": lambda: ha.many_entries(2000000),
    "names-64k-4000.zip": lambda: ha.long_names(4000),
    "entries-262143.zip": lambda: ha.many_entries(262143),
    "created-at-16m.zip": ha.huge_created_at,
    "bomb-16g.zip": lambda: ha.declared_bomb(2, 16 << 30),
    "claim-2p60.zip": lambda: ha.declared_bomb(1, 32 << 30, claim=1 << 60),
    "path-16m.zip": lambda: ha.huge_manifest_name("file"),
    "dir-16m.zip": lambda: ha.huge_manifest_name("dir"),
    "one-header-262143.zip": ha.one_header_many_records,
    "one-header-control.zip": lambda: ha.one_header_many_records(name_len=0, extra_len=0),
}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, build in CASES.items():
        path = os.path.join(out, name)
        if not os.path.exists(path):
            with open(path + ".part", "wb") as f:
                f.write(build())
            os.replace(path + ".part", path)
    path = os.path.join(out, "sparse-4g.zip")
    if not os.path.exists(path):
        sparse_stored(path + ".part")
        os.replace(path + ".part", path)


if __name__ == "__main__":
    main()
