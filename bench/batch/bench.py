#!/usr/bin/env python3
"""vellumate-convert against the two-command pipeline a Linux user would write, run by hand.

    python3 bench/batch/bench.py --build build --docs 100
    python3 bench/batch/bench.py --build build --scale 10,100,1000   # per-document cost only
    python3 bench/batch/bench.py --build build --pages 1,10,50,200   # one long document each

In one run, on the same documents (the sample documents and RTF documents of 1 to 7 pages,
repeated up to --docs), it times:
  converter  vellumate-convert with its defaults
  pipeline   soffice --headless --convert-to pdf on all documents (one process), then
             gs -sDEVICE=tiff24nc -r300 on each PDF, one after the other
  export     soffice --convert-to pdf alone: the floor, the export has to happen anyway
and prints the wall time, the ratios, the peak memory of each (all processes of the command
together, sampled every 50 ms) and checks that the converter's TIFFs have the same page counts
and resolution as the pipeline's. Each soffice run gets a fresh profile, as the converter's
office processes do.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WORDS = ("archive record document page ledger minute clause tender invoice schedule "
         "register statement memorandum survey notice").split()


def rtf(pages, seed):
    paragraphs = []
    for page in range(pages):
        lines = []
        for line in range(28):
            words = [WORDS[(seed + page * 7 + line * 3 + i) % len(WORDS)] for i in range(12)]
            lines.append(" ".join(words).capitalize() + ".")
        paragraphs.append(f"{{\\b Page {page + 1}}}\\par " + "\\par ".join(lines))
    return ("{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Liberation Serif;}}\\f0\\fs22 "
            + "\\par\\page ".join(paragraphs) + "\\par}")


def make_documents(folder, count, build):
    os.makedirs(folder, exist_ok=True)
    samples = sorted(os.path.join(build, "bin", "Samples", n)
                     for n in os.listdir(os.path.join(build, "bin", "Samples")) if n.endswith(".rtf"))
    for i in range(count):
        target = os.path.join(folder, f"doc{i:04d}.rtf")
        if i < len(samples):
            shutil.copy(samples[i], target)
        else:
            with open(target, "w") as out:
                out.write(rtf(1 + i % 7, i))
    return sorted(os.path.join(folder, n) for n in os.listdir(folder))


def tree_rss_kib(root_pid):
    """Resident memory of the process and all its descendants."""
    children = {}
    rss = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(name))
            with open(f"/proc/{name}/status") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        rss[int(name)] = int(line.split()[1])
        except (OSError, IndexError, ValueError):
            continue
    total, todo = 0, [root_pid]
    while todo:
        pid = todo.pop()
        total += rss.get(pid, 0)
        todo.extend(children.get(pid, []))
    return total


def timed(commands, env=None):
    """Runs the commands one after the other: wall seconds, peak memory (MiB) of each command's
    process tree, and the CPU seconds of all their processes (on a busy machine the CPU time
    compares more fairly than the wall time)."""
    peak = 0
    cpu = 0.0
    start = time.monotonic()
    for command in commands:
        process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        done = threading.Event()

        def sample():
            nonlocal peak
            while not done.is_set():
                peak = max(peak, tree_rss_kib(process.pid))
                done.wait(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = code = os.waitstatus_to_exitcode(status)
        cpu += usage.ru_utime + usage.ru_stime
        done.set()
        sampler.join()
        if code != 0:
            print(f"  warning: {command[0]} ended with {code}", file=sys.stderr)
    return time.monotonic() - start, peak / 1024, cpu


def tiff_facts(path):
    """(pages, x resolution of the first page) read from the TIFF's directories."""
    with open(path, "rb") as f:
        data = f.read()
    order = "<" if data[:2] == b"II" else ">"
    offset = struct.unpack(order + "I", data[4:8])[0]
    pages, xres = 0, None
    while offset:
        pages += 1
        count = struct.unpack(order + "H", data[offset:offset + 2])[0]
        for i in range(count):
            entry = data[offset + 2 + 12 * i: offset + 14 + 12 * i]
            tag, kind, _, value = struct.unpack(order + "HHII", entry)
            if tag == 282 and xres is None:
                num, den = struct.unpack(order + "II", data[value:value + 8])
                xres = num / den
        offset = struct.unpack(order + "I", data[offset + 2 + 12 * count: offset + 6 + 12 * count])[0]
    return pages, xres


def soffice_export(documents, outdir, profile):
    return ["soffice", f"-env:UserInstallation=file://{profile}", "--headless", "--convert-to", "pdf",
            "--outdir", outdir] + documents


def converter_command(build, folder, outdir, extra=()):
    return [os.path.join(build, "bin", "vellumate-convert"), "-q", "-o", outdir, *extra, folder]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--docs", type=int, default=100)
    parser.add_argument("--scale", help="only the converter, at these document counts (e.g. 10,100,1000)")
    parser.add_argument("--pages", help="one document of each of these page counts (e.g. 1,10,50,200): "
                        "the converter against the export alone, per page")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="vellumate-bench-")
    try:
        if args.scale:
            print(f"{'documents':>9} {'seconds':>9} {'per document':>13} {'peak MiB':>9} {'per document':>15}")
            for count in (int(n) for n in args.scale.split(",")):
                folder = os.path.join(work, f"in{count}")
                make_documents(folder, count, build)
                out = os.path.join(work, f"out{count}")
                seconds, peak, cpu = timed([converter_command(build, folder, out)])
                print(f"{count:9d} {seconds:9.1f} {seconds / count:12.3f}s {peak:9.0f} "
                      f"{cpu / count:11.3f}s CPU")
                shutil.rmtree(out)
            return
        if args.pages:
            print(f"{'pages':>6} {'converter s':>12} {'export s':>9} {'ratio':>6} {'CPU ms/page':>12} "
                  f"{'peak MiB':>9}")
            for count in (int(n) for n in args.pages.split(",")):
                folder = os.path.join(work, f"pages{count}")
                os.makedirs(folder)
                document = os.path.join(folder, f"long{count}.rtf")
                with open(document, "w") as out:
                    out.write(rtf(count, count))
                out = os.path.join(work, f"pages-out{count}")
                seconds, peak, cpu = timed([converter_command(build, folder, out)])
                alone = os.path.join(work, f"pages-pdf{count}")
                t_export, _, c_export = timed([soffice_export([document], alone,
                                                              os.path.join(work, f"profile-p{count}"))])
                print(f"{count:6d} {seconds:12.1f} {t_export:9.1f} {seconds / t_export:6.2f} "
                      f"{1000 * max(0.0, cpu - c_export) / count:12.1f} {peak:9.0f}")
            return
        folder = os.path.join(work, "in")
        documents = make_documents(folder, args.docs, build)
        print(f"{len(documents)} documents, {os.cpu_count()} processors")

        out = os.path.join(work, "converter")
        t_conv, m_conv, c_conv = timed([converter_command(build, folder, out)])

        pdfs = os.path.join(work, "pipeline-pdf")
        tiffs = os.path.join(work, "pipeline")
        os.makedirs(tiffs)
        gs = [["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=tiff24nc", "-r300",
               "-sCompression=lzw", f"-sOutputFile={os.path.join(tiffs, os.path.basename(d)[:-4] + '.tiff')}",
               os.path.join(pdfs, os.path.basename(d)[:-4] + ".pdf")] for d in documents]
        start = time.monotonic()
        t_export1, m_export1, c_export1 = timed([soffice_export(documents, pdfs, os.path.join(work, "profile1"))])
        t_gs, m_gs, c_gs = timed(gs)
        t_pipe = time.monotonic() - start

        alone = os.path.join(work, "export")
        t_export, m_export, c_export = timed([soffice_export(documents, alone, os.path.join(work, "profile2"))])

        mismatches = 0
        pages = 0
        for d in documents:
            name = os.path.basename(d)[:-4] + ".tiff"
            ours = tiff_facts(os.path.join(out, name)) if os.path.exists(os.path.join(out, name)) else (0, None)
            theirs = tiff_facts(os.path.join(tiffs, name)) if os.path.exists(os.path.join(tiffs, name)) else (0, None)
            pages += ours[0]
            if ours != theirs:
                mismatches += 1
                print(f"  differs: {name}: converter {ours}, pipeline {theirs}")

        print(f"{'':24}{'seconds':>9}{'CPU s':>9}{'peak MiB':>10}")
        print(f"{'vellumate-convert':24}{t_conv:9.1f}{c_conv:9.1f}{m_conv:10.0f}")
        print(f"{'soffice + gs pipeline':24}{t_pipe:9.1f}{c_export1 + c_gs:9.1f}{max(m_export1, m_gs):10.0f}"
              f"   (export {t_export1:.1f} s, gs {t_gs:.1f} s)")
        print(f"{'soffice export alone':24}{t_export:9.1f}{c_export:9.1f}{m_export:10.0f}")
        print(f"wall: converter {t_pipe / t_conv:.2f}x faster than the pipeline, {t_conv / t_export:.2f}x "
              f"the export alone")
        print(f"CPU:  converter {(c_export1 + c_gs) / c_conv:.2f}x less than the pipeline, "
              f"{c_conv / c_export:.2f}x the export alone")
        print(f"{pages} pages; page count and resolution differ from the pipeline's in {mismatches} documents")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
