#!/usr/bin/env python3
"""Times nconvert against Ghostscript, pdftoppm + tiffcp and MuPDF's own renderer on 1-, 10-
and 50-page PDFs, in two groups: the default output (grey or RGB pages, LZW) and black-and-white
G4.

The PDFs are made from generated RTF documents by LibreOffice, as the program's own first stage
does. Every tool gets the same PDF in the same run; each measurement is the median of RUNS runs
(default 3). Peak memory is the largest resident set of the tool's processes (/usr/bin/time -v).

    python3 bench/nconvert/bench.py [--build build] [--runs 3] [--pages 1,10,50] [--keep DIR]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

PARAGRAPH = (
    "The quarterly report lists every shipment that left the warehouse between the first of "
    "the month and its last working day, grouped by customer and by route. Figures are in "
    "units and in euros; returns are shown as negative amounts and explained in the notes "
    "that follow the table. "
)


def make_rtf(pages):
    """An A4 business document: text, a bordered table with 0.5 pt rules, and a coloured heading
    on every fifth page (those pages are colour, the rest greyscale)."""
    out = [
        r"{\rtf1\ansi\deff0\paperw11906\paperh16838\margl1134\margr1134\margt1134\margb1134",
        r"{\fonttbl{\f0\froman Times New Roman;}{\f1\fswiss Arial;}}",
        r"{\colortbl;\red0\green0\blue0;\red31\green73\blue125;\red192\green0\blue0;}",
    ]
    border = r"\clbrdrt\brdrs\brdrw10\clbrdrl\brdrs\brdrw10\clbrdrb\brdrs\brdrw10\clbrdrr\brdrs\brdrw10"
    for page in range(pages):
        colour = r"\cf2" if page % 5 == 0 else r"\cf1"
        out.append(r"\pard\sb240\sa120{\f1\fs32\b%s Section %d: shipments and returns\par}" % (colour, page + 1))
        for _ in range(3):
            out.append(r"\pard\sa120\qj\f0\fs22 %s%s\par" % (PARAGRAPH, PARAGRAPH))
        for row in range(12):
            out.append(r"\trowd\trgaph108" + "".join(border + r"\cellx%d" % (2400 * (c + 1)) for c in range(4)))
            cells = ["Customer %d" % (row + 1), "Route %c" % (65 + row % 6), "%d units" % (row * 37 + page), "%d.00 EUR" % (row * 411 + page * 3)]
            out.append(r"\pard\intbl\f0\fs20 " + r"\cell ".join(cells) + r"\cell\row")
        out.append(r"\pard\sa120\f0\fs22 %s\par" % PARAGRAPH)
        if page + 1 < pages:
            out.append(r"\page")
    out.append("}")
    return "\n".join(out)


def make_pdf(work, pages):
    rtf = os.path.join(work, "doc%d.rtf" % pages)
    with open(rtf, "w") as f:
        f.write(make_rtf(pages))
    profile = os.path.join(work, "lo-profile")
    subprocess.run(
        ["soffice", "--headless", "--norestore", "-env:UserInstallation=file://" + profile,
         "--convert-to", "pdf", "--outdir", work, rtf],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pdf = rtf[:-4] + ".pdf"
    count = subprocess.run(["pdfinfo", pdf], check=True, capture_output=True, text=True).stdout
    got = int([l.split()[-1] for l in count.splitlines() if l.startswith("Pages:")][0])
    return pdf, got


def make_photo_pdf(work, pages):
    """A PDF of A4 pages each filled by a continuous-tone RGB picture (smooth colour fields and
    grain, 1240 x 1754 samples drawn at 150 dpi), standing in for scanned photographs."""
    import math
    import random
    import zlib
    rng = random.Random(1)
    width, height = 1240, 1754
    objects = ["<< /Type /Catalog /Pages 2 0 R >>", None]
    a, b, c = 0.011, 0.007, 0.004
    rows = bytearray()
    for y in range(height):
        row = bytearray(width * 3)
        for x in range(width):
            grain = rng.randint(-6, 6)
            values = (128 + 100 * math.sin(a * x + b * y) + grain,
                      128 + 100 * math.sin(b * x - c * y) + grain,
                      128 + 100 * math.cos(c * x + a * y) + grain)
            row[3 * x:3 * x + 3] = bytes(max(0, min(255, int(v))) for v in values)
        rows += row
    data = zlib.compress(bytes(rows), 6)
    # One picture shared by every page: each page is still rendered and compressed on its own.
    objects.append(("<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                    "/BitsPerComponent 8 /Filter /FlateDecode /Length %d >>\nstream\n" % (width, height, len(data))).encode()
                   + data + b"\nendstream")
    image = len(objects)
    content = b"q 595.28 0 0 841.89 0 0 cm /Im0 Do Q"
    objects.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
    kids = []
    for page in range(pages):
        kids.append(len(objects) + 1)
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Resources << /XObject << /Im0 %d 0 R >> >> /Contents %d 0 R >>"
                       % (image, image + 1))
    objects[1] = "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join("%d 0 R" % k for k in kids), pages)
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objects):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % (i + 1) + (body.encode() if isinstance(body, str) else body) + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    pdf = os.path.join(work, "photo%d.pdf" % pages)
    with open(pdf, "wb") as f:
        f.write(out)
    return pdf, pages


def timed(command, workdir):
    """Runs a shell command under /usr/bin/time -v; returns (wall seconds, peak KiB, CPU seconds)."""
    stats = os.path.join(workdir, "time.txt")
    subprocess.run(["/usr/bin/time", "-v", "-o", stats, "bash", "-c", command],
                   check=True, cwd=workdir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seconds = rss = cpu = 0.0
    for line in open(stats):
        line = line.strip()
        if line.startswith("User time (seconds)") or line.startswith("System time (seconds)"):
            cpu += float(line.split()[-1])
        if line.startswith("Elapsed (wall clock) time"):
            parts = line.split()[-1].split(":")
            seconds = sum(float(p) * 60 ** i for i, p in enumerate(reversed(parts)))
        elif line.startswith("Maximum resident set size"):
            rss = float(line.split()[-1])
    return seconds, rss, cpu


def q(path):
    return "'" + path.replace("'", "'\\''") + "'"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--pages", default="1,10,50")
    parser.add_argument("--photo", type=int, default=0,
                        help="also time a PDF of this many photograph pages (made here, no LibreOffice)")
    parser.add_argument("--keep", help="keep PDFs and results in this folder")
    args = parser.parse_args()
    nconvert = os.path.join(os.path.abspath(args.build), "bin", "nconvert")
    for tool in (nconvert, "gs", "pdftoppm", "tiffcp", "mutool", "soffice", "/usr/bin/time"):
        if not shutil.which(tool):
            sys.exit("bench: %s not found" % tool)

    work = args.keep or tempfile.mkdtemp(prefix="nconvert-bench-")
    os.makedirs(work, exist_ok=True)
    print("nconvert: %s\nwork folder: %s\ncores: %d, runs per figure: %d (median)\n"
          % (nconvert, work, os.cpu_count(), args.runs))

    ours = q(nconvert) + " -xall -dpi 300"
    tail = " -multi -out tiff -o %s %s"
    # (group, name, command); the first tool of a group is the one the others are compared with.
    tools = [
        ("default", "nconvert", lambda pdf, out: "rm -f %s && %s%s" % (q(out), ours, tail % (q(out), q(pdf)))),
        ("default", "gs tiff24nc", lambda pdf, out: "gs -q -dNOPAUSE -dBATCH -sDEVICE=tiff24nc -sCompression=lzw -r300 -sOutputFile=%s %s"
         % (q(out), q(pdf))),
        ("default", "pdftoppm+tiffcp", lambda pdf, out: "rm -rf pp && mkdir pp && pdftoppm -r 300 -tiff -tiffcompression lzw %s pp/p && tiffcp pp/p-*.tif %s"
         % (q(pdf), q(out))),
        # MuPDF's renderer alone: every page drawn at 300 dpi, nothing written.
        ("default", "mutool draw", lambda pdf, out: "rm -f %s && mutool draw -r 300 %s" % (q(out), q(pdf))),
        ("bw", "nconvert bw g4", lambda pdf, out: "rm -f %s && %s -mode bw -compress g4%s" % (q(out), ours, tail % (q(out), q(pdf)))),
        ("bw", "gs tiffg4", lambda pdf, out: "gs -q -dNOPAUSE -dBATCH -sDEVICE=tiffg4 -r300 -sOutputFile=%s %s"
         % (q(out), q(pdf))),
    ]
    rows = []
    documents = [lambda pages=int(p): make_pdf(work, pages) for p in args.pages.split(",") if p]
    if args.photo:
        documents.append(lambda: make_photo_pdf(work, args.photo))
    for make in documents:
        pdf, got = make()
        pages = os.path.basename(pdf)[:-4]
        results = []
        for group, name, command in tools:
            out = os.path.join(work, "%s-%s.tif" % (pages, name.replace(" ", "-")))
            runs = [timed(command(pdf, out), work) for _ in range(args.runs)]
            size = os.path.getsize(out) if os.path.exists(out) else 0
            results.append((group, name, statistics.median(r[0] for r in runs), max(r[1] for r in runs),
                            size, statistics.median(r[2] for r in runs), min(r[0] for r in runs)))
        rows.append((pages, got, results))

    print("%-9s %-6s %-16s %9s %9s %9s %12s %10s %9s %9s" % ("document", "pages", "tool", "best s", "seconds", "CPU s", "bytes", "peak MiB", "time vs", "size vs"))
    for pages, got, results in rows:
        first = {}
        for group, name, seconds, rss, size, cpu, best in results:
            base = first.setdefault(group, (seconds, size))
            print("%-9s %-6d %-16s %9.3f %9.3f %9.2f %12d %10.1f %8.2fx %8s" % (
                pages, got, name, best, seconds, cpu, size, rss / 1024, seconds / base[0] if base[0] else 0,
                "%.2fx" % (size / base[1]) if size and base[1] else "-"))
        print()
    if not args.keep:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
