#!/usr/bin/env python3
"""Writes a Windows .ico from a pixel drawing in text (icon.txt), at 16, 32, 48 and 256 pixels
(Explorer's large views take the 256 one).

Usage: make_icon.py SOURCE.txt OUT.ico

Each size is a 32-bit BGRA bitmap with its 1-bit transparency mask, as the ICO format has
them; the output depends on nothing but the source, so builds are reproducible.
"""
import struct
import sys

SIZES = (16, 32, 48, 256)


def read_drawing(path):
    palette = {".": (0, 0, 0, 0)}
    rows = []
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            parts = line.split()
            if len(parts) == 2 and len(parts[0]) == 1 and parts[1].startswith("#"):
                rgb = parts[1][1:]
                palette[parts[0]] = (int(rgb[0:2], 16), int(rgb[2:4], 16), int(rgb[4:6], 16), 255)
            else:
                rows.append(line)
    size = len(rows)
    if size == 0 or any(len(r) != size for r in rows):
        sys.exit(f"{path}: the drawing must be square, one character a pixel")
    for r in rows:
        for ch in r:
            if ch not in palette:
                sys.exit(f"{path}: {ch!r} is not in the palette")
    return [[palette[ch] for ch in r] for r in rows]


def bitmap(pixels, size):
    """BITMAPINFOHEADER, bottom-up BGRA rows, then the AND mask (1 = transparent)."""
    scale = size // len(pixels)
    at = lambda x, y: pixels[y // scale][x // scale]
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    color = bytearray()
    mask = bytearray()
    mask_stride = ((size + 31) // 32) * 4
    for y in reversed(range(size)):
        row_mask = bytearray(mask_stride)
        for x in range(size):
            r, g, b, a = at(x, y)
            color += bytes((b, g, r, a))
            if a == 0:
                row_mask[x // 8] |= 0x80 >> (x % 8)
        mask += row_mask
    return header + bytes(color) + bytes(mask)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    pixels = read_drawing(sys.argv[1])
    for size in SIZES:
        if size % len(pixels):
            sys.exit(f"{size} is not a multiple of the drawing's {len(pixels)} pixels")
    images = [bitmap(pixels, size) for size in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        # A width or height of 256 is written as 0 in the directory entry.
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(sys.argv[2], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
