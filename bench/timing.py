"""The fastest of a few runs, as the benches that time whole statements report it."""

import time


def best_of(run, repeats):
    """The least wall time of `repeats` calls of run() in seconds, and the last call's answer."""
    best, answer = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        answer = run()
        best = min(best, time.perf_counter() - start)
    return best, answer
