#!/usr/bin/env python3
"""Draws the product illustration of the sample product sheet and puts it into the document.

    scripts/make-sample-picture.py "resources/Samples/Product Sheet with Picture.rtf"

The picture (a height-adjustable desk with a monitor, and an arrow showing its height range) is
drawn pixel by pixel at twice its size and scaled down for smooth edges, stored as a PNG and
written as hexadecimal into the document's first {\\pict ...} group, which is replaced as a whole.
No libraries beyond the standard ones.
"""
import os
import struct
import sys
import zlib

WIDTH, HEIGHT = 840, 560
SCALE = 2  # drawn at twice the size, then averaged down
W, H = WIDTH * SCALE, HEIGHT * SCALE

# The printed size of the picture on the page, in twips (1/1440 inch).
GOAL_W, GOAL_H = 5760, 3840


class Canvas:
    def __init__(self, width, height, colour):
        self.w, self.h = width, height
        self.px = [list(colour) * width for _ in range(height)]

    def put(self, x, y, colour, alpha=1.0):
        if 0 <= x < self.w and 0 <= y < self.h:
            row = self.px[y]
            i = 3 * x
            for c in range(3):
                row[i + c] = round(row[i + c] * (1 - alpha) + colour[c] * alpha)

    def rect(self, x0, y0, x1, y1, colour, alpha=1.0):
        for y in range(max(0, int(y0)), min(self.h, int(y1))):
            for x in range(max(0, int(x0)), min(self.w, int(x1))):
                self.put(x, y, colour, alpha)

    def vgradient(self, x0, y0, x1, y1, top, bottom):
        span = max(1, int(y1) - int(y0))
        for y in range(int(y0), int(y1)):
            t = (y - int(y0)) / span
            colour = [round(top[c] + (bottom[c] - top[c]) * t) for c in range(3)]
            self.rect(x0, y, x1, y + 1, colour)

    def rounded(self, x0, y0, x1, y1, radius, colour, alpha=1.0):
        for y in range(max(0, int(y0)), min(self.h, int(y1))):
            for x in range(max(0, int(x0)), min(self.w, int(x1))):
                cx = min(max(x, x0 + radius), x1 - radius - 1)
                cy = min(max(y, y0 + radius), y1 - radius - 1)
                if (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius:
                    self.put(x, y, colour, alpha)

    def ellipse(self, cx, cy, rx, ry, colour, alpha=1.0):
        for y in range(int(cy - ry), int(cy + ry) + 1):
            for x in range(int(cx - rx), int(cx + rx) + 1):
                if ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0:
                    self.put(x, y, colour, alpha)

    def triangle(self, a, b, c, colour):
        xs, ys = [p[0] for p in (a, b, c)], [p[1] for p in (a, b, c)]

        def side(p, q, x, y):
            return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])

        for y in range(int(min(ys)), int(max(ys)) + 1):
            for x in range(int(min(xs)), int(max(xs)) + 1):
                s1, s2, s3 = side(a, b, x, y), side(b, c, x, y), side(c, a, x, y)
                if (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0):
                    self.put(x, y, colour)


def draw():
    s = SCALE
    cv = Canvas(W, H, (255, 255, 255))
    # a soft studio background and floor
    cv.vgradient(0, 0, W, 430 * s, (236, 241, 247), (250, 251, 253))
    cv.vgradient(0, 430 * s, W, H, (226, 230, 236), (244, 246, 249))
    cv.ellipse(380 * s, 470 * s, 300 * s, 22 * s, (170, 176, 186), 0.45)

    oak, oak_edge, steel, steel_light, dark = (
        (205, 160, 108), (160, 116, 70), (70, 74, 82), (150, 156, 166), (40, 42, 48))

    # feet, with levelling pads
    for fx in (150, 530):
        cv.rounded((fx - 90) * s, 448 * s, (fx + 90) * s, 466 * s, 8 * s, dark)
        cv.rect((fx - 80) * s, 466 * s, (fx - 64) * s, 474 * s, (20, 20, 20))
        cv.rect((fx + 64) * s, 466 * s, (fx + 80) * s, 474 * s, (20, 20, 20))
        # lower (outer) column and upper (inner) column of the telescopic leg
        cv.rect((fx - 26) * s, 300 * s, (fx + 26) * s, 450 * s, steel)
        cv.rect((fx - 26) * s, 300 * s, (fx - 18) * s, 450 * s, (95, 100, 110))
        cv.rect((fx - 20) * s, 200 * s, (fx + 20) * s, 302 * s, steel_light)
        cv.rect((fx - 20) * s, 200 * s, (fx - 13) * s, 302 * s, (185, 190, 198))
    # frame under the top
    cv.rect(120 * s, 186 * s, 560 * s, 204 * s, steel)
    # the oak top with its darker front edge
    cv.rect(80 * s, 160 * s, 640 * s, 182 * s, oak)
    for i in range(8):  # a hint of grain
        y = (163 + 2 * i) * s
        cv.rect((90 + 37 * i) * s, y, (250 + 41 * i) * s, y + s, (190, 146, 96))
    cv.rect(80 * s, 182 * s, 640 * s, 190 * s, oak_edge)
    # control panel with display and two buttons
    cv.rounded(520 * s, 190 * s, 610 * s, 214 * s, 5 * s, dark)
    cv.rect(530 * s, 196 * s, 566 * s, 208 * s, (40, 120, 200))
    cv.ellipse(580 * s, 202 * s, 5 * s, 5 * s, (200, 200, 205))
    cv.ellipse(597 * s, 202 * s, 5 * s, 5 * s, (200, 200, 205))

    # monitor on its stand, and a keyboard
    cv.rect(330 * s, 130 * s, 350 * s, 160 * s, dark)
    cv.rounded(290 * s, 152 * s, 390 * s, 162 * s, 4 * s, dark)
    cv.rounded(200 * s, 20 * s, 480 * s, 136 * s, 6 * s, dark)
    cv.vgradient(210 * s, 28 * s, 470 * s, 128 * s, (60, 130, 200), (25, 70, 140))
    for i, width in enumerate((180, 140, 200, 120)):  # lines of a document on the screen
        y = (46 + 18 * i) * s
        cv.rect(228 * s, y, (228 + width) * s, y + 6 * s, (210, 228, 245))
    cv.rounded(200 * s, 150 * s, 300 * s, 159 * s, 3 * s, (225, 228, 232))
    cv.rect(200 * s, 157 * s, 300 * s, 160 * s, (170, 175, 182))

    # the height range: a double arrow from the floor to the top of the desk
    blue = (31, 73, 125)
    ax = 720
    cv.rect((ax - 2) * s, 178 * s, (ax + 2) * s, 452 * s, blue)
    cv.triangle(((ax - 12) * s, 184 * s), ((ax + 12) * s, 184 * s), (ax * s, 164 * s), blue)
    cv.triangle(((ax - 12) * s, 446 * s), ((ax + 12) * s, 446 * s), (ax * s, 466 * s), blue)
    cv.rect((ax - 30) * s, 160 * s, (ax + 30) * s, 162 * s, blue)
    cv.rect((ax - 30) * s, 468 * s, (ax + 30) * s, 470 * s, blue)
    # dotted guides from the desk to the arrow
    for x in range(650, ax - 30, 8):
        cv.rect(x * s, 160 * s, (x + 4) * s, 162 * s, (120, 140, 170))
    return cv


def downscale(cv):
    rows = []
    for y in range(HEIGHT):
        out = bytearray()
        for x in range(WIDTH):
            for c in range(3):
                total = 0
                for dy in range(SCALE):
                    src = cv.px[y * SCALE + dy]
                    for dx in range(SCALE):
                        total += src[3 * (x * SCALE + dx) + c]
                out.append(total // (SCALE * SCALE))
        rows.append(bytes(out))
    return rows


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0))
            + chunk(b"pHYs", struct.pack(">IIB", 3780, 3780, 1))  # 96 dpi
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def pict_group(data):
    hexed = data.hex()
    lines = [hexed[i:i + 128] for i in range(0, len(hexed), 128)]
    return ("{\\pict\\pngblip\\picw%d\\pich%d\\picwgoal%d\\pichgoal%d\n" % (
        WIDTH, HEIGHT, GOAL_W, GOAL_H) + "\n".join(lines) + "\n}")


def replace_first_pict(text, group):
    start = text.find("{\\pict")
    if start < 0:
        raise SystemExit("no {\\pict group in the document to replace")
    depth, i = 0, start
    while i < len(text):
        ch = text[i]
        if ch == "\\":
            i += 2
            continue
        if ch == "{":
            depth += 1
        elif ch == "}":
            depth -= 1
            if depth == 0:
                return text[:start] + group + text[i + 1:]
        i += 1
    raise SystemExit("the {\\pict group is not closed")


def main(path):
    with open(path, encoding="ascii", newline="") as f:
        text = f.read()
    text = replace_first_pict(text, pict_group(png(downscale(draw()))))
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="ascii", newline="") as f:
        f.write(text)
    os.replace(tmp, path)


if __name__ == "__main__":
    main(sys.argv[1])
