"""Statements whose memory is not in their rows: a statement tree copied at
every level of a CTE chain or a set-operation chain, the new cells of an
UPDATE and the inflated text of a gzip file are charged to the statement's
memory budget, so that each stops at the budget with its error and still
answers under a budget large enough."""

import gzip

import pytest

from zarndb._core import ZarnStorage


@pytest.fixture
def db(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.execute("CREATE TABLE t (k BIGINT, s TEXT)")
    db.execute("INSERT INTO t VALUES (1, 'ab'), (2, 'cd'), (3, 'ef')")
    yield db
    db.close()


def chained_ctes(n):
    ctes = ", ".join(["c0 AS (SELECT k FROM t)"] + [f"c{i} AS (SELECT k FROM c{i - 1})" for i in range(1, n)])
    return f"WITH {ctes} SELECT COUNT(*) AS n FROM c{n - 1}"


def union_branches(n):
    return " UNION ".join(["SELECT k FROM t"] * n) + " ORDER BY k"


def under_budget(db, mib, sql):
    db.execute(f"SET VARIABLE zarn_memory_budget_mib = {mib}")
    return db.execute(sql)["columns_dict"]


@pytest.mark.parametrize("sql, answer", [(chained_ctes(400), {"n": [3]}), (union_branches(400), {"k": [1, 2, 3]})],
                         ids=["chained CTEs", "UNION branches"])
def test_a_statement_copying_its_tree_stops_at_the_budget(db, sql, answer):
    with pytest.raises(MemoryError, match="query memory budget exceeded: the statement's tree would use"):
        under_budget(db, 8, sql)
    assert under_budget(db, 1024, sql) == answer


def test_the_new_cells_of_an_update_draw_on_the_budget(db):
    db.execute("INSERT INTO t SELECT k + 3, s FROM t")
    for _ in range(10):
        db.execute("INSERT INTO t SELECT k + (SELECT MAX(k) FROM t), s FROM t")
    # 6,144 rows of 2 kB each: 12 MB of REPEAT results, as much again in the
    # new cells.
    sql = "UPDATE t SET s = REPEAT(s, 1000) WHERE k > 0"
    with pytest.raises(MemoryError, match="query memory budget exceeded: the updated cells would use"):
        under_budget(db, 20, sql)
    assert db.execute("SELECT COUNT(*) AS n FROM t WHERE LENGTH(s) > 2")["columns_dict"]["n"] == [0]
    db.execute("SET VARIABLE zarn_memory_budget_mib = 64")
    assert db.execute(sql)["rows"] == [[6144]]
    assert db.execute("SELECT MIN(LENGTH(s)) AS n FROM t")["columns_dict"]["n"] == [2000]


def test_the_inflated_text_of_a_gzip_file_draws_on_the_budget(db, tmp_path):
    path = tmp_path / "g.csv.gz"
    with gzip.open(path, "wt") as f:
        f.write("k,v\n")
        for i in range(400_000):
            f.write(f"{i % 7},{i}\n")
    sql = f"SELECT k, COUNT(*) AS n FROM '{path}' GROUP BY k ORDER BY k"
    with pytest.raises(MemoryError, match="query memory budget exceeded: inflating CSV file"):
        under_budget(db, 2, sql)
    got = under_budget(db, 256, sql)
    assert got["k"] == list(range(7)) and sum(got["n"]) == 400_000
