#!/usr/bin/env python3
"""Tells whether two backup archives of the same data directory hold the same bytes, the
manifest's creation time aside (it is the clock's): every entry before the manifest byte for byte
(local header, compressed data, data descriptor), the central directory's records field for
field, and the manifest's text with its "createdAt" line left out. Prints the first difference.

  same_archive.py A.zip B.zip"""
import re
import sys
import zipfile

FIELDS = ("filename", "flag_bits", "compress_type", "date_time", "CRC", "compress_size", "file_size",
          "header_offset", "extra", "create_system", "create_version", "extract_version",
          "external_attr", "internal_attr", "comment")


def manifest_text(z):
    return re.sub(rb'\n  "createdAt": "[^"]*",\n', b"\n", z.read("manifest.json"))


def main():
    a_path, b_path = sys.argv[1], sys.argv[2]
    with zipfile.ZipFile(a_path) as a, zipfile.ZipFile(b_path) as b:
        ia, ib = a.infolist(), b.infolist()
        if len(ia) != len(ib):
            sys.exit("entry counts differ: %d, %d" % (len(ia), len(ib)))
        for x, y in zip(ia, ib):
            for f in FIELDS:
                if x.filename == "manifest.json" and f in ("CRC", "compress_size", "file_size"):
                    continue  # the creation time is in it
                if getattr(x, f) != getattr(y, f):
                    sys.exit("%s: %s differs: %r, %r" % (x.filename, f, getattr(x, f), getattr(y, f)))
        if manifest_text(a) != manifest_text(b):
            sys.exit("manifest texts differ")
        cut = [i.header_offset for i in ia if i.filename == "manifest.json"]
        cut = cut[0] if cut else None
    with open(a_path, "rb") as fa, open(b_path, "rb") as fb:
        pos = 0
        while cut is None or pos < cut:
            n = 1 << 20 if cut is None else min(1 << 20, cut - pos)
            x, y = fa.read(n), fb.read(n)
            if x != y:
                at = next(i for i in range(min(len(x), len(y)) + 1) if i >= len(x) or i >= len(y) or x[i] != y[i])
                sys.exit("bytes differ at offset %d" % (pos + at))
            if not x:
                break
            pos += len(x)
    print("same: %d entries, %d bytes before the manifest" % (len(ia), pos))


if __name__ == "__main__":
    main()
