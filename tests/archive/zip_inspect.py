#!/usr/bin/env python3
"""Describes a ZIP archive as JSON, read from outside the tool's own code.

Every header field comes from parsing the bytes with struct; Python's zipfile then reads the same
archive (testzip and its view of each entry) and any disagreement between the two, or any break in
the layout (records not back to back, a data descriptor without its signature or with values other
than the central directory's), is listed under "problems".

usage: zip_inspect.py ARCHIVE [--brief]   (--brief: only the first and last entries in detail)
"""
import hashlib
import json
import struct
import sys
import zipfile

EOCD_SIG = 0x06054B50
Z64_EOCD_SIG = 0x06064B50
Z64_LOC_SIG = 0x07064B50
CD_SIG = 0x02014B50
LOCAL_SIG = 0x04034B50
DD_SIG = 0x08074B50
M32 = 0xFFFFFFFF


def read_at(f, offset, n):
    f.seek(offset)
    b = f.read(n)
    if len(b) != n:
        raise ValueError("short read at %d" % offset)
    return b


def parse_extras(b):
    out = []
    i = 0
    while i + 4 <= len(b):
        hid, size = struct.unpack_from("<HH", b, i)
        out.append({"id": hid, "data": b[i + 4:i + 4 + size].hex()})
        i += 4 + size
    if i != len(b):
        out.append({"id": -1, "data": b[i:].hex()})
    return out


def main():
    path = sys.argv[1]
    brief = "--brief" in sys.argv[2:]
    problems = []
    result = {"problems": problems}
    with open(path, "rb") as f:
        f.seek(0, 2)
        file_size = f.tell()
        # Our archives have no comment, so the end record is the last 22 bytes.
        eocd_off = file_size - 22
        sig, disk, cd_disk, n_disk, n_total, cd_size, cd_off, comment_len = struct.unpack(
            "<IHHHHIIH", read_at(f, eocd_off, 22))
        if sig != EOCD_SIG:
            problems.append("no end record in the last 22 bytes")
            print(json.dumps(result))
            return
        result["eocd"] = {"offset": eocd_off, "disk": disk, "cdDisk": cd_disk, "entriesDisk": n_disk,
                          "entries": n_total, "cdSize": cd_size, "cdOffset": cd_off, "commentLen": comment_len}
        result["zip64eocd"] = None
        result["zip64locator"] = None
        count, size, offset = n_total, cd_size, cd_off
        cd_end = eocd_off
        if eocd_off >= 20:
            loc = read_at(f, eocd_off - 20, 20)
            lsig, ldisk, z64_off, ndisks = struct.unpack("<IIQI", loc)
            if lsig == Z64_LOC_SIG:
                result["zip64locator"] = {"offset": eocd_off - 20, "disk": ldisk, "eocdOffset": z64_off,
                                          "disks": ndisks}
                (zsig, zlen, made_by, needed, zdisk, zcd_disk, zn_disk, zn_total, zcd_size,
                 zcd_off) = struct.unpack("<IQHHIIQQQQ", read_at(f, z64_off, 56))
                result["zip64eocd"] = {"offset": z64_off, "sig": zsig, "recordSize": zlen, "madeBy": made_by,
                                       "needed": needed, "disk": zdisk, "cdDisk": zcd_disk,
                                       "entriesDisk": zn_disk, "entries": zn_total, "cdSize": zcd_size,
                                       "cdOffset": zcd_off}
                if z64_off + 56 != eocd_off - 20:
                    problems.append("zip64 end record is not directly before its locator")
                count, size, offset = zn_total, zcd_size, zcd_off
                cd_end = z64_off
        if offset + size != cd_end:
            problems.append("central directory does not end where the end records begin")

        entries = []
        pos = offset
        next_local = None
        for i in range(count):
            fixed = read_at(f, pos, 46)
            (csig, made_by, needed, flags, method, mtime, mdate, crc, csize, usize, nlen, elen, clen,
             disk_start, internal, external, loff) = struct.unpack("<IHHHHHHIIIHHHHHII", fixed)
            if csig != CD_SIG:
                problems.append("central record %d has a bad signature" % i)
                break
            name = read_at(f, pos + 46, nlen)
            extra = read_at(f, pos + 46 + nlen, elen)
            pos += 46 + nlen + elen + clen
            extras = parse_extras(extra)
            real_usize, real_csize, real_off = usize, csize, loff
            for e in extras:
                if e["id"] == 1:
                    vals = bytes.fromhex(e["data"])
                    k = 0
                    if usize == M32:
                        real_usize = struct.unpack_from("<Q", vals, k)[0]
                        k += 8
                    if csize == M32:
                        real_csize = struct.unpack_from("<Q", vals, k)[0]
                        k += 8
                    if loff == M32:
                        real_off = struct.unpack_from("<Q", vals, k)[0]
            cd = {"madeBy": made_by, "needed": needed, "flags": flags, "method": method, "time": mtime,
                  "date": mdate, "crc": crc, "csize": csize, "usize": usize, "commentLen": clen,
                  "diskStart": disk_start, "internal": internal, "external": external, "offset": loff,
                  "extras": extras}
            (lsig, lneeded, lflags, lmethod, ltime, ldate, lcrc, lcsize, lusize, lnlen,
             lelen) = struct.unpack("<IHHHHHIIIHH", read_at(f, real_off, 30))
            lname = read_at(f, real_off + 30, lnlen)
            lextra = read_at(f, real_off + 30 + lnlen, lelen)
            local = {"sig": lsig, "needed": lneeded, "flags": lflags, "method": lmethod, "time": ltime,
                     "date": ldate, "crc": lcrc, "csize": lcsize, "usize": lusize,
                     "extras": parse_extras(lextra)}
            if lsig != LOCAL_SIG:
                problems.append("entry %d: bad local signature" % i)
            if lname != name:
                problems.append("entry %d: local name differs" % i)
            if next_local is not None and real_off != next_local:
                problems.append("entry %d: local header not directly after the previous entry" % i)
            data_end = real_off + 30 + lnlen + lelen + real_csize
            wide = real_usize >= M32 or real_csize >= M32
            if wide:
                dsig, dcrc, dcsize, dusize = struct.unpack("<IIQQ", read_at(f, data_end, 24))
                next_local = data_end + 24
            else:
                dsig, dcrc, dcsize, dusize = struct.unpack("<IIII", read_at(f, data_end, 16))
                next_local = data_end + 16
            dd = {"sig": dsig, "crc": dcrc, "csize": dcsize, "usize": dusize}
            if dsig != DD_SIG:
                problems.append("entry %d: data descriptor without its signature" % i)
            if (dcrc, dcsize, dusize) != (crc, real_csize, real_usize):
                problems.append("entry %d: data descriptor differs from the central record" % i)
            entries.append({"nameHex": name.hex(), "name": name.decode("utf-8", "replace"), "cd": cd,
                            "local": local, "dd": dd, "offset": real_off, "csize": real_csize,
                            "usize": real_usize})
        if next_local is not None and next_local != offset:
            problems.append("central directory does not start right after the last entry")
        result["count"] = len(entries)

    with zipfile.ZipFile(path) as z:
        bad = z.testzip()
        if bad is not None:
            problems.append("zipfile.testzip: bad entry " + bad)
        infos = z.infolist()
        if len(infos) != len(entries):
            problems.append("zipfile sees %d entries, the bytes say %d" % (len(infos), len(entries)))
        for info, e in zip(infos, entries):
            seen = (info.flag_bits, info.compress_type, info.CRC, info.compress_size, info.file_size,
                    info.create_system, info.external_attr, info.header_offset)
            raw = (e["cd"]["flags"], e["cd"]["method"], e["cd"]["crc"], e["csize"], e["usize"],
                   e["cd"]["madeBy"] >> 8, e["cd"]["external"], e["offset"])
            if seen != raw:
                problems.append("zipfile's view of %r differs: %r vs %r" % (info.filename, seen, raw))
        if not brief:
            for info, e in zip(infos, entries):
                h = hashlib.sha256()
                with z.open(info) as r:
                    for block in iter(lambda: r.read(1 << 20), b""):
                        h.update(block)
                e["sha256"] = h.hexdigest()
                e["dateTime"] = list(info.date_time)
            manifest = [i for i in infos if i.filename == "manifest.json"]
            if manifest:
                result["manifest"] = z.read(manifest[-1]).decode("utf-8")

    result["entries"] = [entries[0], entries[-1]] if brief and entries else entries
    print(json.dumps(result))


if __name__ == "__main__":
    main()
