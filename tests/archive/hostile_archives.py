"""Hostile backup archives, built byte by byte or with Python's zipfile, never with the tool's writer.

Each builder returns the archive's bytes. The end-to-end table (tests/e2e/test_hostile.py) holds
them against the verify and restore commands; fuzz/make_seeds.py keeps the small ones as seeds.
"""
import hashlib
import io
import json
import struct
import zipfile
import zlib

MAX_MANIFEST = 16 * 1024 * 1024  # the manifest entry's limit; every text below stays under it
HELLO = b"hello"


def manifest_text(files, dirs=None, extra=None):
    doc = {"version": 1, "tool": "kuv-backup", "createdAt": "2024-05-06 07:08:09", "encrypted": False,
           "sourceDirName": "kuv-desktop", "sourceDataDir": "/d"}
    doc.update(extra or {})
    doc["files"] = [{"path": p, "size": len(b), "sha256": hashlib.sha256(b).hexdigest()} for p, b in files]
    doc["dirs"] = dirs
    return json.dumps(doc, indent=2) + "\n"


def zipfile_archive(entries):
    """(name, bytes or str) pairs through Python's zipfile, Deflate at its best ratio."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name, (2024, 5, 6, 7, 8, 10)), data, zipfile.ZIP_DEFLATED, 9)
    return buf.getvalue()


def repeated_manifest(head, element, tail, sep=","):
    """A manifest text of about MAX_MANIFEST bytes: head, element repeated, tail."""
    room = MAX_MANIFEST - 64 - len(head) - len(tail)
    count = room // (len(element) + len(sep))
    return head + sep.join([element] * count) + tail, count


HEAD = '{"version":1,"tool":"kuv-backup","createdAt":"2024-05-06 07:08:09",'


def fantasy_files(element):
    """'files' holding one element millions of times; the archive has one real data entry."""
    text, count = repeated_manifest(HEAD + '"files":[', element, "]}")
    return zipfile_archive([("data/a.txt", HELLO), ("manifest.json", text)]), count


def fantasy_dirs():
    sha = hashlib.sha256(HELLO).hexdigest()
    head = HEAD + '"files":[{"path":"data/a.txt","size":5,"sha256":"%s"}],"dirs":[' % sha
    text, count = repeated_manifest(head, '""', "]}")
    return zipfile_archive([("data/a.txt", HELLO), ("manifest.json", text)]), count


def one_path_repeated():
    sha = hashlib.sha256(HELLO).hexdigest()
    element = '{"path":"data/a.txt","size":5,"sha256":"%s"}' % sha
    text, count = repeated_manifest(HEAD + '"files":[', element, "]}")
    return zipfile_archive([("data/a.txt", HELLO), ("manifest.json", text)]), count


def deep_nesting():
    depth = (MAX_MANIFEST - 200) // 2
    text = HEAD + '"x":' + "[" * depth + "]" * depth + "}"
    return zipfile_archive([("data/a.txt", HELLO), ("manifest.json", text)])


def huge_numbers_under_unknown_keys():
    text = manifest_text([("data/a.txt", HELLO)], extra={"x": 0, "y": {"z": [0]}})
    text = text.replace('"x": 0', '"x": 1e400').replace('[0]', "[1e309, " + "7" * 310 + "]")
    return zipfile_archive([("data/a.txt", HELLO), ("manifest.json", text)])


# --- records byte by byte -------------------------------------------------------------------

def local_header(name, crc, csize, usize, method=8, flags=0, extra=b""):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, 0, crc, csize, usize,
                       len(name), len(extra)) + name + extra


def central_header(name, crc, csize, usize, offset, method=8, flags=0, extra=b""):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, method, 0, 0, crc, csize, usize,
                       len(name), len(extra), 0, 0, 0, 0o100644 << 16, offset) + name + extra


def end_record(count, cd_size, cd_offset):
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, cd_size, cd_offset, 0)


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def assemble(records):
    """records: dicts with name, data (uncompressed), and optionally local_name, local_extra,
    compressed, method, flags, crc, usize, after (bytes written after the data). Laid out one after
    another, then the central directory and the end record."""
    out = bytearray()
    central = bytearray()
    for r in records:
        name = r["name"].encode() if isinstance(r["name"], str) else r["name"]
        data = r["data"]
        method = r.get("method", 8)
        comp = r.get("compressed", deflate(data) if method == 8 else data)
        crc = r.get("crc", zlib.crc32(data))
        usize = r.get("usize", len(data))
        flags = r.get("flags", 0)
        local_name = r.get("local_name", name)
        offset = r.get("offset", len(out))
        if "offset" not in r:
            out += local_header(local_name, crc, len(comp), min(usize, 0xFFFFFFFF), method, flags,
                                r.get("local_extra", b""))
            out += comp + r.get("after", b"")
        extra = b""
        csize32, usize32 = len(comp), usize
        if usize > 0xFFFFFFFF:
            usize32 = csize32 = 0xFFFFFFFF
            extra = struct.pack("<HHQQ", 1, 16, usize, len(comp))
        central += central_header(name, crc, csize32, usize32, offset, method, flags, extra)
    cd_offset = len(out)
    return bytes(out + central + end_record(len(records), len(central), cd_offset))


def manifest_record(files, dirs=None):
    return {"name": "manifest.json", "data": manifest_text(files, dirs).encode(), "method": 0}


def shared_stream_bomb(count=40):
    """count local headers whose extra fields all reach one Deflate stream of about 1 KB; the
    central directory gives each a different name and the whole stream as its data."""
    payload = b"\0" * (1 << 20)
    comp = deflate(payload)
    spacing = 30 + 8 + len(comp) + 64  # beyond what a check by the central name would measure
    stream_at = spacing * count
    out = bytearray()
    central = bytearray()
    names = [("data/f%02d" % i).encode() for i in range(count)]
    for i, name in enumerate(names):
        at = len(out)
        extra_len = stream_at - (at + 30 + len(name))
        out += local_header(name, zlib.crc32(payload), len(comp), len(payload), extra=b"\0" * 0)[:28]
        out += struct.pack("<H", extra_len) + name
        out += b"\0" * (spacing - 30 - len(name)) if i < count - 1 else b""
        central += central_header(name, zlib.crc32(payload), len(comp), len(payload), at)
    out += b"\0" * (stream_at - len(out))
    out += comp
    text = manifest_text([(n.decode(), payload) for n in names]).encode()
    man_at = len(out)
    out += local_header(b"manifest.json", zlib.crc32(text), len(text), len(text), method=0) + text
    central += central_header(b"manifest.json", zlib.crc32(text), len(text), len(text), man_at, method=0)
    cd_offset = len(out)
    return bytes(out + central + end_record(count + 1, len(central), cd_offset))


def short_local_name():
    """A local header whose name is shorter than the central directory's: a sound archive."""
    return assemble([{"name": "data/a-rather-long-name.txt", "local_name": b"a", "data": HELLO},
                     manifest_record([("data/a-rather-long-name.txt", HELLO)])])


def missing_descriptor():
    """Bit 3 set, and the next record right after the data: no descriptor at all."""
    return assemble([{"name": "data/a.txt", "data": HELLO, "flags": 8},
                     manifest_record([("data/a.txt", HELLO)])])


def largest_recorded_size():
    """The central directory records 2^64-1 bytes for an entry of five."""
    return assemble([{"name": "data/a.txt", "data": HELLO, "usize": 0xFFFFFFFFFFFFFFFF},
                     manifest_record([("data/a.txt", HELLO)])])


def names_archive(names):
    """Stored entries under the given names (bytes), each listed in the manifest."""
    files = [(n.decode("utf-8", "surrogateescape"), HELLO) for n in names]
    records = [{"name": n, "data": HELLO} for n in names]
    text = json.dumps({"version": 1, "tool": "kuv-backup", "createdAt": "2024-05-06 07:08:09",
                       "encrypted": False, "files": [{"path": p, "size": 5, "sha256": hashlib.sha256(HELLO).hexdigest()}
                                                     for p, _ in files], "dirs": None}).encode()
    records.append({"name": "manifest.json", "data": text, "method": 0})
    return assemble(records)
