"""Whole columns read for the general road with text columns of few values
as dictionaries of the table's group codes (route "direct_column_read",
family "direct"): every statement answers as with the family switched off,
over every place the table's rows can be in, and as DuckDB does."""
import pytest

from route_checks import (SETTLED_STATES, STORAGE_STATES, answer, assert_same_as_general, file_and_duckdb, fill,
                          filled_db, open_db, routes_taken)

SCHEMA = {"k": "int64", "s": "string", "u": "string", "n": "int64", "f": "float64"}
ROWS = 2000


def row(i):
    # s: a few texts, never NULL; u: nearly every row its own text; n, f:
    # NULLs now and then.
    s = ["beta", "alpha", "", "Gamma", "é-delta", "alpha beta", "zeta" * 40][i % 7]
    return {"k": i, "s": s, "u": f"u{i * 7919 % 4001}", "n": None if i % 11 == 3 else i % 13 - 6,
            "f": None if i % 17 == 5 else (i % 9) * 0.25}


def replacement(m):
    return {"k": 5000 + m, "s": "omega", "u": "u-new", "n": 99, "f": 1.5}


STATEMENTS = [
    "SELECT s, COUNT(*), SUM(n), MIN(f) FROM t GROUP BY s ORDER BY s",
    "SELECT s, u FROM t ORDER BY s DESC, k LIMIT 25",
    "SELECT DISTINCT s FROM t ORDER BY s",
    "SELECT DISTINCT ON (s) s, k FROM t ORDER BY s, k",
    "SELECT MIN(s), MAX(s), COUNT(DISTINCT s), COUNT(s) FROM t",
    "SELECT UPPER(s) AS up, LENGTH(s) AS len, k FROM t ORDER BY k LIMIT 40",
    "SELECT CASE WHEN s = 'alpha' THEN 1 WHEN s LIKE 'a%' THEN 2 ELSE 3 END AS c, COUNT(*) FROM t GROUP BY c ORDER BY c",
    "SELECT k, s, ROW_NUMBER() OVER (PARTITION BY s ORDER BY k DESC) AS rn FROM t ORDER BY k LIMIT 30",
    "SELECT * FROM t ORDER BY k DESC LIMIT 7",
    "SELECT s, COUNT(*) FROM t GROUP BY s HAVING COUNT(*) > 100 ORDER BY 1",
    "SELECT s, n FROM t ORDER BY n NULLS FIRST, s, k LIMIT 20",
    "SELECT CASE WHEN s = 'beta' THEN 1 ELSE 0 END AS b, COUNT(*) FROM t GROUP BY b ORDER BY b",
]


@pytest.fixture(scope="module", params=STORAGE_STATES)
def table(request, tmp_path_factory):
    db = filled_db(tmp_path_factory, request.param, SCHEMA, [row(i) for i in range(ROWS)], replacement)
    yield db, request.param
    db.close()


route_taken = routes_taken


@pytest.mark.parametrize("sql", STATEMENTS)
@pytest.mark.parametrize("family", ["direct", "all"])
def test_answers_as_the_general_road(table, sql, family):
    db, _ = table
    got = assert_same_as_general(db, sql, family)
    assert not isinstance(got, tuple), got


def test_the_route_serves_settled_tables_only(table):
    db, state = table
    # (Ordered by a text: an integer would take the DISTINCT ON route.)
    sql = "SELECT DISTINCT ON (s) s, u FROM t ORDER BY s, u DESC"
    # Twice: the first read builds the codes of s, the second finds them.
    for _ in range(2):
        assert ("direct_column_read" in route_taken(db, sql)) == (state in SETTLED_STATES)
    # A column of many texts alone is no dictionary's.
    assert "direct_column_read" not in route_taken(db, "SELECT u FROM t ORDER BY u LIMIT 3")


def test_a_write_is_seen_at_once(tmp_path):
    db = open_db(tmp_path, "file")
    fill(db, "t", SCHEMA, [row(i) for i in range(300)], "file")
    sql = "SELECT s, COUNT(*) FROM t GROUP BY s ORDER BY s"
    before = answer(db, sql)
    db.store({"k": 9999, "s": "new", "u": "x", "n": 1, "f": 0.0})
    db.flush()
    after = assert_same_as_general(db, sql, "direct")
    assert after["s"] == sorted(before["s"] + ["new"])
    db.execute("DELETE FROM t WHERE s = 'beta'")
    db.flush()
    assert "beta" not in assert_same_as_general(db, sql, "direct")["s"]
    db.close()


def test_agrees_with_duckdb(tmp_path):
    duckdb = pytest.importorskip("duckdb")
    db, con = file_and_duckdb(tmp_path, duckdb, SCHEMA, [row(i) for i in range(ROWS)])
    for sql in ["SELECT s, COUNT(*), SUM(n) FROM t GROUP BY s ORDER BY s",
                "SELECT DISTINCT s FROM t ORDER BY s",
                "SELECT s, k FROM t ORDER BY s DESC, k LIMIT 25",
                "SELECT MIN(s), MAX(s), COUNT(DISTINCT s) FROM t"]:
        ours = db.execute(sql)["columns_dict"]
        theirs = con.execute(sql).fetchall()
        assert [tuple(r) for r in zip(*ours.values())] == theirs, sql
    db.close()
