"""SQL on the engine's own worker pool, cancellation and the statement's
memory budget.

The scheduler slot is per Python thread (a thread sees only the pool it
started, and the pool ends with the thread), so every test runs its pool in a
thread of its own."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import zarndb._core as core
from zarndb._core import ZarnStorage

REFUSED = "Scheduler not initialized or queue full"

# Runs for many seconds unless cancelled: 20,000 x 20,000 pairs compared in a
# nested loop, none kept.
LONG_JOIN = "SELECT COUNT(*) AS n FROM big a JOIN big b ON a.v + b.v < 0"
# 900 iterations of 200 rows, each of which compares 200 x 20,000 pairs.
LONG_RECURSION = ("WITH RECURSIVE r(n, d) AS (SELECT v AS n, 0 AS d FROM big WHERE v < 200 UNION ALL "
                  "SELECT a.n, a.d + 1 AS d FROM r a JOIN big b ON a.n + b.v = 19999 WHERE a.d < 900) "
                  "SELECT COUNT(*) AS c FROM r")
# Groups of the 20,000 pairs a nested-loop join over 20,000 x 20,000 keeps.
LONG_GROUP_BY = ("SELECT a.v % 100 AS g, COUNT(*) AS n FROM big a JOIN big b ON a.v + b.v = 19999 "
                 "GROUP BY a.v % 100")


def in_thread(fn, *args):
    """fn(*args) on a fresh thread (a fresh scheduler slot); its answer or
    its exception."""
    out = {}

    def body():
        try:
            out["value"] = fn(*args)
        except BaseException as e:  # noqa: BLE001 - handed to the caller
            out["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


def wait_until_running(n=1):
    deadline = time.monotonic() + 60
    while core.get_scheduler_status()[1] < n:
        assert time.monotonic() < deadline, "the job never started"
        time.sleep(0.005)


@pytest.fixture
def db(tmp_path):
    root = tmp_path / "db"
    s = ZarnStorage(str(root))
    s.create_table("t", {"k": "int64", "v": "int64", "s": "string"})
    s.store_columnar({"k": list(range(1000)), "v": [i % 7 for i in range(1000)],
                      "s": [f"s{i}" for i in range(1000)]})
    s.create_table("big", {"v": "int64"})
    s.store_columnar({"v": list(range(20000))})
    s.flush()
    s.use_table("t")
    # The storage object's tables lie beside the path it was opened with.
    yield s, str(tmp_path / "t.zarn")
    s.close()


def rows(s, sql):
    return s.execute(sql)["columns_dict"]


def test_status_refusals_and_defaults(db):
    s, path = db

    def body():
        assert core.get_scheduler_status() == (False, -1)
        assert core.execute_scheduled("SELECT 1", path) == (False, REFUSED)
        with pytest.raises(RuntimeError, match=REFUSED):
            core.submit_scheduled("SELECT 1", path)
        with pytest.raises(RuntimeError, match=REFUSED):
            core.execute_scheduled_batch(["SELECT 1"], path)
        assert core.execute_scheduled_batch([], path) == []
        # No worker would ever run a job: refused, and nothing is started.
        with pytest.raises(ValueError, match="num_threads of at least 1"):
            core.init_query_scheduler(num_threads=0)
        assert core.get_scheduler_status() == (False, -1)
        core.init_query_scheduler()
        assert core.get_scheduler_status() == (True, 0)
        assert core.execute_scheduled("SELECT k FROM t WHERE k < 3", path) == (True, "")
        # A pool started on this thread is not another thread's.
        assert in_thread(core.execute_scheduled, "SELECT 1", path) == (False, REFUSED)
        core.init_query_scheduler(1, max_queue=0)
        assert core.execute_scheduled("SELECT 1", path) == (False, REFUSED)

    in_thread(body)


@pytest.mark.parametrize("call, error, text", [
    (lambda p: core.execute_scheduled(1, p), TypeError, "argument 'sql'"),
    (lambda p: core.execute_scheduled("SELECT 1", None), TypeError, "argument 'table_path'"),
    (lambda p: core.submit_scheduled("SELECT 1", p, root_dir=5), TypeError, "argument 'root_dir'"),
    (lambda p: core.execute_scheduled_batch("SELECT 1", p), TypeError, "argument 'sqls'"),
    (lambda p: core.execute_scheduled_batch(["SELECT 1", 2], p), TypeError, "argument 'sqls'"),
    (lambda p: core.init_query_scheduler(num_threads="2"), TypeError, "argument 'num_threads'"),
    (lambda p: core.init_query_scheduler(max_queue=-1), OverflowError, None),
    (lambda p: core.ScheduledHandle(), TypeError, None),
])
def test_argument_errors(db, call, error, text):
    with pytest.raises(error, match=text):
        in_thread(call, db[1])


def test_answers_match_execute_from_several_threads(db):
    s, path = db
    queries = [
        "SELECT k, s FROM t WHERE v = 3 ORDER BY k",
        "SELECT v, COUNT(*) AS n, SUM(k) AS total FROM t GROUP BY v",
        "SELECT COUNT(*) AS n FROM t a JOIN t b ON a.v = b.v",
        "SELECT k FROM t WHERE s LIKE 's9%'",
        "SELECT MAX(k) AS m FROM t WHERE k IN (SELECT v FROM t)",
        "SELECT nope FROM t",
        "SELEC 1",
        "SELECT * FROM missing_table",
        "SELECT 1 / 0 AS x",
        "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 20) SELECT SUM(n) AS s FROM r",
    ]

    def expected(sql):
        try:
            s.execute(sql)
            return (True, "")
        except Exception as e:  # noqa: BLE001 - the text is the answer
            return (False, str(e))

    want = {sql: expected(sql) for sql in queries}
    assert any(not ok for ok, _ in want.values()) and any(ok for ok, _ in want.values())

    def worker(n):
        core.init_query_scheduler(num_threads=2)
        got = []
        # 25 per thread: one at a time, in batches, and through handles, plus
        # one insert of the thread's own.
        for sql in queries[:8]:
            got.append((sql, core.execute_scheduled(sql, path)))
        got.extend(zip(queries, core.execute_scheduled_batch(queries, path)))
        handles = [(sql, core.submit_scheduled(sql, path)) for sql in queries[:6]]
        got.extend((sql, h.wait()) for sql, h in handles)
        assert core.execute_scheduled(f"INSERT INTO t (k, v, s) VALUES ({1000 + n}, 99, 'thread {n}')", path) == \
            (True, "")
        return got

    results = []
    threads = [threading.Thread(target=lambda n=n: results.append(worker(n))) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    answers = [pair for got in results for pair in got]
    assert len(answers) + 4 == 100
    assert [(sql, got) for sql, got in answers if got != want[sql]] == []
    assert rows(s, "SELECT k, s FROM t WHERE v = 99 ORDER BY k") == \
        {"k": [1000, 1001, 1002, 1003], "s": [f"thread {n}" for n in range(4)]}


def test_handle_waits_once_and_cancel_after_wait_changes_nothing(db):
    def body():
        core.init_query_scheduler(1)
        h = core.submit_scheduled("SELECT COUNT(*) FROM t", db[1])
        assert isinstance(h, core.ScheduledHandle)
        assert h.wait() == (True, "")
        with pytest.raises(RuntimeError, match="already waited"):
            h.wait()
        assert h.cancel() is None

    in_thread(body)


def test_a_full_queue_answers_at_once_and_reinit_drops_queued_jobs(db):
    s, path = db

    def body():
        core.init_query_scheduler(1, max_queue=1)
        running = core.submit_scheduled(LONG_JOIN, path)
        wait_until_running()
        queued = core.submit_scheduled("INSERT INTO t (k, v, s) VALUES (-1, -1, 'queued')", path)
        with pytest.raises(RuntimeError, match=REFUSED):
            core.submit_scheduled("SELECT 1", path)
        assert core.execute_scheduled("SELECT 1", path) == (False, REFUSED)
        # The old pool finishes its running job (cancelled here from another
        # thread while this one is blocked) and drops the queued one.
        threading.Timer(0.2, running.cancel).start()
        core.init_query_scheduler(1)
        assert running.wait() == (False, "query cancelled")
        assert queued.wait() == (False, "Scheduler channel closed")

    in_thread(body)
    assert rows(s, "SELECT COUNT(*) AS n FROM t WHERE k = -1") == {"n": [0]}


@pytest.mark.parametrize("sql", [LONG_JOIN, LONG_RECURSION, LONG_GROUP_BY],
                         ids=["nested-loop join", "recursive query", "group by"])
@pytest.mark.parametrize("write", [False, True], ids=["select", "insert"])
def test_cancel_stops_a_long_query_and_writes_nothing(db, monkeypatch, sql, write):
    s, path = db
    monkeypatch.setenv("DODI_RIREV_IVADOD_OR", "0")  # only the cancel stops them
    s.execute("CREATE TABLE sink (a INT, b INT)" if "GROUP BY" in sql else "CREATE TABLE sink (a INT)")
    if write:
        sql = "INSERT INTO sink " + sql

    def body():
        core.init_query_scheduler(2)
        h = core.submit_scheduled(sql, path)
        wait_until_running()
        time.sleep(0.3)
        h.cancel()
        return h.wait()

    assert in_thread(body) == (False, "query cancelled")
    assert rows(s, "SELECT COUNT(*) AS n FROM sink") == {"n": [0]}
    assert rows(s, "SELECT COUNT(*) AS n FROM big") == {"n": [20000]}


def test_a_queued_job_cancelled_before_it_starts_fails_at_once(db):
    def body():
        core.init_query_scheduler(1)
        running = core.submit_scheduled(LONG_JOIN, db[1])
        queued = core.submit_scheduled("SELECT 1", db[1])
        queued.cancel()
        running.cancel()
        return running.wait(), queued.wait()

    assert in_thread(body) == ((False, "query cancelled"), (False, "query cancelled"))


def test_wait_lets_other_threads_run(db):
    # The job stops only when another Python thread cancels it: a wait that
    # kept the interpreter lock would never return.
    def body():
        core.init_query_scheduler(1)
        h = core.submit_scheduled(LONG_JOIN, db[1])
        canceller = threading.Thread(target=lambda: (time.sleep(0.2), h.cancel()))
        canceller.start()
        got = h.wait()
        canceller.join()
        return got

    assert in_thread(body) == (False, "query cancelled")


def test_a_job_never_sees_the_variables_of_the_job_before_it(db):
    s, path = db
    s.execute("CREATE TABLE seen (job INT, mark TEXT)")

    def body():
        core.init_query_scheduler(1)  # one worker runs every job
        return core.execute_scheduled_batch([
            "SET VARIABLE mark = 'first'; INSERT INTO seen SELECT 1 AS job, GETVARIABLE('mark') AS mark",
            "INSERT INTO seen SELECT 2 AS job, GETVARIABLE('mark') AS mark",
        ], path)

    assert in_thread(body) == [(True, ""), (True, "")]
    assert rows(s, "SELECT job, mark FROM seen ORDER BY job") == {"job": [1, 2], "mark": ["first", None]}


@pytest.mark.parametrize("sql, what", [
    ("SELECT REPEAT(s, 20000) AS r FROM t", "REPEAT results"),
    ("SELECT LPAD(s, 50000, 'ab') AS p FROM t", "LPAD results"),
    ("SELECT JSON_SET('[]', '$[2000000]', 1) AS j", "JSON array growth"),
])
def test_a_statement_over_its_budget_fails_cleanly(db, monkeypatch, sql, what):
    s, path = db
    monkeypatch.setenv("DODI_RIREV_IVADOD_OR", "16")
    s.execute("CREATE TABLE sink (x TEXT)")
    with pytest.raises(MemoryError, match=f"query memory budget exceeded: {what} would use"):
        s.execute(sql)
    with pytest.raises(MemoryError, match="query memory budget exceeded"):
        s.execute("INSERT INTO sink " + sql)
    assert rows(s, "SELECT COUNT(*) AS n FROM sink") == {"n": [0]}
    # The budget is the statement's: the next one starts from nothing.
    assert len(rows(s, "SELECT REPEAT(s, 100) AS r FROM t")["r"]) == 1000


def test_a_query_over_budget_fails_while_one_under_it_succeeds(db, monkeypatch):
    s, path = db
    monkeypatch.setenv("DODI_RIREV_IVADOD_OR", "16")
    s.execute("CREATE TABLE sink (x TEXT)")

    def body():
        core.init_query_scheduler(2)
        return core.execute_scheduled_batch([
            "INSERT INTO sink SELECT REPEAT(s, 20000) AS x FROM t",
            "INSERT INTO sink SELECT REPEAT(s, 10) AS x FROM t",
        ], path)

    over, under = in_thread(body)
    assert not over[0] and over[1].startswith("query memory budget exceeded: REPEAT results would use")
    assert under == (True, "")
    assert rows(s, "SELECT COUNT(*) AS n FROM sink") == {"n": [1000]}


CTRL_C_SCRIPT = textwrap.dedent("""
    import os, signal, sys, threading
    import zarndb._core as core
    from zarndb._core import ZarnStorage

    root, mode = sys.argv[1], sys.argv[2]
    s = ZarnStorage(root)
    s.create_table("big", {"v": "int64"})
    s.store_columnar({"v": list(range(20000))})
    s.execute("CREATE TABLE sink (n INT)")
    s.flush()
    s.use_table("big")
    threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
    sql = "INSERT INTO sink SELECT COUNT(*) AS n FROM big a JOIN big b ON a.v + b.v < 0"
    try:
        if mode == "execute":
            s.execute(sql)
        else:
            core.init_query_scheduler(1)
            h = core.submit_scheduled(sql, os.path.join(os.path.dirname(root), "big.zarn"))
            try:
                h.wait()
            except KeyboardInterrupt:
                h.cancel()
                print("handle", h.wait())
                raise
        print("finished")
    except KeyboardInterrupt:
        print("interrupted")
    print("sink rows", s.execute("SELECT COUNT(*) AS n FROM sink")["columns_dict"]["n"][0])
""")


@pytest.mark.parametrize("mode", ["execute", "wait"])
def test_ctrl_c_stops_a_long_statement(tmp_path, mode):
    env = dict(os.environ, DODI_RIREV_IVADOD_OR="0")
    done = subprocess.run([sys.executable, "-c", CTRL_C_SCRIPT, str(tmp_path / "db"), mode], env=env,
                          capture_output=True, text=True, timeout=120)
    lines = done.stdout.splitlines()
    assert done.returncode == 0, done.stderr
    if mode == "wait":
        assert lines[0] == "handle (False, 'query cancelled')"
        lines = lines[1:]
    assert lines == ["interrupted", "sink rows 0"], done.stderr
