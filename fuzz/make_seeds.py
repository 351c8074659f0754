#!/usr/bin/env python3
"""Writes the small seed inputs under fuzz/corpus/ (run once; the seeds are committed)."""
import io
import json
import os
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def zip_bytes(entries, compression=zipfile.ZIP_DEFLATED, zip64=False, comment=b""):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, (2024, 1, 2, 3, 4, 6))
            info.compress_type = compression
            with z.open(info, "w", force_zip64=zip64) as w:
                w.write(data)
        z.comment = comment
    return buf.getvalue()


def streamed(entries):
    """Entries written to an unseekable stream get data descriptors."""
    class Sink(io.RawIOBase):
        def __init__(self):
            self.data = bytearray()

        def writable(self):
            return True

        def write(self, b):
            self.data += b
            return len(b)

    sink = Sink()
    with zipfile.ZipFile(sink, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            with z.open(zipfile.ZipInfo(name, (2024, 1, 2, 3, 4, 6)), "w") as w:
                w.write(data)
    return bytes(sink.data)


MANIFEST = {
    "version": 1, "tool": "kuv-backup", "createdAt": "2024-01-02 03:04:05", "encrypted": None,
    "sourceDirName": "kuv-desktop", "sourceDataDir": "C:\\A&B\\data",
    "files": [{"path": "data/a.txt", "size": 5, "sha256": "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"}],
    "dirs": ["data/sub"],
}


def main():
    zdir = os.path.join(HERE, "corpus", "zip_reader_fuzz")
    mdir = os.path.join(HERE, "corpus", "manifest_decode_fuzz")
    text = json.dumps(MANIFEST, indent=2).encode() + b"\n"
    entries = [("data/a.txt", b"hello"), ("data/sub/b.bin", bytes(range(256)) * 2), ("manifest.json", text)]
    seeds = {
        "deflated.zip": zip_bytes(entries),
        "stored.zip": zip_bytes(entries, zipfile.ZIP_STORED),
        "zip64.zip": zip_bytes(entries[:1], zip64=True),
        "comment.zip": zip_bytes(entries[:1], comment=b"PK\x05\x06 inside a comment"),
        "descriptors.zip": streamed(entries[:2]),
        "empty.zip": zip_bytes([]),
        "dirs.zip": zip_bytes([("data/", b""), ("data/sub/", b""), ("Data/X", b"x")]),
    }
    for name, data in seeds.items():
        with open(os.path.join(zdir, name), "wb") as f:
            f.write(data)
    mseeds = {
        "writer.json": text,
        "null.json": b"null",
        "case.json": b'{"VERSION": 1, "Tool": "kuv-backup", "files": [null, {"PATH": "data/x", "Size": 0}], "other": [{}]}',
        "escapes.json": b'{"tool": "\\u003c\\u2028\\ud83d\\ude00\\\\\\"\\b\\f\\n\\r\\t", "dirs": ["\xff\xe4\xb8"]}',
        "numbers.json": b'{"version": -9223372036854775808, "files": [{"size": 9223372036854775807}]}',
    }
    for name, data in mseeds.items():
        with open(os.path.join(mdir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
