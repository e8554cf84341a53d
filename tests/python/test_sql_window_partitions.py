"""Window functions over many partitions and over one large one, and the
row-number filter of an outer query (WHERE rn = 1, rn <= k) that lets a
subquery number only the rows that can pass: each checked against DuckDB
on the same rows, over an in-memory database, a flushed table and a table
with rows still pending."""

import math
import random

import pytest

from sql_rows import storage_of_kind

duckdb = pytest.importorskip("duckdb")
pa = pytest.importorskip("pyarrow")

ROWS = 200_000


def make_rows(seed=5):
    rnd = random.Random(seed)
    floats = [float("nan"), float("inf"), -float("inf"), 0.5, 2.0, -1.25, None]
    return {
        "id": list(range(ROWS)),
        # Many partitions, a NULL one among them.
        "p": [None if rnd.random() < 0.01 else rnd.randrange(1000) for _ in range(ROWS)],
        # Two large partitions.
        "q": [rnd.randrange(2) for _ in range(ROWS)],
        # Ties, NaN, infinities and NULL in the window order.
        "x": [rnd.choice(floats) if rnd.random() < 0.2 else rnd.randrange(50) / 4 for _ in range(ROWS)],
        "v": [None if rnd.random() < 0.05 else rnd.randrange(-100, 100) for _ in range(ROWS)],
    }


SCHEMA = {"id": "int64", "p": "int64", "q": "int64", "x": "float64", "v": "int64"}


@pytest.fixture(scope="module", params=["memory", "flushed", "pending"])
def engines(request, tmp_path_factory):
    data = make_rows()
    db = storage_of_kind("memory" if request.param == "memory" else "file", tmp_path_factory.mktemp("windows"))
    db.create_table("t", SCHEMA)
    db.use_table("t")
    # "pending": the last rows are stored after the flush.
    split = ROWS - 5000 if request.param == "pending" else ROWS
    db.store_columnar({c: data[c][:split] for c in SCHEMA})
    db.flush()
    if split < ROWS:
        db.store_columnar({c: data[c][split:] for c in SCHEMA})
    duck = duckdb.connect()
    duck.register("src", pa.table(data))
    duck.execute("CREATE TABLE t AS SELECT * FROM src")
    yield db, duck
    db.close()
    duck.close()


def normal(v):
    if isinstance(v, float) and math.isnan(v):
        return "NaN"
    if isinstance(v, float) and math.isfinite(v) and v == int(v) and abs(v) < 2**53:
        return int(v)
    return v


def rows_of(db, sql):
    cols = db.execute(sql)["columns_dict"]
    return [tuple(normal(v) for v in row) for row in zip(*cols.values())]


def duck_rows(duck, sql):
    return [tuple(normal(v) for v in row) for row in duck.execute(sql).fetchall()]


# (engine text, DuckDB text): DuckDB is told what the engine does by default
# (NULLs first under DESC) and the frame of a running SUM.
WINDOWS = [
    ("ROW_NUMBER() OVER (PARTITION BY p ORDER BY x, id)", "ROW_NUMBER() OVER (PARTITION BY p ORDER BY x, id)"),
    ("ROW_NUMBER() OVER (PARTITION BY p ORDER BY x DESC, id DESC)",
     "ROW_NUMBER() OVER (PARTITION BY p ORDER BY x DESC NULLS FIRST, id DESC)"),
    ("RANK() OVER (PARTITION BY p ORDER BY x DESC)", "RANK() OVER (PARTITION BY p ORDER BY x DESC NULLS FIRST)"),
    ("DENSE_RANK() OVER (PARTITION BY q ORDER BY x)", "DENSE_RANK() OVER (PARTITION BY q ORDER BY x)"),
    ("ROW_NUMBER() OVER (ORDER BY x, id)", "ROW_NUMBER() OVER (ORDER BY x, id)"),
    ("RANK() OVER (ORDER BY v DESC)", "RANK() OVER (ORDER BY v DESC NULLS FIRST)"),
    ("LAG(v) OVER (PARTITION BY p ORDER BY x, id)", "LAG(v) OVER (PARTITION BY p ORDER BY x, id)"),
    ("SUM(v) OVER (PARTITION BY q ORDER BY x, id)", "SUM(v) OVER (PARTITION BY q ORDER BY x, id)"),
    ("MAX(x) OVER (PARTITION BY p)", "MAX(x) FILTER (WHERE NOT isnan(x)) OVER (PARTITION BY p)"),
    ("COUNT(v) OVER (PARTITION BY p)", "COUNT(v) OVER (PARTITION BY p)"),
    # Frames over one large partition and many small ones.
    ("SUM(v) OVER (PARTITION BY q ORDER BY id ROWS BETWEEN 1000 PRECEDING AND 500 FOLLOWING)",
     "SUM(v) OVER (PARTITION BY q ORDER BY id ROWS BETWEEN 1000 PRECEDING AND 500 FOLLOWING)"),
    ("MIN(v) OVER (PARTITION BY q ORDER BY id RANGE BETWEEN 5000 PRECEDING AND 5000 FOLLOWING)",
     "MIN(v) OVER (PARTITION BY q ORDER BY id RANGE BETWEEN 5000 PRECEDING AND 5000 FOLLOWING)"),
    ("COUNT(v) OVER (PARTITION BY p ORDER BY v RANGE BETWEEN 10 PRECEDING AND CURRENT ROW)",
     "COUNT(v) OVER (PARTITION BY p ORDER BY v RANGE BETWEEN 10 PRECEDING AND CURRENT ROW)"),
    # Ranks and neighbours over one large partition, worked in stretches: a
    # narrow integer key (sorted by digits) and a float key with ties.
    ("DENSE_RANK() OVER (ORDER BY v)", "DENSE_RANK() OVER (ORDER BY v)"),
    ("PERCENT_RANK() OVER (ORDER BY x DESC)", "PERCENT_RANK() OVER (ORDER BY x DESC NULLS FIRST)"),
    ("CUME_DIST() OVER (ORDER BY v)", "CUME_DIST() OVER (ORDER BY v)"),
    ("NTILE(7) OVER (ORDER BY v, id)", "NTILE(7) OVER (ORDER BY v, id)"),
    ("LAG(v, 3) OVER (ORDER BY x, id)", "LAG(v, 3) OVER (ORDER BY x, id)"),
    ("LEAD(x) OVER (ORDER BY v DESC, id)", "LEAD(x) OVER (ORDER BY v DESC NULLS FIRST, id)"),
    ("RANK() OVER (PARTITION BY q ORDER BY v)", "RANK() OVER (PARTITION BY q ORDER BY v)"),
    # One large partition sorted in buckets on the pool: rows already in
    # reverse order, and a key of two values (every bucket one value's).
    ("ROW_NUMBER() OVER (ORDER BY id DESC)", "ROW_NUMBER() OVER (ORDER BY id DESC)"),
    ("RANK() OVER (ORDER BY q)", "RANK() OVER (ORDER BY q)"),
    # Ties keep the rows' order (the rows are stored in id order), also when
    # a narrow key is sorted by counting in chunks.
    ("ROW_NUMBER() OVER (ORDER BY v)", "ROW_NUMBER() OVER (ORDER BY v, id)"),
    ("ROW_NUMBER() OVER (ORDER BY v DESC)", "ROW_NUMBER() OVER (ORDER BY v DESC NULLS FIRST, id)"),
    # NULLS FIRST / LAST said outright.
    ("ROW_NUMBER() OVER (PARTITION BY p ORDER BY x NULLS FIRST, id)",
     "ROW_NUMBER() OVER (PARTITION BY p ORDER BY x NULLS FIRST, id)"),
    ("ROW_NUMBER() OVER (PARTITION BY p ORDER BY v DESC NULLS LAST, id)",
     "ROW_NUMBER() OVER (PARTITION BY p ORDER BY v DESC NULLS LAST, id)"),
    ("RANK() OVER (PARTITION BY q ORDER BY v NULLS FIRST, x DESC NULLS LAST)",
     "RANK() OVER (PARTITION BY q ORDER BY v NULLS FIRST, x DESC NULLS LAST)"),
]


@pytest.mark.parametrize("window,duck_window", WINDOWS)
def test_windows_match_duckdb(engines, window, duck_window):
    db, duck = engines
    got = rows_of(db, f"SELECT id, {window} AS w FROM t ORDER BY id")
    want = duck_rows(duck, f"SELECT id, {duck_window} AS w FROM t ORDER BY id")
    assert got == want, window


# The outer filter bounds the numbering; the answer is the unbounded one.
TOP_ROWS = [
    ("rn = 1", "rn = 1"),
    ("rn <= 3", "rn <= 3"),
    ("rn < 3", "rn < 3"),
    ("2 >= rn", "2 >= rn"),
    ("rn = 2 AND v > 0", "rn = 2 AND v > 0"),
    ("rn <= 0", "rn <= 0"),
    ("rn <= 2 OR v = 5", "rn <= 2 OR v = 5"),
]


@pytest.mark.parametrize("where,duck_where", TOP_ROWS)
def test_first_rows_per_partition_match_duckdb(engines, where, duck_where):
    db, duck = engines
    inner = "SELECT p, x, v, id, ROW_NUMBER() OVER (PARTITION BY p ORDER BY x DESC{nulls}, id) AS rn FROM t"
    sql = f"SELECT * FROM ({inner.format(nulls='')}) s WHERE {where} ORDER BY id"
    duck_sql = f"SELECT * FROM ({inner.format(nulls=' NULLS FIRST')}) s WHERE {duck_where} ORDER BY id"
    assert rows_of(db, sql) == duck_rows(duck, duck_sql), where


# Subqueries whose output a bound would change: the filter must see every row
# numbered (and every other window over whole partitions).
UNBOUNDED = [
    # DISTINCT inside.
    "SELECT DISTINCT p, q, ROW_NUMBER() OVER (PARTITION BY p, q ORDER BY id) AS rn FROM t",
    # rn is not the row number itself.
    "SELECT p, id, ROW_NUMBER() OVER (PARTITION BY p ORDER BY id) - 1 AS rn FROM t",
    # Another window over the same partitions sees all their rows.
    "SELECT p, id, ROW_NUMBER() OVER (PARTITION BY p ORDER BY id) AS rn, COUNT(v) OVER (PARTITION BY p) AS n FROM t",
    # A second numbering in another order.
    "SELECT p, id, ROW_NUMBER() OVER (PARTITION BY p ORDER BY id) AS rn, "
    "ROW_NUMBER() OVER (PARTITION BY p ORDER BY id DESC) AS back FROM t",
]


@pytest.mark.parametrize("inner", UNBOUNDED)
def test_row_number_filter_keeps_what_the_subquery_means(engines, inner):
    db, duck = engines
    duck_inner = inner
    order = "id" if "DISTINCT" not in inner else "p, q"
    sql = "SELECT * FROM ({}) s WHERE rn <= 1 ORDER BY " + order
    assert rows_of(db, sql.format(inner)) == duck_rows(duck, sql.format(duck_inner)), inner


@pytest.mark.parametrize("kind", ["memory", "file"])
def test_window_queries_read_what_their_subqueries_name(tmp_path, kind):
    # Window queries read only the columns they name: those of correlated
    # subqueries and of expressions beside the window count too.
    db = storage_of_kind(kind, tmp_path)
    db.create_table("t", {"id": "int64", "p": "int64", "z": "int64", "unused": "string"})
    db.use_table("t")
    for i in range(5):
        db.store({"id": i, "p": i % 2, "z": i, "unused": "x"})
    db.create_table("u", {"y": "int64"})
    db.use_table("u")
    for y in (3, 4):
        db.store({"y": y})
    cases = [
        ("SELECT id, ROW_NUMBER() OVER (PARTITION BY p ORDER BY id) AS rn FROM t "
         "WHERE EXISTS (SELECT 1 FROM u WHERE u.y = t.z)", [(3, 1), (4, 1)]),
        ("SELECT id, (SELECT MAX(y) FROM u WHERE y > t.z) AS m, ROW_NUMBER() OVER (ORDER BY id) AS rn FROM t",
         [(0, 4, 1), (1, 4, 2), (2, 4, 3), (3, 4, 4), (4, None, 5)]),
        ("SELECT id, ROW_NUMBER() OVER (ORDER BY z DESC) * 10 + p AS w FROM t", [(0, 50), (1, 41), (2, 30), (3, 21),
                                                                                 (4, 10)]),
        ("SELECT ROW_NUMBER() OVER () AS rn FROM t ORDER BY rn DESC LIMIT 2", [(5,), (4,)]),
    ]
    for sql, want in cases:
        assert rows_of(db, sql) == want, sql
    db.close()
