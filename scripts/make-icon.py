#!/usr/bin/env python3
"""Draws the program icon (a page with a folded corner, lines of text and a tiled picture).

    scripts/make-icon.py RESOURCES_FOLDER

writes, from one drawing on a 64-unit grid and without outside libraries:
  icon.png                             the window's icon (64 x 64)
  icons/vellumate.svg                  the scalable icon
  icons/hicolor/NxN/vellumate.png      the desktop's sizes, 16 to 256 pixels
Every run gives the same bytes, so the committed files can be checked against the script.
"""
import os
import struct
import sys
import zlib

SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
GRID = 64

# The drawing, in grid units.
LEFT, RIGHT, TOP, BOTTOM, FOLD = 12, 52, 6, 58, 12
EDGE = (60, 70, 90, 255)
FOLD_FILL = (200, 205, 215, 255)
PAPER = (255, 255, 255, 255)
TEXT = (120, 130, 150, 255)
TILE_DARK = (40, 110, 190, 255)
TILE_LIGHT = (70, 150, 220, 255)
TEXT_ROWS = [14 + 5 * i for i in range(4)]  # each line 2 units high
TEXT_LEFT, TEXT_RIGHT = LEFT + 5, RIGHT - 6
PICTURE = (LEFT + 5, 36, RIGHT - 5, 53)  # left, top, right, bottom
TILE = 6


def colour_at(u, v, edge_width):
    """Colour of the drawing at grid point (u, v); edges at least edge_width units wide."""
    if not (LEFT <= u < RIGHT and TOP <= v < BOTTOM):
        return None
    fold_left, fold_bottom = RIGHT - FOLD, TOP + FOLD
    if u >= fold_left and v < fold_bottom:
        # Above the diagonal the corner is folded away; the fold shows below it.
        if (u - fold_left) > (v - TOP):
            return None
        if (u - fold_left) > (v - TOP) - edge_width * 1.4:
            return EDGE
        return FOLD_FILL
    if u < LEFT + edge_width or u >= RIGHT - edge_width or v < TOP + edge_width or \
            v >= BOTTOM - edge_width:
        return EDGE
    if any(row <= v < row + 2 for row in TEXT_ROWS) and TEXT_LEFT <= u < TEXT_RIGHT:
        return TEXT
    left, top, right, bottom = PICTURE
    if left <= u < right and top <= v < bottom:
        band = (int((u - LEFT) // TILE) + int((v - top) // TILE)) % 2
        return TILE_DARK if band else TILE_LIGHT
    return PAPER


def render(size):
    """RGBA rows of the drawing at size x size pixels, each pixel averaged over 4 x 4 samples."""
    scale = GRID / size
    edge_width = max(1.0, scale)  # an edge stays at least one pixel wide at small sizes
    samples = 4
    offsets = [(i + 0.5) / samples for i in range(samples)]
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            r = g = b = a = 0
            for oy in offsets:
                for ox in offsets:
                    colour = colour_at((x + ox) * scale, (y + oy) * scale, edge_width)
                    if colour is not None:
                        r += colour[0]
                        g += colour[1]
                        b += colour[2]
                        a += 255
            count = samples * samples
            if a == 0:
                row += b"\0\0\0\0"
            else:
                covered = a // 255
                row += bytes((round(r / covered), round(g / covered), round(b / covered),
                              round(a / count)))
        rows.append(bytes(row))
    return rows


def png(size):
    raw = b"".join(b"\x00" + row for row in render(size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def svg():
    def rgb(colour):
        return "#%02x%02x%02x" % colour[:3]

    fold_left, fold_bottom = RIGHT - FOLD, TOP + FOLD
    half = 0.5  # strokes are centred on the outline, one unit wide
    parts = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">'
        % (GRID, GRID, GRID, GRID),
        '  <title>Vellumate</title>',
        # The page without its folded corner.
        '  <path d="M%g %g H%g L%g %g V%g H%g Z" fill="%s" stroke="%s" stroke-width="1"/>'
        % (LEFT + half, TOP + half, fold_left, RIGHT - half, fold_bottom, BOTTOM - half,
           LEFT + half, rgb(PAPER), rgb(EDGE)),
        '  <path d="M%g %g V%g H%g Z" fill="%s" stroke="%s" stroke-width="1" '
        'stroke-linejoin="round"/>'
        % (fold_left, TOP + half, fold_bottom, RIGHT - half, rgb(FOLD_FILL), rgb(EDGE)),
    ]
    for row in TEXT_ROWS:
        parts.append('  <rect x="%d" y="%d" width="%d" height="2" fill="%s"/>'
                     % (TEXT_LEFT, row, TEXT_RIGHT - TEXT_LEFT, rgb(TEXT)))
    left, top, right, bottom = PICTURE
    parts.append('  <rect x="%d" y="%d" width="%d" height="%d" fill="%s"/>'
                 % (left, top, right - left, bottom - top, rgb(TILE_LIGHT)))
    # The dark tiles of the checked picture, cut at the picture's edges.
    for ty in range(top, bottom, TILE):
        for tx in range(LEFT, right, TILE):
            if ((tx - LEFT) // TILE + (ty - top) // TILE) % 2 == 0:
                continue
            x0, x1 = max(tx, left), min(tx + TILE, right)
            y0, y1 = ty, min(ty + TILE, bottom)
            if x0 < x1 and y0 < y1:
                parts.append('  <rect x="%d" y="%d" width="%d" height="%d" fill="%s"/>'
                             % (x0, y0, x1 - x0, y1 - y0, rgb(TILE_DARK)))
    parts.append('</svg>')
    return ("\n".join(parts) + "\n").encode()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = path + ".part"
    with open(temporary, "wb") as out:
        out.write(data)
    os.replace(temporary, path)


def main(folder):
    drawings = {size: png(size) for size in SIZES}
    write(os.path.join(folder, "icon.png"), drawings[64])
    write(os.path.join(folder, "icons", "vellumate.svg"), svg())
    for size, data in drawings.items():
        write(os.path.join(folder, "icons", "hicolor", "%dx%d" % (size, size), "vellumate.png"),
              data)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make-icon.py RESOURCES_FOLDER")
    main(sys.argv[1])
