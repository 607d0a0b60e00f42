#!/usr/bin/env python3
"""Draws the two pointer files the window loads from its own folder, no libraries.

    scripts/make-cursors.py resources

writes resources/HAND-M.CUR (the hand shown over push buttons, a Windows cursor file with its hot
spot on the fingertip) and resources/drag.ico (the pointer shown while an entry of the list is
dragged to a new place, a Windows icon file). Both hold one 32x32 image as a 32-bit BGRA bitmap
with its AND mask, the form every cursor and icon reader understands.
"""
import os
import struct
import sys

SIZE = 32

# '.' transparent, 'X' black outline, 'o' white fill, '#' grey shade.
HAND = [
    "     XX                         ",
    "    XooX                        ",
    "    XooX                        ",
    "    XooX                        ",
    "    XooX                        ",
    "    XooXXX                      ",
    "    XooXooXXX                   ",
    "    XooXooXooXX                 ",
    "    XooXooXooXoX                ",
    " XX XooXooXooXooX               ",
    "XooXXooooooooXooX               ",
    "XoooXooooooooooooX              ",
    " XooXoooooooooooo#X             ",
    "  XoXoooooooooooo#X             ",
    "  XooooooooooooooX              ",
    "   Xooooooooooooo#X             ",
    "   Xoooooooooooo#X              ",
    "    Xooooooooooo#X              ",
    "    Xoooooooooo##X              ",
    "     Xoooooooooo#X              ",
    "     Xoooooooo##X               ",
    "     XXXXXXXXXXXX               ",
]
HAND_HOTSPOT = (5, 0)  # the tip of the index finger

# A list row being carried up or down: a double-headed arrow through a small row.
DRAG = [
    "               X                ",
    "              XoX               ",
    "             XoooX              ",
    "            XoooooX             ",
    "           XoooooooX            ",
    "          XXXXoooXXXX           ",
    "             XoooX              ",
    "             XoooX              ",
    "             XoooX              ",
    "   XXXXXXXXXXXoooXXXXXXXXXXX    ",
    "   Xooooooooooooooooooooooo#X   ",
    "   Xo###ooo#######ooooooooo#X   ",
    "   Xooooooooooooooooooooooo#X   ",
    "   XXXXXXXXXXXoooXXXXXXXXXXXX   ",
    "             XoooX              ",
    "             XoooX              ",
    "             XoooX              ",
    "          XXXXoooXXXX           ",
    "           XoooooooX            ",
    "            XoooooX             ",
    "             XoooX              ",
    "              XoX               ",
    "               X                ",
]

COLOURS = {
    "X": (0, 0, 0, 255),
    "o": (255, 255, 255, 255),
    "#": (160, 160, 160, 255),
}


def pixels(art, offset):
    """Places the drawing at (offset) on a transparent SIZE x SIZE canvas, rows top to bottom."""
    ox, oy = offset
    canvas = [[(0, 0, 0, 0)] * SIZE for _ in range(SIZE)]
    for y, line in enumerate(art):
        for x, ch in enumerate(line):
            if ch in COLOURS and 0 <= x + ox < SIZE and 0 <= y + oy < SIZE:
                canvas[y + oy][x + ox] = COLOURS[ch]
    return canvas


def dib(canvas):
    """BITMAPINFOHEADER + 32-bit colour rows + 1-bit AND mask, both stored bottom row first."""
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = b"".join(
        struct.pack("BBBB", b, g, r, a) for row in reversed(canvas) for (r, g, b, a) in row)
    mask_rows = []
    stride = ((SIZE + 31) // 32) * 4
    for row in reversed(canvas):
        bits = bytearray(stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:  # 1 = screen shows through
                bits[x // 8] |= 0x80 >> (x % 8)
        mask_rows.append(bytes(bits))
    return header + colour + b"".join(mask_rows)


def container(kind, image, hotspot):
    """ICONDIR (kind 1 = icon, 2 = cursor) with one entry; a cursor's entry carries its hot spot."""
    planes_or_x, bits_or_y = (1, 32) if kind == 1 else hotspot
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, planes_or_x, bits_or_y, len(image), 6 + 16)
    return struct.pack("<HHH", 0, kind, 1) + entry + image


def write(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as out:
        out.write(data)
    os.replace(tmp, path)


def main(folder):
    write(os.path.join(folder, "HAND-M.CUR"),
          container(2, dib(pixels(HAND, (0, 0))), HAND_HOTSPOT))
    write(os.path.join(folder, "drag.ico"), container(1, dib(pixels(DRAG, (0, 4))), None))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "resources")
