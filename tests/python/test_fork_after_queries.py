"""A process forked after the engine ran parallel work (multiprocessing's
fork start method) answers queries itself, on its one thread, instead of
waiting forever on pool threads it does not have."""

import os
import signal

import pytest

from zarndb._core import ZarnStorage


# Python warns that fork() in a threaded process may deadlock: the point here.
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_a_forked_child_answers_queries(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"k": "int64", "v": "float64"})
    db.use_table("t")
    n = 300_000
    db.store_columnar({"k": [i % 1000 for i in range(n)], "v": [float(i) for i in range(n)]})
    db.flush()
    sql = "SELECT k, COUNT(*), SUM(v) FROM t GROUP BY k ORDER BY k"
    want = db.execute(sql)["columns_dict"]
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            signal.alarm(60)  # a hang fails the test instead of stopping the suite
            code = 0 if db.execute(sql)["columns_dict"] == want else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    assert db.execute(sql)["columns_dict"] == want
    db.close()
