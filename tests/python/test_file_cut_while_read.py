"""A file that another process cuts short while a statement reads it is an
error ("changed while it was read") or, when the statement read it whole
first, its answer; never a crash. The scans read the mapped file in place,
where a page past the new end of the file raises SIGBUS, so each round runs
in a child process whose survival is part of the check."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(r"""
    import json, os, sys, threading, time
    from zarndb._core import ZarnStorage

    path, kind, switch = sys.argv[1], sys.argv[2], sys.argv[3]
    lines = 4_000_000
    if kind == "parquet":
        # Row groups the statistics cannot decide, so that the count reads pages.
        import io
        import pyarrow as pa, pyarrow.parquet as pq
        sink = io.BytesIO()
        pq.write_table(pa.table({"a": pa.array([k % 2 for k in range(lines)], pa.int64())}), sink,
                       row_group_size=lines // 8, compression="none")
        content, cut = sink.getvalue(), len(sink.getvalue()) // 4
    else:
        line = "1,2,abc\n" if kind == "csv" else '{"a":1,"b":"x"}\n'
        content = ("a,b,c\n" if kind == "csv" else "") + line * lines
        cut = len(content) - 3 * lines // 4 * len(line)
        content = content.encode()
    db = ZarnStorage(os.path.join(os.path.dirname(path), "db"))
    db.execute(f"SET VARIABLE zarn_file_routes = '{switch}'")
    query = f"SELECT COUNT(*) FROM '{path}'" + (" WHERE a >= 0" if kind == "parquet" else "")

    def run():
        try:
            return ["ok", list(db.execute(query)["columns_dict"].values())[0][0]]
        except RuntimeError as e:
            return ["error", str(e)]

    with open(path, "wb") as f:
        f.write(content)
    whole = run()
    # The cuts fall across a warm read's time: the first read also pays for
    # starting the reader and the pool, and later ones may end before a cut
    # timed from it.
    started = time.perf_counter()
    run()
    took = time.perf_counter() - started
    outcomes = [whole]
    # A read takes milliseconds, so a round's cut may miss it however it is
    # timed: rounds go on (up to 60) until one cut has met a read.
    for k in range(60):
        with open(path, "wb") as f:
            f.write(content)
        got = []
        t = threading.Thread(target=lambda: got.append(run()))
        t.start()
        time.sleep(took * (0.05 + 0.1 * (k % 10)))
        os.truncate(path, cut)
        t.join()
        outcomes.append(got[0])
        if k >= 9 and any(o[0] == "error" for o in outcomes):
            break
    # What a statement that opened the file only after the cut answers.
    print(json.dumps({"lines": lines, "after_cut": run(), "outcomes": outcomes}))
""")


@pytest.mark.quiet
@pytest.mark.parametrize("switch", ["on", "off"])
@pytest.mark.parametrize("kind", ["csv", "ndjson", "parquet"])
def test_count_over_a_file_cut_short_mid_scan_is_an_error_never_a_crash(tmp_path, kind, switch):
    path = tmp_path / f"big.{kind}"
    env = dict(os.environ, PYTHONFAULTHANDLER="1")
    done = subprocess.run([sys.executable, "-c", CHILD, str(path), kind, switch], capture_output=True, text=True,
                          env=env, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    whole, *rounds = report["outcomes"]
    assert whole == ["ok", report["lines"]]
    errors = 0
    for outcome in rounds:
        if outcome[0] == "error" and "changed while it was read" in outcome[1]:
            errors += 1
        else:
            # Read whole before the cut, or opened only after it.
            assert outcome in (whole, report["after_cut"]), outcome
    assert errors > 0, rounds
