#!/usr/bin/env python3
"""Draws the program icon (a page with a folded corner and a film strip) as a PNG, no libraries."""
import struct
import sys
import zlib

SIZE = 64


def pixel(x, y):
    # transparent background
    left, right, top, bottom, fold = 12, 52, 6, 58, 12
    if not (left <= x < right and top <= y < bottom):
        return (0, 0, 0, 0)
    # folded corner
    if x >= right - fold and y < top + fold:
        if (x - (right - fold)) > (y - top):
            return (0, 0, 0, 0)
        return (200, 205, 215, 255)
    edge = x in (left, right - 1) or y in (top, bottom - 1)
    if edge:
        return (60, 70, 90, 255)
    # text lines on the upper half
    if 14 <= y < 32 and (y - 14) % 5 < 2 and left + 5 <= x < right - 6:
        return (120, 130, 150, 255)
    # a tiled "image" block on the lower half
    if 36 <= y < 53 and left + 5 <= x < right - 5:
        band = ((x - left) // 6 + (y - 36) // 6) % 2
        return (40, 110, 190, 255) if band else (70, 150, 220, 255)
    return (255, 255, 255, 255)


def main(path):
    rows = b"".join(
        b"\x00" + b"".join(struct.pack("BBBB", *pixel(x, y)) for x in range(SIZE))
        for y in range(SIZE))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as out:
        out.write(png)


if __name__ == "__main__":
    main(sys.argv[1])
