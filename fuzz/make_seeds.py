#!/usr/bin/env python3
"""Writes the small seed inputs under fuzz/corpus/ (run once; the seeds are committed)."""
import io
import json
import os
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "archive"))
import hostile_archives as ha  # noqa: E402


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
    sink = ha.Unseekable()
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
        # Hostile archives of the end-to-end table, the small ones.
        "hostile-shared-stream.zip": ha.shared_stream_bomb(),
        "hostile-short-local-name.zip": ha.short_local_name(),
        "hostile-missing-descriptor.zip": ha.missing_descriptor(),
        "hostile-largest-size.zip": ha.largest_recorded_size(),
        "hostile-nul-names.zip": ha.names_archive([b"data/a\0x", b"data/a\0y"]),
        "hostile-fantasy-files.zip": ha.fantasy_files("{}")[0],
        "stored-descriptors.zip": ha.stored_streamed([("data/a.txt", b"hello"), ("data/b.bin", bytes(range(256)))]),
        "hostile-cut-extra-inside.zip": ha.cut_extra_field("inside"),
    }
    for name, data in seeds.items():
        with open(os.path.join(zdir, name), "wb") as f:
            f.write(data)
    # The whole verification: archives that pass, and the small ones read two ways.
    vdir = os.path.join(HERE, "corpus", "verify_fuzz")
    os.makedirs(vdir, exist_ok=True)
    good = [("data/a.txt", b"hello"), ("manifest.json", text)]
    vseeds = {
        "pass-deflated.zip": zip_bytes(good),
        "pass-stored.zip": zip_bytes(good, zipfile.ZIP_STORED),
        "pass-descriptors.zip": streamed(good),
        "pass-zip64.zip": zip_bytes(good, zip64=True),
        "extra-entry.zip": zip_bytes(entries),
        "hidden-end-record.zip": ha.hidden_end_record(),
        "duplicate-names.zip": ha.duplicate_names(),
        "local-name.zip": ha.local_header_differs("name"),
        "local-sizes.zip": ha.local_header_differs("sizes"),
        "descriptor-sizes.zip": ha.descriptor_sizes_differ(),
        "data-over-directory.zip": ha.data_over_directory(),
        "directory-with-content.zip": ha.directory_with_content(),
        "largest-size.zip": ha.largest_recorded_size(),
        "two-directories.zip": ha.two_directories(),
        "record-beyond-count.zip": ha.record_beyond_count(),
        "zip64-offset-disagrees.zip": ha.zip64_disagrees("offset"),
        "zip64-count-disagrees.zip": ha.zip64_disagrees("count"),
        "unicode-path.zip": ha.unicode_path(b"../../x"),
        "unicode-path-same.zip": ha.unicode_path(b"data/a.txt"),
        "local-record-in-gap.zip": ha.local_record_in_gap(),
        "stored-fake-descriptor.zip": ha.stored_with_fake_descriptor(),
        "stored-unsigned-descriptor.zip": ha.stored_with_unsigned_descriptor(),
        "pass-stored-descriptors.zip": ha.stored_streamed(),
        "cut-extra-last.zip": ha.cut_extra_field("last"),
        "cut-extra-inside.zip": ha.cut_extra_field("inside"),
        "cut-extra-after.zip": ha.cut_extra_field("after"),
        "bytes-after-deflate-end.zip": ha.bytes_after_deflate_end(),
        "descriptor-local-crc.zip": ha.descriptor_with_local_crc(),
        "file-under-file.zip": ha.name_set(["data/a", "data/a/b"], ["data/a"]),
        "case-names.zip": ha.name_set(["data/A.txt", "data/a.txt", "data/" + "n" * 300]),
        # 133 chains of 1 980 folders: one past the folders a restore creates, in 3 KB.
        "too-many-folders.zip": ha.folder_chains(133),
    }
    for name, data in vseeds.items():
        with open(os.path.join(vdir, name), "wb") as f:
            f.write(data)
    mseeds = {
        "writer.json": text,
        "null.json": b"null",
        "case.json": b'{"VERSION": 1, "Tool": "kuv-backup", "files": [null, {"PATH": "data/x", "Size": 0}], "other": [{}]}',
        "escapes.json": b'{"tool": "\\u003c\\u2028\\ud83d\\ude00\\\\\\"\\b\\f\\n\\r\\t", "dirs": ["\xff\xe4\xb8"]}',
        "numbers.json": b'{"version": -9223372036854775808, "files": [{"size": 9223372036854775807}]}',
        "huge-numbers.json": b'{"x": 1e400, "y": [1e309, -0.5e-999, ' + b"7" * 310 + b'], "files": [{"q": 1E+99999}]}',
        "deep.json": b'{"x": ' + b"[" * 10001 + b"]" * 10001 + b"}",
        # Names too long to be decoded, whose start holds invalid UTF-8.
        "overlong-invalid.json": b'{"files": [{"path": "data/' + b"\xff" * 5000 + b'"}], "dirs": ["' + b"\xff" * 5000 + b'"]}',
    }
    for name, data in mseeds.items():
        with open(os.path.join(mdir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
