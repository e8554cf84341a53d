"""Window value functions and aggregates over text, date, timestamp and
boolean columns: values in the column's own kind, MIN and MAX compared as
plain MIN and MAX compare them, COUNT of the non-NULL values, and SUM / AVG
as plain SUM and AVG answer them. Random rows with NULLs in a few
partitions, checked against DuckDB (and sqlite3 for text) and with the fast
routes switched off."""

import datetime
import random
import sqlite3

import pytest

from sql_rows import general_road, same_rows, zarn_rows
from zarndb._core import ZarnStorage

try:
    import duckdb
except ImportError:  # DuckDB is optional: sqlite3 covers the text cases
    duckdb = None

ROWS = 300
EPOCH = datetime.datetime(1970, 1, 1)


def random_rows(seed=58):
    rnd = random.Random(seed)

    def maybe(text):
        return "NULL" if rnd.random() < 0.15 else text

    rows = []
    for i in range(ROWS):
        day = datetime.date(2020, 1, 1) + datetime.timedelta(days=rnd.randrange(400))
        moment = datetime.datetime(2024, 3, 1) + datetime.timedelta(seconds=rnd.randrange(10**6))
        word = "".join(rnd.choice("abcXYZ") for _ in range(rnd.randrange(4)))
        rows.append(f"({i}, '{rnd.choice('pqr')}', {maybe(repr(word))}, {maybe(repr(str(day)))}, "
                    f"{maybe(repr(moment.strftime('%Y-%m-%d %H:%M:%S')))}, {maybe(rnd.choice(['true', 'false']))})")
    return "INSERT INTO t VALUES " + ", ".join(rows)


@pytest.fixture(scope="module")
def engines(tmp_path_factory):
    insert = random_rows()
    db = ZarnStorage(str(tmp_path_factory.mktemp("kinds") / "db"))
    db.execute("CREATE TABLE t (id BIGINT, p TEXT, s TEXT, d DATE, ts TIMESTAMP, b BOOLEAN)")
    db.execute(insert)
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t (id INTEGER, p TEXT, s TEXT, d TEXT, ts TEXT, b INTEGER)")
    lite.execute(insert)
    duck = None
    if duckdb is not None:
        duck = duckdb.connect()
        duck.execute("CREATE TABLE t (id BIGINT, p VARCHAR, s VARCHAR, d DATE, ts TIMESTAMP, b BOOLEAN)")
        duck.execute(insert)
    yield db, lite, duck
    db.close()


def as_zarn(value):
    """A peer's value as the engine's answer shows it (days, microseconds)."""
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, datetime.datetime):
        return (value - EPOCH) // datetime.timedelta(microseconds=1)
    if isinstance(value, datetime.date):
        return (value - EPOCH.date()).days
    return value


FUNCTIONS = ["FIRST_VALUE({c})", "LAST_VALUE({c})", "NTH_VALUE({c}, 2)", "MIN({c})", "MAX({c})", "COUNT({c})"]
SHIFTS = ["LAG({c})", "LEAD({c}, 2)"]
# ORDER BY the unique id so that every engine picks the same rows.
FRAMES = [
    ("", ""),
    ("id", ""),
    ("id DESC", "ROWS BETWEEN 3 PRECEDING AND 1 FOLLOWING"),
    ("id", "ROWS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING"),
    ("id", "RANGE BETWEEN 6 PRECEDING AND CURRENT ROW"),
]


@pytest.mark.parametrize("column", ["s", "d", "ts", "b"])
@pytest.mark.parametrize("order,frame", FRAMES)
@pytest.mark.parametrize("partition", ["PARTITION BY p", ""])
def test_value_kinds_match_peers(engines, column, order, frame, partition):
    db, lite, duck = engines
    over = f"OVER ({partition}{' ORDER BY ' + order if order else ''}{' ' + frame if frame else ''})"
    # Without an order only the aggregates have one answer.
    calls = FUNCTIONS + (SHIFTS if order and not frame else []) if order else FUNCTIONS[3:]
    items = ", ".join(f"{f.format(c=column)} {over} AS w{i}" for i, f in enumerate(calls))
    sql = f"SELECT id, {items} FROM t ORDER BY id"
    got = zarn_rows(db, sql)
    assert sum(v is not None for r in got for v in r[1:]) > len(got), sql
    if column == "s":
        assert same_rows(got, [tuple(r) for r in lite.execute(sql).fetchall()], True), sql
    if duck is not None:
        want = [tuple(as_zarn(v) for v in r) for r in duck.execute(sql).fetchall()]
        assert same_rows(got, want, True), sql
    assert same_rows(general_road(db, sql), got, True), sql


@pytest.mark.parametrize("column", ["s", "d", "ts", "b"])
def test_whole_partition_extremes_are_group_by_extremes(engines, column):
    db, _, _ = engines
    window = zarn_rows(db, f"SELECT DISTINCT p, MIN({column}) OVER (PARTITION BY p) AS lo, "
                           f"MAX({column}) OVER (PARTITION BY p) AS hi, COUNT({column}) OVER (PARTITION BY p) AS n "
                           "FROM t ORDER BY p")
    grouped = zarn_rows(db, f"SELECT p, MIN({column}), MAX({column}), COUNT({column}) FROM t GROUP BY p ORDER BY p")
    assert window == grouped


@pytest.mark.parametrize("call", ["SUM(s)", "AVG(s)", "SUM(d)", "AVG(ts)", "RUNNING_SUM(d)"])
def test_sums_of_non_numeric_columns_fail_as_plain_sums(engines, call):
    db, _, _ = engines
    plain = call.replace("RUNNING_SUM", "SUM")
    with pytest.raises(Exception) as grouped:
        db.execute(f"SELECT {plain} FROM t")
    order = " ORDER BY id" if call.startswith("RUNNING") else ""
    with pytest.raises(type(grouped.value), match=str(grouped.value)):
        db.execute(f"SELECT {call} OVER (PARTITION BY p{order}) FROM t")


def test_boolean_sums_count_true(engines):
    db, _, _ = engines
    window = zarn_rows(db, "SELECT DISTINCT p, SUM(b) OVER (PARTITION BY p) AS s, AVG(b) OVER (PARTITION BY p) AS a "
                           "FROM t ORDER BY p")
    assert same_rows(window, zarn_rows(db, "SELECT p, SUM(b), AVG(b) FROM t GROUP BY p ORDER BY p"), True)
