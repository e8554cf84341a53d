"""Runs a child process that prints one line per acknowledged write and
kills it with SIGKILL once it has printed enough (or time is up)."""

import os
import signal
import subprocess
import sys
import time


def lines_before_kill(script, args, enough, seconds=10, delay=0.0, every_line=False):
    """The lines read before the kill; with `every_line`, also those the
    child printed after them and before it died."""
    p = subprocess.Popen([sys.executable, "-c", script, *map(str, args)], stdout=subprocess.PIPE, text=True)
    lines = []
    deadline = time.time() + seconds
    for line in p.stdout:
        lines.append(line.strip())
        if len(lines) >= enough or time.time() > deadline:
            break
    # A delay lets the kill land anywhere in the next write, not at its start.
    time.sleep(delay)
    os.kill(p.pid, signal.SIGKILL)
    p.wait()
    if every_line:
        lines += p.stdout.read().split()
    p.stdout.close()
    return lines
