#!/usr/bin/env python3
"""A long watch, run by hand: feeds DOCS small documents (1 to 3 pages) into a watched inbox at a
steady RATE a second and samples the watch while it works: its own memory (resident and peak),
its open file descriptors, the memory of it and every process it started, and how many processes
that is. Prints the figures at the start (once the office is warm), at the end and their peaks,
then stops the watch with SIGTERM and checks that every document was converted exactly once and
nothing was left behind.

    python3 bench/watch/soak.py --build build --docs 1000 --rate 4
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time


def rtf(pages, n):
    body = "\\page ".join(
        f"Document {n} page {p}\\par Some text on this page, long enough to wrap once or twice "
        "across the line so that the office has a little layout to do.\\par "
        for p in range(1, pages + 1))
    return "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Liberation Serif;}}\\f0\\fs24 " + body + "}"


def children(pid):
    """Every process below pid."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
            parents.setdefault(int(fields[1]), []).append(int(entry))
        except (OSError, IndexError, ValueError):
            continue
    found, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def status_kb(pid, field):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def sample(pid):
    tree = children(pid)
    try:
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        fds = 0
    return {
        "rss_mb": status_kb(pid, "VmRSS") / 1024,
        "hwm_mb": status_kb(pid, "VmHWM") / 1024,
        "fds": fds,
        "tree_rss_mb": (status_kb(pid, "VmRSS") + sum(status_kb(c, "VmRSS") for c in tree)) / 1024,
        "processes": 1 + len(tree),
    }


def reported(path):
    try:
        with open(path) as report:
            return [json.loads(line) for line in report if line.strip()]
    except OSError:
        return []


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--docs", type=int, default=1000)
    parser.add_argument("--rate", type=float, default=4.0, help="documents a second")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    args = parser.parse_args()

    program = os.path.abspath(os.path.join(args.build, "bin", "vellumate-convert"))
    work = tempfile.mkdtemp(prefix="vellumate-soak-")
    inbox, outbox, done = (os.path.join(work, name) for name in ("in", "out", "done"))
    os.makedirs(inbox)
    temp = os.path.join(work, "tmp")
    os.makedirs(temp)
    report = os.path.join(work, "report.jsonl")
    env = dict(os.environ, TMPDIR=temp)
    watch = subprocess.Popen(
        [program, "--watch", inbox, "-o", outbox, "--done-dir", done, "--report", report, "-j",
         str(args.jobs), "--settle", "0.5", "--quiet"], env=env)

    samples = []  # (documents reported, seconds, figures)
    stop_sampling = threading.Event()
    started = time.monotonic()

    def sampler():
        while not stop_sampling.is_set():
            samples.append((len(reported(report)), time.monotonic() - started, sample(watch.pid)))
            stop_sampling.wait(2)

    thread = threading.Thread(target=sampler, daemon=True)
    thread.start()

    # Documents written beside the inbox and moved in, one every 1/RATE seconds.
    staging = os.path.join(work, "staging")
    os.makedirs(staging)
    for n in range(1, args.docs + 1):
        due = started + (n - 1) / args.rate
        time.sleep(max(0.0, due - time.monotonic()))
        name = f"doc{n:05d}.rtf"
        with open(os.path.join(staging, name), "w") as out:
            out.write(rtf(1 + n % 3, n))
        os.rename(os.path.join(staging, name), os.path.join(inbox, name))
    fed = time.monotonic() - started
    deadline = time.monotonic() + 600
    while len(reported(report)) < args.docs and time.monotonic() < deadline:
        if watch.poll() is not None:
            break
        time.sleep(1)
    finished = time.monotonic() - started
    stop_sampling.set()
    thread.join()
    end = sample(watch.pid)

    stopping = time.monotonic()
    watch.send_signal(signal.SIGTERM)
    code = watch.wait(60)
    stop_seconds = time.monotonic() - stopping

    lines = reported(report)
    inputs = [line["input"] for line in lines]
    ok = sum(1 for line in lines if line["status"] == "ok")
    pages = sum(line["pages"] for line in lines)
    # "At the start": the first sample after the office processes are warm and a few dozen
    # documents are through.
    warm = next((s for s in samples if s[0] >= min(50, args.docs // 10)), samples[-1])
    peak = {key: max(s[2][key] for s in samples) for key in end}

    print(f"fed {args.docs} documents in {fed:.0f} s ({args.rate:g}/s), all reported after "
          f"{finished:.0f} s; {ok} ok, {len(lines) - ok} failed, {pages} pages; "
          f"reported twice: {len(inputs) - len(set(inputs))}")
    print(f"{'':24}{'start':>10}{'end':>10}{'peak':>10}")
    print(f"{'documents done':24}{warm[0]:>10}{len(lines):>10}")
    for key, label in (("rss_mb", "watcher RSS MB"), ("hwm_mb", "watcher peak RSS MB"),
                       ("fds", "watcher open fds"), ("tree_rss_mb", "with office MB"),
                       ("processes", "processes")):
        print(f"{label:24}{warm[2][key]:>10.0f}{end[key]:>10.0f}{peak[key]:>10.0f}")
    print(f"SIGTERM: exit {code} after {stop_seconds:.1f} s; temporary folder left: "
          f"{os.listdir(temp)}; inbox left: {len(os.listdir(inbox))}; outputs: "
          f"{len([n for n in os.listdir(outbox) if n.endswith('.tiff')])}")
    print(f"(work folder {work}; remove it when done)")
    return 0 if ok == args.docs and len(inputs) == len(set(inputs)) else 1


if __name__ == "__main__":
    sys.exit(main())
