#!/usr/bin/env python3
"""Stands in for the office program in tests: runs the real LibreOffice with the arguments it is
given, and misbehaves when a document whose name holds a marker is open in it:
"hang-me" stops every process of the office (as a hung office looks from outside), "crash-me"
kills them all (as a crash does)."""
import os
import signal
import subprocess
import sys
import time

REAL = os.environ.get("VELLUMATE_REAL_OFFICE", "/usr/lib/libreoffice/program/soffice")


def group_members(group):
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
            if int(fields[2]) == group:
                yield int(name)
        except (OSError, IndexError, ValueError):
            continue


def open_marker(pid):
    folder = f"/proc/{pid}/fd"
    try:
        for fd in os.listdir(folder):
            try:
                target = os.readlink(f"{folder}/{fd}")
            except OSError:
                continue
            if "hang-me" in target:
                return "hang"
            if "crash-me" in target:
                return "crash"
    except OSError:
        pass
    return None


def main():
    office = subprocess.Popen([REAL] + sys.argv[1:])
    group = os.getpgrp()
    while office.poll() is None:
        for pid in group_members(group):
            if pid == os.getpid():
                continue
            marker = open_marker(pid)
            if marker == "hang":
                os.killpg(group, signal.SIGSTOP)
            elif marker == "crash":
                os.killpg(group, signal.SIGKILL)
        time.sleep(0.005)
    return office.returncode


if __name__ == "__main__":
    sys.exit(main())
