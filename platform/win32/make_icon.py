#!/usr/bin/env python3
"""Writes olbrek.ico: the server's icon (a white ring on a blue disc) at 16, 32 and 48
pixels, 32-bit with alpha. Run it again after changing the drawing:
    python3 platform/win32/make_icon.py platform/win32/olbrek.ico"""
import math
import struct
import sys

SIZES = (16, 32, 48)
BLUE = (0x1F, 0x5F, 0xBF)
WHITE = (0xFF, 0xFF, 0xFF)


def pixel(x, y, size):
    """The colour and coverage of one pixel, from its centre's distance to the middle."""
    c = (size - 1) / 2.0
    r = math.hypot(x - c, y - c) / (size / 2.0)
    if r > 1.0:
        return (0, 0, 0, 0)
    alpha = 255 if r < 0.94 else int(255 * (1.0 - r) / 0.06)
    ring = 0.42 < r < 0.68
    red, green, blue = WHITE if ring else BLUE
    return (blue, green, red, alpha)  # BGRA, as the bitmap stores it


def image(size):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for y in range(size - 1, -1, -1):  # bottom row first
        rows.append(b"".join(struct.pack("<BBBB", *pixel(x, y, size)) for x in range(size)))
    mask_row = ((size + 31) // 32) * 4
    mask = bytes(mask_row * size)  # every pixel drawn: the alpha decides
    return header + b"".join(rows) + mask


def main():
    images = [image(s) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
