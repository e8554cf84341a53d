"""LIMIT 0 answers no row and the columns the statement would answer: the
shape clients ask for when they describe a statement. No row is read for it,
so the shape must come out of the same evaluation over no rows."""

import pyarrow as pa
import pytest

from route_checks import STORAGE_STATES, fill, open_db

SCHEMA = {"k": "int64", "i": "int32", "u": "uint16", "f": "float64", "s": "string", "b": "bool", "d": "date",
          "ts": "timestamp"}

STATEMENTS = [
    "SELECT * FROM t",
    "SELECT * FROM t ORDER BY f DESC",
    "SELECT k, f * 2 AS y, UPPER(s) AS up, CAST(i AS DOUBLE) AS c FROM t WHERE k > 3 ORDER BY y",
    "SELECT s, COUNT(*), SUM(k), SUM(f), AVG(i), MIN(s), MAX(d), COUNT(DISTINCT u) FROM t GROUP BY s ORDER BY 2",
    "SELECT COUNT(*), SUM(k), MIN(ts) FROM t",
    "SELECT s, SUM(f) AS t FROM t GROUP BY s HAVING COUNT(*) > 1 ORDER BY t",
    "SELECT DISTINCT s, b FROM t ORDER BY s",
    "SELECT DISTINCT ON (s) s, k, f FROM t ORDER BY s, f DESC",
    "SELECT k, ROW_NUMBER() OVER (PARTITION BY s ORDER BY f) AS rn, SUM(f) OVER (PARTITION BY s) AS tot FROM t",
    "SELECT k, LAG(f) OVER (ORDER BY k) AS prev, RANK() OVER (ORDER BY s) AS r FROM t ORDER BY k",
    "SELECT k, CASE WHEN f > 1 THEN 'big' ELSE NULL END AS c, COALESCE(i, 0) AS z FROM t ORDER BY k",
    "SELECT s, COUNT(*) FROM t WHERE k IN (SELECT k FROM t WHERE f > 2) GROUP BY s",
    "SELECT _id, k FROM t ORDER BY _id DESC",
]


def answer(db, sql):
    return pa.ipc.open_stream(db._execute_arrow_ipc(sql)).read_all()


def columns(table):
    # Names and types: what a client is told of a result (a column's
    # not-null flag depends on the road that read it).
    return [(f.name, f.type) for f in table.schema]


@pytest.mark.parametrize("state", STORAGE_STATES)
def test_limit_zero_answers_the_columns_of_the_whole_statement(tmp_path, state):
    db = open_db(tmp_path, state)
    rows = [{"k": n, "i": n % 5 or None, "u": n % 7, "f": n * 0.5, "s": f"s{n % 4}", "b": n % 2 == 0,
             "d": 19000 + n, "ts": 1700000000000000 + n} for n in range(40)]
    fill(db, "t", SCHEMA, rows, state)
    for sql in STATEMENTS:
        whole = answer(db, sql)
        assert whole.num_rows > 0, sql
        for routes in ("on", "off"):
            db.execute(f"SET VARIABLE zarn_all_routes = '{routes}'")
            none = answer(db, sql + " LIMIT 0")
            assert none.num_rows == 0, sql
            assert columns(none) == columns(whole), (sql, routes)
        db.execute("SET VARIABLE zarn_all_routes = 'on'")
    db.close()


def test_limit_zero_reads_no_row_so_row_errors_do_not_arise(tmp_path):
    db = open_db(tmp_path, "file")
    fill(db, "t", {"k": "int64", "s": "string"}, [{"k": n, "s": "x"} for n in range(10)], "file")
    for sql in ("SELECT 1 / (k - k) AS n FROM t ORDER BY n", "SELECT k FROM t WHERE CAST(s AS BIGINT) > 1 ORDER BY k"):
        with pytest.raises(Exception, match="(?i)cast|divide"):
            db.execute(sql)
        assert answer(db, sql + " LIMIT 0").num_rows == 0, sql
    # A name that is no column is refused as without the LIMIT.
    for sql in ("SELECT nope FROM t ORDER BY k", "SELECT k FROM t ORDER BY nope", "SELECT SUM(nope) FROM t"):
        with pytest.raises(Exception) as whole:
            db.execute(sql)
        with pytest.raises(Exception) as none:
            db.execute(sql + " LIMIT 0")
        assert str(none.value) == str(whole.value), sql
    db.close()
