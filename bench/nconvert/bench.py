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
    for pages in [int(p) for p in args.pages.split(",")]:
        pdf, got = make_pdf(work, pages)
        results = []
        for group, name, command in tools:
            out = os.path.join(work, "doc%d-%s.tif" % (pages, name.replace(" ", "-")))
            runs = [timed(command(pdf, out), work) for _ in range(args.runs)]
            size = os.path.getsize(out) if os.path.exists(out) else 0
            results.append((group, name, statistics.median(r[0] for r in runs), max(r[1] for r in runs),
                            size, statistics.median(r[2] for r in runs)))
        rows.append((pages, got, results))

    print("%-6s %-16s %9s %9s %12s %10s %9s %9s" % ("pages", "tool", "seconds", "CPU s", "bytes", "peak MiB", "time vs", "size vs"))
    for pages, got, results in rows:
        first = {}
        for group, name, seconds, rss, size, cpu in results:
            base = first.setdefault(group, (seconds, size))
            print("%-6d %-16s %9.3f %9.2f %12d %10.1f %8.2fx %8s" % (
                got, name, seconds, cpu, size, rss / 1024, seconds / base[0] if base[0] else 0,
                "%.2fx" % (size / base[1]) if size and base[1] else "-"))
        print()
    if not args.keep:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
