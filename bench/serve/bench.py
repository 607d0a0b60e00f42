#!/usr/bin/env python3
"""The conversion service against the batch converter, run by hand.

    python3 bench/serve/bench.py --build build --docs 100 [--clients 8] [--jobs 2]
        [--soak 600 | --soak-requests 10000]

Makes DOCS one-page RTF documents, converts them once with a batch (vellumate-convert -j JOBS)
and once through vellumate-convert --serve with CLIENTS clients posting at once on loopback, and
prints both throughputs, their ratio and the service's p50/p99 latency. With --soak SECONDS the
clients then keep posting for that long; the service's memory (its own and with its offices),
open files and processes are printed after the warm-up and at the end, with the request count.
With --soak-requests N they post N requests instead, and the service is sampled every N/10.
"""
import argparse
import http.client
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def rtf(n):
    return ("{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Liberation Serif;}}\\f0\\fs24 "
            f"Document {n}\\par Some text on this one page, long enough to wrap once or twice "
            "across the line so that the office has a little layout to do.\\par }")


def children(pid):
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", "rb") as stat:
                    fields = stat.read().rsplit(b")", 1)[1].split()
                parents.setdefault(int(fields[1]), []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    found, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def sample(pid):
    kids = children(pid)
    return {"rss_mb": rss_kb(pid) / 1024,
            "rss_with_offices_mb": sum(rss_kb(p) for p in [pid] + kids) / 1024,
            "open_files": len(os.listdir(f"/proc/{pid}/fd")),
            "processes": 1 + len(kids)}


def post(port, body):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    start = time.monotonic()
    connection.request("POST", "/convert?name=d.rtf", body, {"Content-Type": "application/rtf"})
    answer = connection.getresponse()
    answer.read()
    connection.close()
    return answer.status, time.monotonic() - start


def run_clients(port, bodies, clients, until=None, count=None, every=None, on_every=None):
    """Posts the bodies (round and round until `until` or for `count` requests, when given) from
    `clients` threads; calls on_every(done) after each `every` answers."""
    lock = threading.Lock()
    latencies, statuses = [], {}
    next_index = [0]
    limit = count if count is not None else (len(bodies) if until is None else None)

    def client():
        while True:
            with lock:
                i = next_index[0]
                next_index[0] += 1
            if limit is not None and i >= limit:
                return
            if until is not None and time.monotonic() > until:
                return
            status, seconds = post(port, bodies[i % len(bodies)])
            with lock:
                statuses[status] = statuses.get(status, 0) + 1
                if status == 200:
                    latencies.append(seconds)
                done = sum(statuses.values())
            if every and done % every == 0:
                on_every(done)

    threads = [threading.Thread(target=client) for _ in range(clients)]
    start = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return time.monotonic() - start, latencies, statuses


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--docs", type=int, default=100)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--soak", type=float, default=0, help="seconds of soak after the comparison")
    parser.add_argument("--soak-requests", type=int, default=0,
                        help="requests of soak after the comparison (instead of --soak)")
    args = parser.parse_args()
    convert = os.path.abspath(os.path.join(args.build, "bin", "vellumate-convert"))
    with tempfile.TemporaryDirectory() as work:
        docs = os.path.join(work, "docs")
        os.mkdir(docs)
        bodies = []
        for n in range(args.docs):
            bodies.append(rtf(n).encode())
            with open(os.path.join(docs, f"d{n:05}.rtf"), "wb") as out:
                out.write(bodies[-1])

        start = time.monotonic()
        subprocess.run([convert, "-q", "-j", str(args.jobs), "-o", os.path.join(work, "out"), docs],
                       check=True)
        batch = time.monotonic() - start
        print(f"batch: {args.docs} documents in {batch:.2f} s, {args.docs / batch:.2f}/s "
              f"(with its office start)")

        env = dict(os.environ, TMPDIR=work)
        env.pop("TEMP", None)
        service = subprocess.Popen([convert, "--serve", "127.0.0.1:0", "-j", str(args.jobs),
                                    "--queue", str(4 * args.clients)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        port = int(re.search(r":(\d+)/", service.stdout.readline()).group(1))
        while True:
            try:
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                connection.request("GET", "/health")
                if connection.getresponse().status == 200:
                    break
            except OSError:
                pass
            time.sleep(0.2)
        post(port, bodies[0])  # warm
        seconds, latencies, statuses = run_clients(port, bodies, args.clients)
        print(f"service: {args.docs} documents at {args.clients} clients in {seconds:.2f} s, "
              f"{args.docs / seconds:.2f}/s; answers {statuses}")
        print(f"  throughput ratio service/batch: {(args.docs / seconds) / (args.docs / batch):.2f}")
        print(f"  latency p50 {percentile(latencies, 50) * 1000:.0f} ms, "
              f"p99 {percentile(latencies, 99) * 1000:.0f} ms")

        if args.soak > 0 or args.soak_requests > 0:
            before = sample(service.pid)
            print(f"soak start: {before}")
            if args.soak_requests > 0:
                every = max(1, args.soak_requests // 10)
                seconds, latencies, statuses = run_clients(
                    port, bodies, args.clients, count=args.soak_requests, every=every,
                    on_every=lambda done: print(f"  after {done}: {sample(service.pid)}", flush=True))
            else:
                seconds, latencies, statuses = run_clients(port, bodies, args.clients,
                                                           until=time.monotonic() + args.soak)
            after = sample(service.pid)
            print(f"soak end:   {after}")
            print(f"soak: {sum(statuses.values())} requests in {seconds:.0f} s, answers {statuses}, "
                  f"p50 {percentile(latencies, 50) * 1000:.0f} ms, "
                  f"p99 {percentile(latencies, 99) * 1000:.0f} ms")
        service.terminate()
        service.wait(60)
        left = [p for p in os.listdir(work) if p not in ("docs", "out")]
        print(f"service ended with {service.returncode}; left in its temporary folder: {left}")


if __name__ == "__main__":
    sys.exit(main())
