"""WHERE clauses answered by the storage layer's filtered reads give exactly
what the expression evaluator gives: random tables in every storage state,
random simple predicates, each run as it is (pushed down where it can be)
and with an extra `AND 1 = 1` that no scan filter takes (the evaluator)."""

import random

import pytest

from zarndb._core import ZarnStorage

SCHEMA = {"i": "int64", "j": "int32", "f": "float64", "s": "string", "b": "bool", "g": "int64", "h": "float32",
          "u": "uint32", "ts": "timestamp", "bin": "binary"}
WORDS = ["", "a", "ab", "b", "Ab", "zeta", "é"]
BIG = 2 ** 53
# Integers where doubles stop being exact, and the ends of Int64.
BIG_INTS = [BIG - 1, BIG, BIG + 1, BIG + 2, -BIG - 1, 2 ** 63 - 1, -2 ** 63 + 1, 0]


def random_row(rnd, null_share=0.15):
    def maybe(v):
        return None if rnd.random() < null_share else v
    return {
        "i": maybe(rnd.randint(-20, 20)),
        "j": maybe(rnd.randint(-5, 5)),
        "f": maybe(rnd.choice([rnd.uniform(-20, 20), float(BIG), float(BIG + 2), 0.5, -0.0, float("nan")])),
        "s": maybe(rnd.choice(WORDS)),
        "b": maybe(rnd.random() < 0.5),
        "g": maybe(rnd.choice(BIG_INTS)),
        "h": maybe(rnd.choice([0.5, -2.0, 3.0])),
        "u": maybe(rnd.randint(0, 4000000000)),
        "ts": maybe(rnd.randint(0, 10 ** 15)),
        "bin": maybe(bytes([rnd.randint(0, 255)])),
    }


def literal(rnd, column):
    if column in ("i", "j"):
        return str(rnd.randint(-22, 22))
    if column == "g":
        return str(rnd.choice(BIG_INTS + [BIG + 3]))
    if column == "f":
        return rnd.choice(["0.5", "-3.25", "7", str(BIG), str(BIG + 1), "9007199254740993.0", "-0.0", "1e300"])
    if column == "s":
        return "'" + rnd.choice(WORDS + ["aa", "zz"]) + "'"
    if column == "b":
        return rnd.choice(["true", "false"])
    if column == "_id":
        return str(rnd.randint(-2, 45))
    return rnd.choice(["0.5", "-2", "3.0"])


COLUMNS = ["i", "j", "f", "s", "b", "g", "_id", "h"]
OPS = ["=", "!=", "<>", "<", "<=", ">", ">="]


def leaf(rnd):
    c = rnd.choice(COLUMNS)
    if rnd.random() < 0.15:
        c = "t." + c
    kind = rnd.random()
    if kind < 0.45:
        lit = literal(rnd, c.split(".")[-1])
        op = rnd.choice(OPS)
        return f"{lit} {op} {c}" if rnd.random() < 0.25 else f"{c} {op} {lit}"
    if kind < 0.65:
        bare = c.split(".")[-1]
        # IN lists hold plain literals: no unary minus.
        values = [literal(rnd, bare).lstrip("-") for _ in range(rnd.randint(1, 4))]
        if rnd.random() < 0.2:
            values.append("NULL")
        neg = "NOT " if rnd.random() < 0.15 else ""
        return f"{bare} {neg}IN ({', '.join(values)})"
    if kind < 0.8:
        bare = c.split(".")[-1]
        lo, hi = sorted([literal(rnd, bare), literal(rnd, bare)]) if bare == "s" else \
            (literal(rnd, bare), literal(rnd, bare))
        return f"{bare} BETWEEN {lo} AND {hi}"
    return f"{c.split('.')[-1]} IS {'NOT ' if rnd.random() < 0.5 else ''}NULL"


def predicate(rnd, depth=0):
    if depth < 2 and rnd.random() < 0.4:
        op = rnd.choice(["AND", "OR"])
        return f"({predicate(rnd, depth + 1)}) {op} ({predicate(rnd, depth + 1)})"
    return leaf(rnd)


def answer(db, sql):
    try:
        return db.execute(sql)["columns_dict"]
    except RuntimeError as e:
        return ("error", str(e))


def same(a, b):
    # NaN cells are equal to one another here.
    return repr(a) == repr(b)


STATES = ["memory", "row_log", "flushed", "pending_changes", "flushed_then_buffered"]


def open_db(tmp_path, state):
    if state == "memory":
        return ZarnStorage(f"zarndb_memory:{tmp_path.name}/db", drop_if_exists=True)
    return ZarnStorage(str(tmp_path / "db"))


@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("null_share", [0.15, 0.0])  # without NULLs the filter tests values where they lie
def test_pushed_where_equals_the_evaluator(tmp_path, state, seed, null_share):
    rnd = random.Random(seed * 31 + STATES.index(state) + (0 if null_share else 1000))
    db = open_db(tmp_path, state)
    db.create_table("t", SCHEMA)
    ids = [db.store(random_row(rnd, null_share)) for _ in range(40)]
    if state in ("flushed", "pending_changes", "flushed_then_buffered"):
        db.flush()
    if state == "pending_changes":
        for rid in rnd.sample(ids, 6):
            db.delete(rid)
        for rid in rnd.sample(ids, 4):
            try:
                db.replace(rid, random_row(rnd, null_share))
            except Exception:
                pass  # a row deleted above
    if state == "flushed_then_buffered":
        for _ in range(5):
            db.store(random_row(rnd, null_share))
    answered = 0
    for _ in range(120):
        p = predicate(rnd)
        tail = rnd.choice(["", " ORDER BY _id DESC LIMIT 4", " LIMIT 3", " LIMIT 2 OFFSET 1"])
        pushed = answer(db, f"SELECT * FROM t WHERE {p}{tail}")
        general = answer(db, f"SELECT * FROM t WHERE ({p}) AND 1 = 1{tail}")
        assert same(pushed, general), p + tail
        answered += isinstance(pushed, dict)
    assert answered > 60
    db.close()


@pytest.mark.parametrize("state", STATES)
def test_pushed_reads_keep_date_and_timestamp_types(tmp_path, state):
    import datetime

    import pyarrow as pa

    db = open_db(tmp_path, state)
    db.create_table("t", {"n": "int64", "d": "date", "ts": "timestamp"})
    rows = [{"n": i, "d": datetime.date(2020, 1, 1 + i), "ts": datetime.datetime(2020, 1, 1, 0, 0, i)}
            for i in range(6)]
    rows[4]["d"] = rows[4]["ts"] = None
    for row in rows:
        db.store(row)
    if state != "memory" and state != "row_log":
        db.flush()
    if state == "pending_changes":
        db.delete(2)
    if state == "flushed_then_buffered":
        db.store({"n": 9, "d": datetime.date(2021, 5, 5), "ts": datetime.datetime(2021, 5, 5)})

    def table(sql):
        return pa.ipc.open_stream(db._execute_arrow_ipc(sql)).read_all()

    for where in ["n > 1", "n = 3", "n >= 0 LIMIT 2", "n < 2 OR n = 5"]:
        pushed = table(f"SELECT d, ts FROM t WHERE {where}")
        assert pushed.schema.types == [pa.date32(), pa.timestamp("us")], where
        general = table(f"SELECT d, ts FROM t WHERE ({where.split(' LIMIT')[0]}) AND 1 = 1"
                        + (" LIMIT 2" if "LIMIT" in where else ""))
        assert pushed.equals(general), where
    db.close()


@pytest.mark.parametrize("state", ["memory", "row_log", "flushed"])
def test_pushed_where_over_many_rows_equals_the_evaluator(tmp_path, state):
    # 200,000 rows: row groups of different sizes one after another, and
    # reads whose one batch is longer than a row group, under each shape of
    # filter (a first test alone, first of an AND, an OR first, all or no
    # row, two bounds of one column).
    n = 200_000
    db = open_db(tmp_path, state)
    db.create_table("t", {"i": "int64", "s": "string", "f": "float64"})
    days = [f"1995-{m:02d}-{d:02d}" for m in range(1, 13) for d in range(1, 29)]
    db.store_columnar({"i": [None if k % 97 == 0 else k % 1000 for k in range(n)],
                       "s": [None if k % 89 == 0 else days[(k * 7) % len(days)] for k in range(n)],
                       "f": [float(k % 50) / 4 for k in range(n)]})
    if state == "flushed":
        db.flush()
    shapes = ["s >= '1995-09-01'",
              "s >= '1995-09-01' AND s < '1995-10-01'",
              "i < 20 AND s >= '1995-03-01' AND f > 2.5",
              "(i < 5 OR s = '1995-06-14') AND f < 10",
              "i >= 0 AND s >= '1990-01-01'",
              "i < 0 AND s < '1995-05-05'",
              "s < '1995-02-01' OR i > 990",
              # Two bounds of one column (one test), and pairs that stay two.
              "i >= 100 AND f < 7 AND i < 300 AND f >= 2.5",
              "s > '1995-03-03' AND i <= 400 AND s <= '1995-03-20' AND i > 396",
              "i > 500 AND i > 700 AND s <> '1995-07-07' AND s < '1995-08-01' AND s >= '1995-07-01'",
              "f BETWEEN 1 AND 5 AND f <> 2.5 AND f <= 4"]
    for p in shapes:
        for select in ("COUNT(*), SUM(i), SUM(f)", "i, s, f"):
            pushed = answer(db, f"SELECT {select} FROM t WHERE {p}")
            general = answer(db, f"SELECT {select} FROM t WHERE ({p}) AND 1 = 1")
            assert isinstance(pushed, dict) and same(pushed, general), p
    db.close()


# Integer literals combined by + - * as bounds: the scan filter takes their
# checked 64-bit value, and an overflow stays the evaluator's error.
ARITHMETIC_PREDICATES = [
    "i <= 1 + 10", "i > 2 - 5", "j BETWEEN 0 - 3 AND 2 * 2", "-3 + 1 >= j", "i = 3 * 2 - 10",
    "(i > 10 - 14) OR (j = 1 + 1)", "t.i < 2 * -3 + 1", "f < 2 * 3", "f >= 0 - 4", "u >= 2 * 1000000000",
    "g >= 9223372036854775807 - 1", "g < 9223372036854775807 + 1", "g > -9223372036854775807 - 1",
    "g <= 4611686018427387904 * 2", "_id <= 10 + 5",
]


@pytest.mark.parametrize("state", STATES)
def test_pushed_integer_arithmetic_bounds_equal_the_evaluator(tmp_path, state):
    rnd = random.Random(STATES.index(state) + 77)
    db = open_db(tmp_path, state)
    db.create_table("t", SCHEMA)
    ids = [db.store(random_row(rnd)) for _ in range(40)]
    if state in ("flushed", "pending_changes", "flushed_then_buffered"):
        db.flush()
    if state == "pending_changes":
        for rid in rnd.sample(ids, 6):
            db.delete(rid)
    if state == "flushed_then_buffered":
        for _ in range(5):
            db.store(random_row(rnd))
    answered = 0
    for p in ARITHMETIC_PREDICATES:
        pushed = answer(db, f"SELECT * FROM t WHERE {p}")
        general = answer(db, f"SELECT * FROM t WHERE ({p}) AND 1 = 1")
        assert same(pushed, general), p
        answered += isinstance(pushed, dict) and len(pushed["_id"]) > 0
    assert answered >= 10
    db.close()
