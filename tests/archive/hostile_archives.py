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


def central_header(name, crc, csize, usize, offset, method=8, flags=0, extra=b"", attrs=0o100644 << 16,
                   made_by=20):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, made_by, 20, flags, method, 0, 0, crc, csize, usize,
                       len(name), len(extra), 0, 0, 0, attrs, offset) + name + extra


def end_record(count, cd_size, cd_offset):
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, cd_size, cd_offset, 0)


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def assemble(records):
    """records: dicts with name, data (uncompressed), and optionally local_name, local_extra,
    compressed, method, flags, crc, usize, after (bytes written after the data), attrs, made_by and
    central_extra (central only), local_flags, local_method, local_crc, local_usize (the local header's own
    values). Laid out one after another, then the central directory and the end record."""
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
            out += local_header(local_name, r.get("local_crc", crc), r.get("local_csize", len(comp)),
                                r.get("local_usize", min(usize, 0xFFFFFFFF)), r.get("local_method", method),
                                r.get("local_flags", flags), r.get("local_extra", b""))
            out += comp + r.get("after", b"")
        extra = b""
        csize32, usize32 = len(comp), usize
        if usize > 0xFFFFFFFF:
            usize32 = csize32 = 0xFFFFFFFF
            extra = struct.pack("<HHQQ", 1, 16, usize, len(comp))
        extra += r.get("central_extra", b"")
        central += central_header(name, crc, csize32, usize32, offset, method, flags, extra,
                                  r.get("attrs", 0o100644 << 16), r.get("made_by", 20))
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


# --- archives that other ZIP readers read differently -----------------------------------------
# Each is built around entries that pass on their own; what differs is only how a reader finds
# them. read_by_tools() in tests/e2e/test_hostile.py shows what each independent reader makes of
# them.

EVIL = b"EVIL!"


def hello_record(**over):
    r = {"name": "data/a.txt", "data": HELLO}
    r.update(over)
    return r


def with_manifest(*records, files=None, dirs=None):
    return assemble(list(records) + [manifest_record(files or [("data/a.txt", HELLO)], dirs)])


def hidden_end_record():
    """Two archives in one file. The last end record, whose comment is cut short, gives the one
    with "EVIL!"; a reader that skips it finds an earlier record whose comment covers the rest
    of the file, and with it an archive holding "hello" that passes."""
    good = with_manifest(hello_record())
    evil = with_manifest(hello_record(data=EVIL), files=[("data/a.txt", EVIL)])
    g_cd_size, g_cd_offset = struct.unpack("<II", good[-10:-2])
    e_cd_size, e_cd_offset = struct.unpack("<II", evil[-10:-2])
    # good's entries, evil's entries, good's directory and end record (its comment covers the
    # rest), evil's directory (offsets moved behind good's entries) and end record.
    central = bytearray(evil[e_cd_offset:e_cd_offset + e_cd_size])
    at = 0
    while at < len(central):
        struct.pack_into("<I", central, at + 42, struct.unpack_from("<I", central, at + 42)[0] + g_cd_offset)
        n, m, k = struct.unpack_from("<HHH", central, at + 28)
        at += 46 + n + m + k
    out = bytearray(good[:g_cd_offset]) + evil[:e_cd_offset]
    good_cd_at = len(out)
    evil_cd_at = good_cd_at + g_cd_size + 22
    evil_tail = bytes(central) + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 2, 2, e_cd_size, evil_cd_at, 40) + b"x" * 10
    good_end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 2, 2, g_cd_size, good_cd_at, len(evil_tail))
    return bytes(out + good[g_cd_offset:g_cd_offset + g_cd_size] + good_end + evil_tail)


def duplicate_names():
    """Two entries named data/a.txt: "EVIL!" first, then "hello", which the manifest lists."""
    return with_manifest(hello_record(data=EVIL), hello_record())


def local_header_differs(field):
    """One field of the local header says something else than the central record."""
    if field == "name":
        return with_manifest(hello_record(local_name=b"data/b.txt"))
    if field == "flags":  # the encryption flag, in the local header only
        return with_manifest(hello_record(local_flags=1))
    if field == "method":
        return with_manifest(hello_record(local_method=0))
    if field == "crc":
        return with_manifest(hello_record(local_crc=zlib.crc32(EVIL)))
    if field == "sizes":
        return with_manifest(hello_record(local_usize=4))
    raise ValueError(field)


def descriptor_sizes_differ():
    """Bit 3 set; the data descriptor's uncompressed size says 4, the central record 5."""
    return with_manifest(hello_record(flags=8, after=struct.pack("<IIII", 0x08074B50, zlib.crc32(HELLO),
                                                                 len(deflate(HELLO)), 4)))


def data_over_directory():
    """A stored entry whose recorded size runs 20 bytes into the central directory."""
    records = [manifest_record([("data/a.txt", HELLO)]), hello_record(method=0)]
    out = bytearray(assemble(records))
    cd_size, cd_offset = struct.unpack("<II", out[-10:-2])
    at = cd_offset
    for _ in range(2):
        n, m, k = struct.unpack_from("<HHH", out, at + 28)
        if out[at + 46:at + 46 + n] == b"data/a.txt":
            struct.pack_into("<II", out, at + 20, 25, 25)
        at += 46 + n + m + k
    return bytes(out)


def directory_with_content():
    """data/sub is a directory by its attributes, listed in dirs, and holds five bytes."""
    return with_manifest(hello_record(), hello_record(name="data/sub", attrs=0x10, made_by=0),
                         dirs=["data/sub"])


def damaged_end_record():
    """Garbage where the end record's disk numbers stand."""
    out = bytearray(with_manifest(hello_record()))
    struct.pack_into("<HH", out, len(out) - 18, 0x4B50, 0xFFFF)
    return bytes(out)


def zip64_end(count, cd_size, cd_offset):
    rec = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, cd_size, cd_offset)
    loc = struct.pack("<IIQI", 0x07064B50, 0, cd_offset + cd_size, 1)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return rec + loc + end


def bare_records(count, name_len=1):
    """count central records and nothing else (no entry data): the directory alone."""
    central = bytearray()
    for i in range(count):
        name = (b"%0*d" % (name_len, i))[-name_len:] if name_len else b""
        central += central_header(name, 0, 0, 0, 0)
    return bytes(central) + zip64_end(count, len(central), 0)


def many_entries(count):
    """count real empty entries (stored), the manifest listing as many as its limit allows."""
    out = bytearray()
    central = bytearray()
    names = [b"data/f%07d" % i for i in range(count)]
    empty = hashlib.sha256(b"").hexdigest()
    for n in names:
        central += central_header(n, 0, 0, 0, len(out), method=0)
        out += local_header(n, 0, 0, 0, method=0)
    listed, size = [], 200
    for n in names:
        element = {"path": n.decode(), "size": 0, "sha256": empty}
        size += len(json.dumps(element)) + 2
        if size > MAX_MANIFEST - 1024:
            break
        listed.append(element)
    text = json.dumps({"version": 1, "tool": "kuv-backup", "createdAt": "2024-05-06 07:08:09",
                       "encrypted": False, "files": listed}).encode()
    central += central_header(b"manifest.json", zlib.crc32(text), len(text), len(text), len(out), method=0)
    out += local_header(b"manifest.json", zlib.crc32(text), len(text), len(text), method=0) + text
    return bytes(out + central + zip64_end(count + 1, len(central), len(out)))


def long_names(count, length=65535):
    """count entries whose names are length bytes each (directory records only)."""
    central = bytearray()
    for i in range(count):
        name = (b"data/%08d" % i) + b"n" * (length - 13)
        central += central_header(name, 0, 0, 0, 0)
    return bytes(central) + zip64_end(count, len(central), 0)


def huge_created_at(size=MAX_MANIFEST - 4096):
    """A passing archive whose createdAt is size bytes that are not UTF-8."""
    sha = hashlib.sha256(HELLO).hexdigest()
    text = (b'{"version":1,"tool":"kuv-backup","createdAt":"' + b"\xff" * size +
            b'","files":[{"path":"data/a.txt","size":5,"sha256":"' + sha.encode() + b'"}]}')
    return zipfile_archive([("data/a.txt", HELLO), ("manifest.json", text)])


def repeated_deflate(total, chunk=1 << 20):
    """A raw Deflate stream of total zero bytes, built from one flushed block repeated."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = c.compress(b"\0" * chunk) + c.flush(zlib.Z_FULL_FLUSH)
    again = c.compress(b"\0" * chunk) + c.flush(zlib.Z_FULL_FLUSH)
    assert again == block
    return block * (total // chunk) + c.flush(zlib.Z_FINISH)


def declared_bomb(entries=2, each=16 << 30, claim=None):
    """entries entries whose streams inflate to `each` zero bytes each, their central records
    declaring `claim` bytes (the real size by default; CRC-32 0, not tested); the manifest lists
    them with that size."""
    stream = repeated_deflate(each)
    records = []
    for i in range(entries):
        records.append({"name": "data/big%d" % i, "data": b"", "compressed": stream, "crc": 0,
                        "usize": claim or each})
    files = [{"path": "data/big%d" % i, "size": claim or each, "sha256": "0" * 64} for i in range(entries)]
    text = json.dumps({"version": 1, "tool": "kuv-backup", "createdAt": "2024-05-06 07:08:09",
                       "encrypted": False, "files": files}).encode()
    records.append({"name": "manifest.json", "data": text, "method": 0})
    return assemble(records)



# --- records that do not tile the file -------------------------------------------------------
# Each hides a second reading in bytes the central directory does not account for, or in a field
# some readers honour and others ignore.

def _central_span(data):
    """(offset, size) of the central directory as the end record gives it."""
    cd_size, cd_offset = struct.unpack("<II", data[-10:-2])
    return cd_offset, cd_size


def two_directories():
    """The end record points at a directory whose data/a.txt is "hello"; a second directory,
    whose data/a.txt is an "EVIL!" stored behind the first, stands right before the end record."""
    good = with_manifest(hello_record(method=0))
    g_off, g_size = _central_span(good)
    evil_local = local_header(b"data/a.txt", zlib.crc32(EVIL), 5, 5, method=0) + EVIL
    evil_at = g_off
    # Second directory: the manifest's record from the first, and data/a.txt pointing at EVIL!.
    first = good[g_off:g_off + g_size]
    n, m, k = struct.unpack_from("<HHH", first, 28)
    rec_a, rec_m = first[:46 + n + m + k], first[46 + n + m + k:]
    rec_evil = central_header(b"data/a.txt", zlib.crc32(EVIL), 5, 5, evil_at, method=0)
    out = good[:g_off] + evil_local
    first_at = len(out)
    out += rec_a + rec_m
    second = rec_evil + rec_m
    out += second
    return out + end_record(2, len(second), first_at)


def record_beyond_count():
    """The directory holds three records, the end record counts two: the third is a second
    data/a.txt holding "EVIL!"."""
    body = with_manifest(hello_record(method=0))
    off, size = _central_span(body)
    evil_at = off
    out = body[:off] + local_header(b"data/a.txt", zlib.crc32(EVIL), 5, 5, method=0) + EVIL
    cd = body[off:off + size] + central_header(b"data/a.txt", zlib.crc32(EVIL), 5, 5, evil_at, method=0)
    return out + cd + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 2, 2, len(cd), len(out), 0)


def zip64_disagrees(field):
    """A ZIP64 end record beside an end record that needs none: "offset" points its directory at
    a copy holding "EVIL!" under the same names; "count" counts one more record than the end
    record, a second data/a.txt."""
    if field == "offset":
        good = with_manifest(hello_record(method=0))
        evil = with_manifest(hello_record(data=EVIL, method=0), files=[("data/a.txt", EVIL)])
        g_off, g_size = _central_span(good)
        e_off, e_size = _central_span(evil)
        shift = g_off
        ecd = bytearray(evil[e_off:e_off + e_size])
        at = 0
        while at < len(ecd):
            struct.pack_into("<I", ecd, at + 42, struct.unpack_from("<I", ecd, at + 42)[0] + shift)
            n, m, k = struct.unpack_from("<HHH", ecd, at + 28)
            at += 46 + n + m + k
        out = good[:g_off] + evil[:e_off]
        evil_cd_at = len(out)
        out += bytes(ecd)
        good_cd_at = len(out)
        out += good[g_off:g_off + g_size]
        rec_at = len(out)
        rec = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, 2, 2, e_size, evil_cd_at)
        loc = struct.pack("<IIQI", 0x07064B50, 0, rec_at, 1)
        return out + rec + loc + end_record(2, g_size, good_cd_at)
    body = record_beyond_count()
    off, size = _central_span(body)
    out = body[:-22]
    rec_at = len(out)
    rec = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, 3, 3, size, off)
    loc = struct.pack("<IIQI", 0x07064B50, 0, rec_at, 1)
    return out + rec + loc + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 2, 2, size, off, 0)


def unicode_path(other):
    """data/a.txt carries a Unicode Path field naming `other` (central and local)."""
    field = struct.pack("<HHBI", 0x7075, 5 + len(other), 1, zlib.crc32(b"data/a.txt")) + other
    records = [hello_record(local_extra=field), manifest_record([("data/a.txt", HELLO)])]
    out = bytearray(assemble(records))
    # The central record of data/a.txt gets the field too: rebuild the directory.
    off, size = _central_span(bytes(out))
    cd = bytearray()
    at = off
    count = 0
    while at < off + size:
        n, m, k = struct.unpack_from("<HHH", out, at + 28)
        rec = bytearray(out[at:at + 46 + n + m + k])
        if rec[46:46 + n] == b"data/a.txt":
            struct.pack_into("<H", rec, 30, m + len(field))
            rec = rec[:46 + n + m] + field + rec[46 + n + m:]
        cd += rec
        at += 46 + n + m + k
        count += 1
    return bytes(out[:off] + cd + end_record(count, len(cd), off))


def local_record_in_gap():
    """A whole local record of data/a.txt holding "EVIL!" before the first entry; the offsets
    count it, the directory does not list it."""
    evil = local_header(b"data/a.txt", zlib.crc32(EVIL), 5, 5, method=0) + EVIL
    body = with_manifest(hello_record(method=0))
    off, size = _central_span(body)
    cd = bytearray(body[off:off + size])
    at = 0
    while at < len(cd):
        struct.pack_into("<I", cd, at + 42, struct.unpack_from("<I", cd, at + 42)[0] + len(evil))
        n, m, k = struct.unpack_from("<HHH", cd, at + 28)
        at += 46 + n + m + k
    return evil + body[:off] + bytes(cd) + end_record(2, size, off + len(evil))


def stored_with_fake_descriptor():
    """Stored, with the descriptor flag; the data holds a descriptor of its first five bytes and
    a local header of another entry after it."""
    head = b"hello"
    fake = struct.pack("<IIII", 0x08074B50, zlib.crc32(head), 5, 5)
    inner = local_header(b"data/b.txt", zlib.crc32(EVIL), 5, 5, method=0) + EVIL
    data = head + fake + inner
    desc = struct.pack("<IIII", 0x08074B50, zlib.crc32(data), len(data), len(data))
    return assemble([{"name": "data/a.txt", "data": data, "method": 0, "flags": 8, "after": desc,
                      "local_crc": 0, "local_csize": 0, "local_usize": 0},
                     manifest_record([("data/a.txt", data)])])


def extra_field(field_id, body, declared=None):
    return struct.pack("<HH", field_id, len(body) if declared is None else declared) + body


def cut_extra_field(shape):
    """data/a.txt's extra block, the same in its local header and its central record, ends in a
    field that runs past the block: "last", an NTFS field after a whole timestamp field; "inside",
    an unknown field whose bytes are a Unicode Path field naming ../../x; "after", a timestamp
    field whose five bytes of content are followed by that Unicode Path field."""
    upath = extra_field(0x7075, struct.pack("<BI", 1, zlib.crc32(b"data/a.txt")) + b"../../x")
    stamp = struct.pack("<BI", 1, 0x66000000)
    if shape == "last":
        block = extra_field(0x5455, stamp) + extra_field(0x000A, b"\0" * 4, 32)
    elif shape == "inside":
        block = extra_field(0xCAFE, upath, len(upath) + 10)
    elif shape == "after":
        block = extra_field(0x5455, stamp + upath, len(stamp) + len(upath) + 10)
    else:
        raise ValueError(shape)
    return with_manifest(hello_record(local_extra=block, central_extra=block))


class Unseekable(io.RawIOBase):
    """A stream zipfile cannot seek back in, so every entry gets a data descriptor."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)


def stored_streamed(files=(("data/a.txt", HELLO),), dirs=None):
    """Stored entries and a stored manifest written by Python's zipfile to a stream it cannot seek
    back in: each entry's sizes and CRC-32 follow its data in a data descriptor."""
    sink = Unseekable()
    with zipfile.ZipFile(sink, "w", zipfile.ZIP_STORED) as z:
        for name, data in list(files) + [("manifest.json", manifest_text(list(files), dirs).encode())]:
            with z.open(zipfile.ZipInfo(name, (2024, 5, 6, 7, 8, 10)), "w") as w:
                w.write(data)
    return bytes(sink.data)


def stored_with_unsigned_descriptor():
    """Stored, with the descriptor flag; the descriptor after the data lacks its signature."""
    return assemble([{"name": "data/a.txt", "data": HELLO, "method": 0, "flags": 8,
                      "after": struct.pack("<III", zlib.crc32(HELLO), 5, 5),
                      "local_crc": 0, "local_csize": 0, "local_usize": 0},
                     manifest_record([("data/a.txt", HELLO)])])


def bytes_after_deflate_end():
    """The entry's compressed size covers "hello"'s Deflate stream and "EVIL!" after its end."""
    return with_manifest(hello_record(compressed=deflate(HELLO) + EVIL))


def descriptor_with_local_crc():
    """Bit 3, a correct descriptor, and a local CRC-32 that is another file's."""
    comp = deflate(HELLO)
    return with_manifest(hello_record(flags=8, local_crc=zlib.crc32(EVIL),
                                      after=struct.pack("<IIII", 0x08074B50, zlib.crc32(HELLO), len(comp), 5)))


def name_set(files, dirs=None):
    """Deflated entries under the given names, all listed, with the given directories."""
    return assemble([{"name": n, "data": HELLO} for n in files] +
                    [manifest_record([(n, HELLO) for n in files], dirs)])


def folder_chains(count, depth=1980):
    """data/kuv.db and count chains of folders, each data/cNNNN and then depth - 1 levels of "a",
    listed once by its deepest folder: 4 000 chains are a 36 KB archive naming 7.9 million."""
    dirs = ["data/c%04d/%s" % (i, "/".join(["a"] * (depth - 1))) for i in range(count)]
    db = b"SQLite format 3\x00" + b"\x00" * 84
    return zipfile_archive([("data/kuv.db", db), ("manifest.json", manifest_text([("data/kuv.db", db)], dirs))])


def huge_manifest_name(where):
    """A manifest whose one path ("file") or directory ("dir") is data/ and then about 16.7
    million bytes that are not UTF-8."""
    sha = hashlib.sha256(HELLO).hexdigest()
    huge = b"data/" + b"\xff" * (MAX_MANIFEST - 4096)
    if where == "file":
        text = (b'{"version":1,"tool":"kuv-backup","files":[{"path":"data/a.txt","size":5,"sha256":"' +
                sha.encode() + b'"},{"path":"' + huge + b'","size":5,"sha256":"' + sha.encode() + b'"}]}')
    else:
        text = (b'{"version":1,"tool":"kuv-backup","files":[{"path":"data/a.txt","size":5,"sha256":"' +
                sha.encode() + b'"}],"dirs":["' + huge + b'"]}')
    return zipfile_archive([("data/a.txt", HELLO), ("manifest.json", text)])


def one_header_many_records(count=262143, name_len=65535, extra_len=65535):
    """count directory records all naming one local header whose name and extra field are as
    long as they can be; control=True gives the same directory over an empty local name."""
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, 0, 0, 0, name_len, extra_len)
    local += b"n" * name_len + b"\0" * extra_len
    central = bytearray()
    for i in range(count):
        central += central_header(b"%06d" % i, 0, 0, 0, 0, method=0)
    return bytes(local + central) + zip64_end(count, len(central), len(local))
