"""Window aggregates and value functions over their frames: the default frame
(the whole partition, or with ORDER BY up to the current row's last peer),
ROWS and RANGE frames with UNBOUNDED, n PRECEDING / FOLLOWING and CURRENT
ROW bounds, NULLs skipped, empty frames. Random rows in a few partitions,
checked against sqlite3 and DuckDB, and each statement with the fast routes
switched off against itself with them on."""

import random
import sqlite3

import pytest

from sql_rows import general_road, same_rows, storage_of_kind, zarn_rows

try:
    import duckdb
except ImportError:  # DuckDB is optional: sqlite3 covers the rest
    duckdb = None

SCHEMA = {"id": "int64", "p": "string", "k": "int64", "x": "float64", "v": "int64"}
ROWS = 1000


def random_rows(seed=21):
    rnd = random.Random(seed)

    def maybe(value):
        return None if rnd.random() < 0.1 else value

    return [{
        "id": i,
        "p": rnd.choice(["a", "b", "c"]),
        # Order keys with many ties and some NULLs.
        "k": maybe(rnd.randrange(60)),
        "x": maybe(rnd.randrange(-40, 40) / 4),
        "v": maybe(rnd.randrange(-100, 100)),
    } for i in range(ROWS)]


@pytest.fixture(scope="module", params=["memory", "file"])
def engines(request, tmp_path_factory):
    rows = random_rows()
    db = storage_of_kind(request.param, tmp_path_factory.mktemp("frames"))
    db.create_table("t", SCHEMA)
    db.use_table("t")
    db.store_columnar({c: [r[c] for r in rows] for c in SCHEMA})
    if request.param == "file":
        db.flush()
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t (id INTEGER, p TEXT, k INTEGER, x REAL, v INTEGER)")
    lite.executemany("INSERT INTO t VALUES (:id, :p, :k, :x, :v)", rows)
    duck = None
    if duckdb is not None:
        duck = duckdb.connect()
        duck.execute("CREATE TABLE t (id BIGINT, p VARCHAR, k BIGINT, x DOUBLE, v BIGINT)")
        duck.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)", [tuple(r.values()) for r in rows])
    yield db, lite, duck
    db.close()


AGGREGATES = ["SUM(v)", "AVG(v)", "COUNT(v)", "COUNT(*)", "MIN(v)", "MAX(v)", "SUM(x)", "AVG(x)", "MIN(x)",
              "MAX(x)"]
VALUES = ["FIRST_VALUE(v)", "LAST_VALUE(x)", "NTH_VALUE(v, 3)"]

# (ORDER BY, frame): aggregates over tied and NULL keys (ROWS frames break
# the ties by id so that every engine picks the same rows); value functions
# read rows by position, so their RANGE frames order by the unique id.
FRAMES = [
    ("", ""),
    ("k NULLS LAST", ""),
    ("k DESC NULLS FIRST", ""),
    ("k NULLS LAST, id", "ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW"),
    ("k NULLS LAST, id", "ROWS 4 PRECEDING"),
    ("k NULLS LAST, id", "ROWS BETWEEN 3 PRECEDING AND 2 FOLLOWING"),
    ("k DESC NULLS FIRST, id", "ROWS BETWEEN 5 PRECEDING AND 2 PRECEDING"),
    ("k NULLS LAST, id", "ROWS BETWEEN 2 FOLLOWING AND 5 FOLLOWING"),
    ("k NULLS LAST, id", "ROWS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING"),
    ("k NULLS LAST, id", "ROWS BETWEEN 0 PRECEDING AND 0 FOLLOWING"),
    ("k NULLS LAST, id", "ROWS BETWEEN 1 PRECEDING AND UNBOUNDED FOLLOWING"),
    ("k NULLS LAST", "RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW"),
    ("k NULLS LAST", "RANGE BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING"),
    ("k NULLS LAST", "RANGE BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING"),
    ("k NULLS LAST", "RANGE BETWEEN 3 PRECEDING AND 2 FOLLOWING"),
    ("k NULLS FIRST", "RANGE BETWEEN 1 FOLLOWING AND 4 FOLLOWING"),
    ("k DESC NULLS LAST", "RANGE BETWEEN 6 PRECEDING AND 1 PRECEDING"),
    ("k DESC NULLS FIRST", "RANGE BETWEEN CURRENT ROW AND 3 FOLLOWING"),
    ("x NULLS LAST", "RANGE BETWEEN 2 PRECEDING AND CURRENT ROW"),
    ("id", "RANGE BETWEEN 10 PRECEDING AND 5 FOLLOWING"),
    ("id DESC", "RANGE BETWEEN 2 FOLLOWING AND 30 FOLLOWING"),
]


def over(order, frame, partition="PARTITION BY p"):
    order_by = f" ORDER BY {order}" if order else ""
    return f"OVER ({partition}{order_by}{' ' + frame if frame else ''})"


def functions_for(order):
    # Value functions only where the window order is total.
    total = not order or "id" in order
    return AGGREGATES + (VALUES if total and order else [])


@pytest.mark.parametrize("order,frame", FRAMES)
@pytest.mark.parametrize("partition", ["PARTITION BY p", ""])
def test_frames_match_sqlite_and_duckdb(engines, order, frame, partition):
    db, lite, duck = engines
    items = ", ".join(f"{f} {over(order, frame, partition)} AS w{i}" for i, f in enumerate(functions_for(order)))
    sql = f"SELECT id, {items} FROM t ORDER BY id"
    got = zarn_rows(db, sql)
    assert same_rows(got, [tuple(r) for r in lite.execute(sql).fetchall()], True), sql
    if duck is not None:
        assert same_rows(got, [tuple(r) for r in duck.execute(sql).fetchall()], True), sql
    assert same_rows(general_road(db, sql), got, True), sql


def test_frames_under_a_where_and_a_row_number_bound(engines):
    # Rows cut by WHERE before the windows, and an outer bound on a
    # ROW_NUMBER beside a framed aggregate: that aggregate still sees every
    # row of its partition.
    db, lite, duck = engines
    inner = ("SELECT id, p, ROW_NUMBER() OVER (PARTITION BY p ORDER BY k NULLS LAST, id) AS rn, "
             "SUM(v) OVER (PARTITION BY p ORDER BY k NULLS LAST, id ROWS BETWEEN 2 PRECEDING AND 2 FOLLOWING) AS s, "
             "COUNT(*) OVER (PARTITION BY p ORDER BY k NULLS LAST RANGE BETWEEN 2 PRECEDING AND 2 FOLLOWING) AS c "
             "FROM t WHERE v > -50")
    sql = f"SELECT * FROM ({inner}) q WHERE rn <= 3 ORDER BY id"
    got = zarn_rows(db, sql)
    assert len(got) == 9
    assert same_rows(got, [tuple(r) for r in lite.execute(sql).fetchall()], True)
    assert same_rows(general_road(db, sql), got, True)


@pytest.fixture
def small(tmp_path):
    db = storage_of_kind("memory", tmp_path)
    db.execute("CREATE TABLE t (k BIGINT, g VARCHAR, v BIGINT, x DOUBLE)")
    db.execute("INSERT INTO t VALUES (1,'a',3,NULL),(2,'a',5,NULL),(3,'b',7,NULL),(4,'b',1,NULL),(5,'a',2,NULL)")
    yield db
    db.close()


def column(db, sql):
    return next(iter(db.execute(sql)["columns_dict"].values()))


@pytest.mark.parametrize("item,want", [
    ("COUNT(*) OVER (ORDER BY k)", [1, 2, 3, 4, 5]),
    ("AVG(v) OVER (ORDER BY k)", [3.0, 4.0, 5.0, 4.0, 3.6]),
    ("MIN(v) OVER (ORDER BY k)", [3, 3, 3, 1, 1]),
    ("MAX(v) OVER (ORDER BY k ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)", [3, 5, 7, 7, 7]),
    ("LAST_VALUE(v) OVER (ORDER BY k)", [3, 5, 7, 1, 2]),
    ("NTH_VALUE(v, 2) OVER (ORDER BY k)", [None, 5, 5, 5, 5]),
    ("COUNT(x) OVER (PARTITION BY g)", [0, 0, 0, 0, 0]),
    # Only NULLs, or no row at all, in the frame: NULL (COUNT 0).
    ("SUM(x) OVER (ORDER BY k)", [None] * 5),
    ("AVG(x) OVER ()", [None] * 5),
    ("SUM(v) OVER (ORDER BY k ROWS BETWEEN 1 FOLLOWING AND 1 FOLLOWING)", [5, 7, 1, 2, None]),
    ("COUNT(v) OVER (ORDER BY k ROWS BETWEEN 3 PRECEDING AND 2 PRECEDING)", [0, 0, 1, 2, 2]),
    ("MAX(v) OVER (ORDER BY k ROWS BETWEEN 9 FOLLOWING AND UNBOUNDED FOLLOWING)", [None] * 5),
    # Peers share a frame: g's groups under ORDER BY g.
    ("SUM(v) OVER (ORDER BY g)", [10, 10, 18, 18, 10]),
    ("SUM(v) OVER (ORDER BY g) * 2", [20, 20, 36, 36, 20]),
    ("RUNNING_SUM(x) OVER (ORDER BY k)", [0.0] * 5),
])
def test_frames_of_a_small_table(small, item, want):
    assert column(small, f"SELECT {item} AS w FROM t ORDER BY k") == want


def test_integer_sums_overflow_only_past_64_bits(tmp_path):
    db = storage_of_kind("memory", tmp_path)
    db.execute("CREATE TABLE t (k BIGINT, v BIGINT)")
    big = 2**62
    db.execute(f"INSERT INTO t VALUES (1, {big}), (2, {big}), (3, {-big}), (4, {-big})")
    # Frames whose totals fit give them, whatever the partition total ...
    got = column(db, "SELECT SUM(v) OVER (ORDER BY k ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) AS s FROM t "
                     "WHERE k > 1 ORDER BY k")
    assert got == [big, 0, -2**63]
    # ... a frame that does is an error, not a wrapped number.
    with pytest.raises(Exception, match="SUM: integer overflow"):
        db.execute("SELECT SUM(v) OVER (ORDER BY k ROWS BETWEEN CURRENT ROW AND 1 FOLLOWING) FROM t")
    db.close()


@pytest.mark.parametrize("item,message", [
    ("SUM(v) OVER (ORDER BY k ROWS BETWEEN UNBOUNDED FOLLOWING AND CURRENT ROW)", "cannot start at UNBOUNDED FOLLOWING"),
    ("SUM(v) OVER (ORDER BY k ROWS BETWEEN CURRENT ROW AND UNBOUNDED PRECEDING)", "cannot end at UNBOUNDED PRECEDING"),
    ("SUM(v) OVER (ORDER BY k ROWS BETWEEN CURRENT ROW AND 1 PRECEDING)", "cannot end before the side it starts on"),
    ("MIN(v) OVER (ORDER BY k ROWS BETWEEN 1 FOLLOWING AND CURRENT ROW)", "Window frame of MIN"),
    ("COUNT(*) OVER (ORDER BY k ROWS BETWEEN -1 PRECEDING AND CURRENT ROW)", "offset cannot be negative"),
    ("SUM(v) OVER (RANGE BETWEEN 1 PRECEDING AND CURRENT ROW)", "RANGE with an offset needs exactly one ORDER BY"),
    ("SUM(v) OVER (ORDER BY k, v RANGE 1 PRECEDING)", "RANGE with an offset needs exactly one ORDER BY"),
    ("SUM(v) OVER (ORDER BY g RANGE BETWEEN 1 PRECEDING AND CURRENT ROW)", "needs one numeric ORDER BY column"),
    ("RUNNING_SUM(v) OVER (ORDER BY k ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)",
     "Unsupported window frame for RUNNING_SUM"),
])
def test_frames_no_row_can_have_are_refused(small, item, message):
    with pytest.raises(Exception, match=message):
        small.execute(f"SELECT {item} FROM t")
