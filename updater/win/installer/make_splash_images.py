#!/usr/bin/env python3
"""Draws the setup program's splash bitmap and window icon.

make_splash_images.py OUT.bmp OUT.ico

The bitmap is 8-bit with a palette (a fraction of a true-colour one's
size): a blue field with a lighter band; the icon is 32 by 32, 32-bit.
"""
import struct
import sys

WIDTH, HEIGHT = 400, 300
FIELD = (0x2b, 0x57, 0x9a)   # RGB
BAND = (0xe8, 0xf0, 0xfe)


def bitmap():
    palette = [FIELD, BAND] + [(0, 0, 0)] * 254
    stride = (WIDTH + 3) & ~3
    rows = []
    for y in range(HEIGHT):  # bottom-up
        row = bytearray(stride)
        for x in range(WIDTH):
            row[x] = 1 if 120 <= y < 180 and 40 <= x < WIDTH - 40 else 0
        rows.append(bytes(row))
    pixels = b"".join(rows)
    colours = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette)
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 8, 0, len(pixels),
                       3780, 3780, 256, 0)
    offset = 14 + len(info) + len(colours)
    header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    return header + info + colours + pixels


def icon():
    size = 32
    pixels = b"".join(
        struct.pack("<BBBB", *(BAND if 10 <= y < 22 else FIELD)[::-1], 255)
        for y in range(size) for _ in range(size))
    mask = b"\0" * (size * size // 8)
    info = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0,
                       len(pixels) + len(mask), 0, 0, 0, 0)
    image = info + pixels + mask
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), 22)
    return header + entry + image


def main():
    with open(sys.argv[1], "wb") as f:
        f.write(bitmap())
    with open(sys.argv[2], "wb") as f:
        f.write(icon())
    return 0


if __name__ == "__main__":
    sys.exit(main())
