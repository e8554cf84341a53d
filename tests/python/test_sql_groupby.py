"""Aggregation and GROUP BY through `execute`, checked against sqlite3 on the
same rows: random tables (NULLs, duplicate keys, texts with shared prefixes,
negative and huge integers) and random grouped statements, plus the SQL
rules that a differential run over sqlite3 cannot show (types, errors)."""

import datetime
import math
import random
import sqlite3

import pyarrow as pa
import pytest

from sql_rows import same_rows, storage_of_kind, zarn_rows
from zarndb._core import ZarnStorage

SCHEMA = {"k1": "string", "k2": "int64", "k3": "bool", "k4": "float64", "v": "int64", "f": "float64", "s": "string",
          "m": "int64"}
TEXTS = ["item7", "item007", "item70", "item", "", "Item7", "itemz"]
HUGE = 2**55 + 3  # above 2^53: doubles cannot hold it exactly


def random_rows(n, seed):
    rnd = random.Random(seed)

    def maybe(p, value):
        return None if rnd.random() < p else value

    rows = []
    for _ in range(n):
        rows.append({
            "k1": maybe(0.1, rnd.choice(TEXTS)),
            "k2": maybe(0.1, rnd.choice([0, 1, -1, 7, -300, HUGE, -HUGE])),
            "k3": maybe(0.15, rnd.random() < 0.5),
            "k4": maybe(0.1, rnd.choice([0.0, 0.5, -2.25, 1e10])),
            "v": maybe(0.2, rnd.choice([rnd.randint(-1000, 1000), HUGE + rnd.randint(0, 9), -HUGE])),
            "f": maybe(0.2, round(rnd.uniform(-100, 100), 3)),
            "s": maybe(0.2, rnd.choice(TEXTS) + rnd.choice(["", "a", "b"])),
            # AVG over huge values is rounded by sqlite3's double sum: m is small.
            "m": maybe(0.2, rnd.randint(-50, 50)),
        })
    return rows


@pytest.fixture(scope="module", params=["memory", "flushed"])
def pair(request, tmp_path_factory):
    db = storage_of_kind(request.param, tmp_path_factory.mktemp("groupby"))
    db.create_table("t", SCHEMA)
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t (k1 TEXT, k2 INTEGER, k3 INTEGER, k4 REAL, v INTEGER, f REAL, s TEXT, m INTEGER)")
    for row in random_rows(160, seed=11):
        db.store(row)
        lite.execute("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?, ?)", tuple(row[c] for c in SCHEMA))
    if request.param == "flushed":
        db.flush()
    yield db, lite
    db.close()


AGGREGATES = [
    "COUNT(*)", "COUNT(v)", "COUNT(s)", "COUNT(DISTINCT s)", "COUNT(DISTINCT k2)", "SUM(v)", "AVG(m)", "MIN(v)",
    "MAX(v)", "SUM(f)", "AVG(f)", "MIN(f)", "MAX(f)", "MIN(s)", "MAX(s)", "SUM(DISTINCT v)", "AVG(DISTINCT m)",
    "SUM(DISTINCT m)", "MIN(k1)", "MAX(k4)", "SUM(k2)", "COUNT(DISTINCT f)",
]
KEYS = ["k1", "k2", "k3", "k4"]
WHERES = ["", " WHERE v > 0", " WHERE s >= 'item7'", " WHERE f IS NOT NULL AND k2 <> 7"]
HAVINGS = ["", " HAVING COUNT(*) > 1", " HAVING SUM(v) > 0", " HAVING MIN(s) <> 'item'", " HAVING COUNT(DISTINCT s) >= 2"]


def random_statement(rnd):
    keys = rnd.sample(KEYS, rnd.randint(1, 4))
    aggs = rnd.sample(AGGREGATES, rnd.randint(1, 5))
    items = [f"{a} AS a{i}" for i, a in enumerate(aggs)]
    select = keys + items
    rnd.shuffle(select)
    sql = f"SELECT {', '.join(select)} FROM t{rnd.choice(WHERES)} GROUP BY {', '.join(keys)}{rnd.choice(HAVINGS)}"
    ordered = rnd.random() < 0.6
    if ordered:
        # Keys make the order total; NULL placement is stated for both engines.
        order = [f"{k} {'DESC' if rnd.random() < 0.5 else 'ASC'} NULLS {'FIRST' if rnd.random() < 0.5 else 'LAST'}"
                 for k in keys]
        if rnd.random() < 0.5:
            order.insert(0, f"a0 DESC NULLS LAST")
        sql += " ORDER BY " + ", ".join(order)
        if rnd.random() < 0.6:
            sql += f" LIMIT {rnd.randint(0, 6)}"
            if rnd.random() < 0.4:
                sql += f" OFFSET {rnd.randint(0, 4)}"
    return sql, ordered


def test_random_group_by_statements_match_sqlite(pair):
    db, lite = pair
    rnd = random.Random(5)
    for _ in range(150):
        sql, ordered = random_statement(rnd)
        want = [tuple(r) for r in lite.execute(sql).fetchall()]
        got = zarn_rows(db, sql)
        assert same_rows(got, want, ordered), sql


@pytest.mark.parametrize("sql,ordered", [
    ("SELECT COUNT(*), COUNT(v), COUNT(DISTINCT s), SUM(v), AVG(m), MIN(v), MAX(v), SUM(f), AVG(f), MIN(s), MAX(s) FROM t",
     True),
    ("SELECT COUNT(*), SUM(v), AVG(v), MIN(v), MAX(s) FROM t WHERE v > 1000000 AND v < 0", True),
    ("SELECT SUM(DISTINCT v), AVG(DISTINCT m), COUNT(DISTINCT k1) FROM t", True),
    ("SELECT COUNT(*) FROM t WHERE k2 = 7 HAVING COUNT(*) > 1000", True),
    ("SELECT DISTINCT k1, k3 FROM t", False),
    ("SELECT DISTINCT k1 FROM t ORDER BY k1 NULLS FIRST LIMIT 3", True),
    ("SELECT k1, COUNT(*) AS c FROM t GROUP BY k1 HAVING c > 20", False),
    ("SELECT k1, COUNT(*) FROM t GROUP BY k1 ORDER BY COUNT(*) DESC, k1 NULLS FIRST", True),
    ("SELECT k1, SUM(v) AS s FROM t GROUP BY k1 ORDER BY SUM(v) DESC NULLS LAST, k1 NULLS FIRST", True),
    ("SELECT k2, MAX(v) - MIN(v) AS spread FROM t WHERE v BETWEEN -1000 AND 1000 GROUP BY k2", False),
    ("SELECT UPPER(k1) AS u, COUNT(*) FROM t GROUP BY u", False),
    ("SELECT k2, MAX(v) - MIN(v) AS spread, SUM(m) * 2 AS twice FROM t GROUP BY k2 HAVING SUM(m) * 2 > 10", False),
    ("SELECT SUM(v) AS total, k1 FROM t GROUP BY k1", False),
    # Distinct integers of a narrow span (negative, NULL among them) beside a wide one.
    ("SELECT k1, COUNT(DISTINCT m), SUM(DISTINCT m), AVG(DISTINCT m), COUNT(DISTINCT v) FROM t GROUP BY k1", False),
    ("SELECT COUNT(*) AS n, * FROM t WHERE k2 = 7 GROUP BY k1, k2, k3, k4, v, f, s, m HAVING SUM(m) > 0", False),
])
def test_statements_match_sqlite(pair, sql, ordered):
    db, lite = pair
    want = [tuple(r) for r in lite.execute(sql).fetchall()]
    assert same_rows(zarn_rows(db, sql), want, ordered), sql


@pytest.fixture
def db(tmp_path):
    d = ZarnStorage(str(tmp_path / "db"))
    yield d
    d.close()


def arrow_result(db, sql):
    return pa.ipc.open_stream(db._execute_arrow_ipc(sql)).read_all()


def test_keys_and_extremes_keep_their_types(db):
    db.create_table("e", {"d": "date", "ts": "timestamp", "b": "bool", "n": "int64", "x": "float64"})
    rows = [(18000, 1_600_000_000_000_001, True, 2**62 + 1, float("nan")), (18000, 1_600_000_000_000_000, True, 2**62, 0.5),
            (None, None, None, None, None), (18001, 1_600_000_000_000_000, False, -5, 2.0)]
    for r in rows:
        db.store(dict(zip(["d", "ts", "b", "n", "x"], r)))
    t = arrow_result(db, "SELECT d, b, COUNT(*) AS c, MIN(ts) AS lo, MAX(ts) AS hi, MAX(n) AS mn, MIN(x) AS lx, "
                         "MAX(x) AS hx FROM e GROUP BY d, b ORDER BY d NULLS FIRST")
    assert [str(f.type) for f in t.schema] == ["date32[day]", "bool", "int64", "timestamp[us]", "timestamp[us]",
                                               "int64", "double", "double"]
    got = t.to_pydict()
    day = datetime.date(1970, 1, 1) + datetime.timedelta(days=18000)
    assert got["d"] == [None, day, day + datetime.timedelta(days=1)]
    assert got["b"] == [None, True, False]
    assert got["c"] == [1, 2, 1]
    assert got["hi"][1] - got["lo"][1] == datetime.timedelta(microseconds=1)
    assert got["mn"] == [None, 2**62 + 1, -5]  # exact above 2^53
    assert got["lx"][1] == 0.5 and math.isnan(got["hx"][1])  # NaN above every number
    t = arrow_result(db, "SELECT ts, MIN(n) AS n FROM e GROUP BY ts ORDER BY ts NULLS FIRST")
    assert str(t.schema.field("ts").type) == "timestamp[us]"
    assert t.to_pydict()["n"] == [None, -5, 2**62 + 1]


def test_null_is_its_own_group(db):
    db.create_table("n", {"i": "int64", "s": "string", "b": "bool"})
    for r in [(0, "", False), (None, None, None), (0, "", False), (None, None, None)]:
        db.store(dict(zip("isb", r)))
    for col in "isb":
        got = db.execute(f"SELECT {col}, COUNT(*) AS c FROM n GROUP BY {col} ORDER BY {col} NULLS FIRST")
        assert got["columns_dict"]["c"] == [2, 2]
        assert got["columns_dict"][col][0] is None


@pytest.mark.parametrize("kind", ["int32", "int64"])
def test_distinct_integers_per_group_at_the_edges_of_their_span(db, kind):
    # Values spanning just under 2^32 - 1 are counted with each group in
    # one word; one more and they are not: both count alike, NULL never.
    low = -(2**31) if kind == "int32" else -(2**40)
    groups = {
        "narrow": [low, low + 2**32 - 2, None, low, low + 2**32 - 2, None],
        "wide": [low, low + 2**32 - 1, low + 2**32 - 1, None],
        "alone": [None, None],
        "twice": [low + 1, low + 1],
    }
    if kind == "int32":
        groups["wide"] = [low, 2**31 - 1, 2**31 - 1, None]
    db.create_table("d", {"g": "string", "v": kind})
    rows = [(g, v) for g, values in groups.items() for v in values]
    random.Random(5).shuffle(rows)
    for g, v in rows:
        db.store({"g": g, "v": v})
    # The column's span decides: the wide group left out, the rest is narrow.
    for where, left_out in (("", None), (" WHERE g <> 'wide'", "wide")):
        want = {g: (len({v for v in values if v is not None}), sum({v for v in values if v is not None}))
                for g, values in groups.items() if g != left_out}
        got = db.execute(f"SELECT g, COUNT(DISTINCT v) AS n, SUM(DISTINCT v) AS s FROM d{where} GROUP BY g")
        cols = got["columns_dict"]
        assert {g: (n, s if s is not None else 0) for g, n, s in zip(cols["g"], cols["n"], cols["s"])} == want


def test_integer_sum_overflow_is_an_error_never_a_rounded_double(db):
    db.create_table("o", {"v": "int64", "k": "int64"})
    for v in [2**62, 2**62, 5]:
        db.store({"v": v, "k": 1})
    with pytest.raises(RuntimeError, match="integer overflow"):
        db.execute("SELECT SUM(v) FROM o")
    with pytest.raises(RuntimeError, match="integer overflow"):
        db.execute("SELECT k, SUM(v) FROM o GROUP BY k")
    assert db.execute("SELECT SUM(v) AS s FROM o WHERE v < 10")["columns_dict"]["s"] == [5]


@pytest.mark.parametrize("sql,message", [
    ("SELECT k, AVG(s) FROM g GROUP BY k", "AVG requires numeric column"),
    ("SELECT SUM(nosuch) FROM g", "Column: nosuch"),
])
def test_errors(db, sql, message):
    db.create_table("g", {"k": "int64", "s": "string"})
    db.store({"k": 1, "s": "a"})
    with pytest.raises(RuntimeError, match=message):
        db.execute(sql)


def test_empty_input(db):
    db.create_table("z", {"k": "int64", "v": "int64"})
    db.store({"k": 1, "v": 1})
    got = db.execute("SELECT COUNT(*) AS c, COUNT(v) AS n, SUM(v) AS s, AVG(v) AS a, MIN(v) AS lo FROM z WHERE v > 5")
    assert got["columns_dict"] == {"c": [0], "n": [0], "s": [None], "a": [None], "lo": [None]}
    got = db.execute("SELECT k, SUM(v) AS s FROM z WHERE v > 5 GROUP BY k")
    assert got["columns_dict"] == {"k": [], "s": []}


def test_memory_budget_fails_cleanly(db, monkeypatch):
    db.create_table("m", {"k": "int64", "s": "string"})
    db.store_columnar({"k": list(range(20000)), "s": [f"s{i}" for i in range(20000)]})
    monkeypatch.setenv("DODI_RIREV_IVADOD_OR", "1")  # MiB: 20000 groups need more
    for sql in ["SELECT k, COUNT(*) FROM m GROUP BY k", "SELECT s, k, COUNT(*) FROM m GROUP BY s, k",
                "SELECT COUNT(DISTINCT s) FROM m", "SELECT DISTINCT s FROM m"]:
        with pytest.raises(MemoryError, match=r"query memory budget exceeded: aggregation state would use \d+ bytes"):
            db.execute(sql)
    assert db.execute("SELECT COUNT(*) AS c, MAX(s) AS top FROM m")["columns_dict"]["c"] == [20000]  # one group fits
    monkeypatch.setenv("DODI_RIREV_IVADOD_OR", "0")  # no budget
    assert len(db.execute("SELECT k, COUNT(*) FROM m GROUP BY k")["columns_dict"]["k"]) == 20000


def test_collect_and_percentile_per_group(db):
    db.create_table("c", {"k": "string", "x": "int64", "f": "float64", "b": "bool"})
    for r in [("a", 1, 0.25, True), ("a", None, 1e21, False), ("a", 3, -0.0, True), ("b", 10, None, None),
              ("a", 1, float("nan"), True)]:
        db.store(dict(zip("kxfb", r)))
    got = db.execute("SELECT k, COLLECT_LIST(x) AS l, COLLECT_SET(x) AS s, COLLECT_SET(b) AS bs, COLLECT_LIST(f) AS fl, "
                     "PERCENTILE_APPROX(x, 0.9) AS p FROM c GROUP BY k ORDER BY k")["columns_dict"]
    assert got == {"k": ["a", "b"], "l": ["1\x003\x001", "10"], "s": ["1\x003", "10"], "bs": ["true\x00false", ""],
                   "fl": ["0.25\x001000000000000000000000\x00-0\x00NaN", ""], "p": [3.0, 10.0]}
    db.create_table("p", {"x": "int64"})
    db.store_columnar({"x": list(range(1, 11))})
    got = db.execute("SELECT PERCENTILE_APPROX(x, 0.9) AS a, PERCENTILE_APPROX(x, 1.5) AS b, "
                     "PERCENTILE_APPROX(x) AS c FROM p")["columns_dict"]
    assert got == {"a": [9.0], "b": [10.0], "c": [6.0]}


SHARED_CALLS = ["SUM(CASE WHEN s = 'item7a' THEN 1 ELSE 0 END)", "SUM(CASE WHEN 'item' = s THEN 1 ELSE 0 END)",
                "SUM(IF(s = 'item70b', 1, 0))", "SUM(CASE WHEN s = 'absent' THEN 1 ELSE 0 END)",
                "SUM(CASE WHEN k1 = 'item7' THEN 1 ELSE 0 END)", "SUM(CASE WHEN k1 = 'Item7' THEN 1 ELSE 0 END)",
                "PERCENTILE_APPROX(f, 0.25)", "PERCENTILE_APPROX(f, 0.5)", "percentile_approx(f, 1.5)",
                "PERCENTILE_APPROX(v * 2, 0.1)", "PERCENTILE_APPROX(v * 2, 0.9)"]


@pytest.mark.parametrize("group_by", ["", " GROUP BY k2", " GROUP BY k1, k3"])
@pytest.mark.parametrize("where", ["", " WHERE v > 0", " WHERE v > 100000000000000000"])
def test_calls_sharing_a_pass_answer_as_each_call_alone(pair, group_by, where):
    # Several text counts over one column, or several percentiles of one
    # argument, are answered by one shared pass: each must equal the call
    # computed alone, in type and NULLs too (also over no rows).
    db, _ = pair
    keys = group_by.replace(" GROUP BY ", "")
    order = f" ORDER BY {keys}" if keys else ""
    lead = f"{keys}, " if keys else ""
    items = ", ".join(f"{c} AS c{i}" for i, c in enumerate(SHARED_CALLS))
    together = arrow_result(db, f"SELECT {lead}{items} FROM t{where}{group_by}{order}")
    for i, call in enumerate(SHARED_CALLS):
        alone = arrow_result(db, f"SELECT {lead}{call} AS c{i} FROM t{where}{group_by}{order}")
        assert together.column(f"c{i}").equals(alone.column(f"c{i}")), call
