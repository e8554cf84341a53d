"""GROUP BY over a filtered scan folded batch by batch answers exactly as the
general road: random tables in every storage state, random grouped
statements (aggregates of columns and of row-wise expressions, WHEREs a scan
filter takes and WHEREs evaluated batch by batch), each run folded (serially
and in parallel), through the scan-group pipeline (ZARN_BATCH_SCAN=0) and by
the general road (every route family switched off)."""

import math
import random

import pytest

from zarndb._core import ZarnStorage

SCHEMA = {"k": "int64", "s": "string", "b": "bool", "f": "float64", "v": "int64", "x": "float64"}
WORDS = ["", "a", "ab", "b", "Ab", "é", "zeta"]


def random_row(rnd):
    def maybe(v):
        return None if rnd.random() < 0.15 else v
    return {
        "k": maybe(rnd.randint(-4, 4)),
        "s": maybe(rnd.choice(WORDS)),
        "b": maybe(rnd.random() < 0.5),
        "f": maybe(rnd.choice([0.0, -0.0, 0.5, float("nan"), -2.25])),
        "v": maybe(rnd.choice([rnd.randint(-100, 100), 2 ** 62, -(2 ** 62)])),
        "x": maybe(rnd.choice([rnd.uniform(-50, 50), float("nan"), -0.0])),
    }


KEYS = [[], ["k"], ["s"], ["b"], ["f"], ["k", "s"], ["s", "b"], ["t.k"]]
WHERES = ["k > -3", "s != 'zz'", "v IS NOT NULL", "k BETWEEN -2 AND 3", "b = true OR k < 0", "s IN ('a', 'b', '')",
          "_id > 3", None, "x > -10.5 AND x <= 20", "f < 0.5", "x >= -0.0", "s = 'é' OR s IN ('ab', 'zeta')",
          # no scan filter takes these: evaluated batch by batch
          "k + 1 > 0", "x * 2 < 10 OR s = 'a'", "f BETWEEN 0.5 - 1 AND 1", "k * 1 = k AND s IS NOT NULL",
          "CASE WHEN b THEN k ELSE 0 END >= 0", "100 / (k + 5) > 30"]
# Row-wise expressions the fold evaluates per batch: float and integer
# arithmetic, CASE sums (NULL where no branch holds), integer division.
EXPRESSIONS = ["x * (1 - f)", "v - k", "CASE WHEN s = 'a' OR b THEN 1 ELSE 0 END", "k + 0.5", "-x", "v / (k + 5)",
               "CASE WHEN k > 0 THEN x END"]


def statement(rnd):
    """A grouped (or, without keys, plain aggregate) statement with {w} for
    its WHERE, and the WHERE that sends it the general road."""
    keys = rnd.choice(KEYS)
    calls = ["COUNT(*)", "COUNT(v)", "COUNT(s)"] + [f"{f}({c})" for f in ("SUM", "AVG", "MIN", "MAX") for c in "vx"]
    calls += [f"{f}({e})" for f in ("SUM", "AVG", "MIN", "COUNT") for e in rnd.sample(EXPRESSIONS, 2)]
    aggs = rnd.sample(calls, rnd.randint(0 if keys else 1, 4))
    if rnd.random() < 0.1:
        aggs.append("COUNT(DISTINCT v)")  # not folded: the pipeline or the general road answers
    items = [k if rnd.random() < 0.8 else f"{k} AS key_{i}" for i, k in enumerate(keys)] + aggs
    where = rnd.choice(WHERES)
    tail = " GROUP BY " + ", ".join(keys) if keys else ""
    if rnd.random() < 0.3:
        tail += f" HAVING COUNT(*) > {rnd.randint(0, 3)}"
    if keys and rnd.random() < 0.4:
        tail += " ORDER BY " + ", ".join(keys) + (" DESC" if rnd.random() < 0.5 else "")
        if rnd.random() < 0.5:
            tail += f" LIMIT {rnd.randint(0, 4)}"
    sql = "SELECT " + ", ".join(items) + " FROM t{w}" + tail
    return sql.format(w=f" WHERE {where}" if where else "")


def general_answer(db, sql):
    db.execute("SET VARIABLE zarn_all_routes = 'off'")
    try:
        return answer(db, sql)
    finally:
        db.execute("SET VARIABLE zarn_all_routes = 'on'")


def answer(db, sql):
    try:
        return db.execute(sql)["columns_dict"]
    except (RuntimeError, ValueError, OSError) as e:
        return ("error", str(e))


def close(a, b):
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(len(a[c]) == len(b[c]) and all(
            x == y or (isinstance(x, float) and isinstance(y, float) and
                       (math.isclose(x, y, rel_tol=1e-9, abs_tol=1e-9) or (math.isnan(x) and math.isnan(y))))
            for x, y in zip(a[c], b[c])) for c in a)
    return a == b


STATES = ["memory", "flushed", "pending_changes", "flushed_then_buffered"]


@pytest.fixture
def env(monkeypatch):
    return monkeypatch


@pytest.mark.parametrize("state", STATES)
def test_folded_group_by_equals_the_general_road(tmp_path, state, env):
    rnd = random.Random(STATES.index(state) + 7)
    if state == "memory":
        db = ZarnStorage(f"zarndb_memory:{tmp_path.name}/db", drop_if_exists=True)
    else:
        db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", SCHEMA)
    ids = []
    for part in range(3):  # several row groups
        ids += [db.store(random_row(rnd)) for _ in range(60)]
        if state != "memory":
            db.flush()
    if state == "pending_changes":
        for rid in rnd.sample(ids, 15):
            db.delete(rid)
        for rid in rnd.sample(ids, 10):
            try:
                db.replace(rid, random_row(rnd))
            except Exception:
                pass  # a row deleted above
    if state == "flushed_then_buffered":
        for _ in range(20):
            db.store(random_row(rnd))
    answered = 0
    for _ in range(60):
        sql = statement(rnd)
        env.delenv("ZARN_BATCH_SCAN", raising=False)
        env.delenv("ZARN_PARALLEL_SCAN", raising=False)
        general = general_answer(db, sql)
        folded = answer(db, sql)
        # The same rows in the same order (groups in order of first rows).
        assert repr(folded) == repr(general), sql
        env.setenv("ZARN_PARALLEL_SCAN", "4")
        assert repr(answer(db, sql)) == repr(general), "parallel: " + sql
        env.delenv("ZARN_PARALLEL_SCAN")
        env.setenv("ZARN_BATCH_SCAN", "0")
        assert repr(answer(db, sql)) == repr(general), "pipeline: " + sql
        answered += isinstance(general, dict)
    assert answered > 40
    db.close()


def test_folded_sums_follow_sql_rules(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"k": "int64", "v": "int64"})
    db.store_batch([{"k": 1, "v": 10}, {"k": 1, "v": None}, {"k": 1, "v": 20}, {"k": 2, "v": None},
                    {"k": 3, "v": 2 ** 62}, {"k": 3, "v": 2 ** 62}])
    db.flush()
    got = db.execute("SELECT k, COUNT(*), SUM(v), AVG(v), MIN(v) FROM t WHERE k < 3 GROUP BY k ORDER BY k")
    assert got["columns_dict"] == {"k": [1, 2], "COUNT(*)": [3, 1], "SUM(v)": [30, None], "AVG(v)": [15.0, None],
                                   "MIN(v)": [10, None]}
    # A sum beyond 64 bits is the general road's overflow error, never a wrapped number.
    with pytest.raises(Exception, match="overflow"):
        db.execute("SELECT k, SUM(v) FROM t WHERE k = 3 GROUP BY k")
    db.close()


def test_integer_sums_overflow_only_when_the_total_does(tmp_path):
    # A running sum that leaves 64 bits on the way but ends inside them is
    # exact on every road, whatever the order of the rows.
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"k": "int64", "v": "int64"})
    db.store_batch([{"k": 1, "v": 2 ** 63 - 1}, {"k": 1, "v": 1}, {"k": 1, "v": -5}])
    db.flush()
    for where in ("", " WHERE k = 1", " WHERE k = 1 AND 1 = 1"):
        assert db.execute(f"SELECT SUM(v) AS s FROM t{where}")["columns_dict"] == {"s": [2 ** 63 - 5]}
        assert db.execute(f"SELECT k, SUM(v) AS s FROM t{where} GROUP BY k")["columns_dict"] == {
            "k": [1], "s": [2 ** 63 - 5]}
    db.store({"k": 1, "v": 10})
    with pytest.raises(Exception, match="overflow"):
        db.execute("SELECT SUM(v) FROM t WHERE 1 = 1")
    db.close()


def test_plain_aggregates_over_columns_without_nulls_round_as_the_general_road(tmp_path, env):
    # Float sums whose rounding depends on the order of the additions.
    rnd = random.Random(5)
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"k": "int64", "x": "float64"})
    for _ in range(3):
        db.store_columnar({"k": [rnd.randint(-2 ** 40, 2 ** 40) for _ in range(5000)],
                           "x": [rnd.choice([1e16, -1e16, 0.1, 3.3, -0.0, 7e-5]) * rnd.random() for _ in range(5000)]})
        db.flush()
    sql = "SELECT COUNT(*), SUM(x), AVG(x), MIN(x), MAX(x), SUM(k), AVG(k), MIN(k), MAX(k) FROM t"
    general = answer(db, sql + " WHERE 1 = 1")
    assert repr(answer(db, sql)) == repr(general)
    assert repr(answer(db, sql + " WHERE k > -5000000000000")) == repr(answer(db, sql + " WHERE k > -5000000000000 AND 1 = 1"))
    env.setenv("ZARN_PARALLEL_SCAN", "3")
    assert close(answer(db, sql), general)
    db.close()


def test_text_keys_stored_as_a_dictionary_group_as_the_general_road(tmp_path, env):
    # Groups of thousands of rows store low-cardinality text as a dictionary.
    rnd = random.Random(11)
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"s": "string", "v": "int64"})
    for _ in range(3):
        db.store_columnar({"s": [rnd.choice(WORDS + [None]) for _ in range(3000)],
                           "v": [rnd.randint(-9, 9) for _ in range(3000)]})
        db.flush()
    for sql in ("SELECT s, COUNT(*), SUM(v), COUNT(s) FROM t{w} GROUP BY s",
                "SELECT s, MIN(v), MAX(v) FROM t{w} GROUP BY s HAVING COUNT(*) > 10 ORDER BY s"):
        general = answer(db, sql.format(w=" WHERE 1 = 1"))
        assert repr(answer(db, sql.format(w=""))) == repr(general)
        assert repr(answer(db, sql.format(w=" WHERE v > 0"))) == repr(answer(db, sql.format(w=" WHERE v > 0 AND 1 = 1")))
        env.setenv("ZARN_PARALLEL_SCAN", "3")
        assert repr(answer(db, sql.format(w=""))) == repr(general)
        env.delenv("ZARN_PARALLEL_SCAN")
    db.close()


def route_taken(db, sql):
    plan = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0]
    return [line.split(":", 1)[1].strip() for line in plan.split("\n") if line.strip().startswith("Actual Path:")]


@pytest.fixture
def priced(tmp_path):
    """Rows in row groups and in the row log, with NULLs, a NaN, zeros to
    divide by and deleted rows."""
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"flag": "string", "status": "string", "price": "float64", "disc": "float64",
                          "qty": "int64", "day": "string"})
    rows = [{"flag": "AR"[i % 2], "status": "FO"[i % 3 == 0], "price": None if i % 11 == 0 else i * 1.1,
             "disc": float("nan") if i == 7 else (i % 10) / 100, "qty": i % 5, "day": f"1995-0{1 + i % 9}-01"}
            for i in range(400)]
    db.store_batch(rows[:300])
    db.flush()
    db.store_columnar({c: [r[c] for r in rows[300:]] for c in rows[0]})
    db.execute("DELETE FROM t WHERE qty = 3 AND flag = 'A'")
    yield db
    db.close()


# The statements of the shapes the fold now takes: sums of expressions and
# CASE counts per text keys, WHEREs no scan filter expresses.
FOLDED = [
    "SELECT flag, status, SUM(price * (1 - disc)) AS a, SUM(price * (1 - disc) * (1 + disc)), AVG(price), "
    "AVG(disc), COUNT(*) FROM t WHERE day <= '1995-07-01' GROUP BY flag, status ORDER BY flag, status",
    "SELECT SUM(price * disc) FROM t WHERE day >= '1995-02-01' AND day < '1995-06-01' "
    "AND disc BETWEEN 0.06 - 0.01 AND 0.06 + 0.01 AND qty < 4",
    "SELECT status, SUM(CASE WHEN flag = 'A' OR qty = 1 THEN 1 ELSE 0 END) AS high, "
    "SUM(CASE WHEN flag <> 'A' AND qty <> 1 THEN 1 ELSE 0 END) AS low FROM t GROUP BY status ORDER BY status",
    "SELECT MIN(price - qty), MAX(qty * 2), COUNT(CASE WHEN disc > 0.05 THEN 1 END) FROM t WHERE qty * 2 > 1",
    # a division by zero on rows WHERE rejects fails nothing
    "SELECT flag, SUM(100 / qty) FROM t WHERE qty <> 0 GROUP BY flag ORDER BY flag",
    "SELECT SUM(price) FROM t WHERE qty + 100 < 0",
    # conjuncts a scan filter takes, the rest evaluated over the rows they keep
    "SELECT status, COUNT(*), SUM(price) FROM t WHERE day >= '1995-03-01' AND flag < status AND qty IN (1, 2) "
    "GROUP BY status ORDER BY status",
    "SELECT flag, SUM(qty) FROM t WHERE qty <> 0 AND 100 / qty > 30 GROUP BY flag ORDER BY flag",
    # float arithmetic over rows a WHERE rejects fails nothing (evaluated
    # over whole batches); integer arithmetic that would overflow on them
    # is evaluated over the kept rows alone
    "SELECT status, SUM(-price + 2.5 * (1 - disc)), AVG(price * price), COUNT(disc * 3) FROM t "
    "WHERE qty < 3 AND day > '1995-02-01' GROUP BY status ORDER BY status",
    "SELECT flag, MAX(qty * 4611686018427387904), SUM(price * (qty + 1)) FROM t WHERE qty < 2 "
    "GROUP BY flag ORDER BY flag",
]


@pytest.mark.parametrize("sql", FOLDED)
def test_expression_aggregates_fold_as_the_general_road(priced, sql):
    # The few rows a selective scan names go to the general aggregation by
    # a route of the "scan" family, and sums of float products under a
    # WHERE tested on the stored codes to the "fused" family's; with those
    # families off the fold takes every one of these statements.
    priced.execute("SET VARIABLE zarn_scan_routes = 'off'")
    priced.execute("SET VARIABLE zarn_fused_routes = 'off'")
    try:
        assert route_taken(priced, sql)[0].startswith("batched_scan_pipeline"), sql
        folded = answer(priced, sql)
    finally:
        priced.execute("SET VARIABLE zarn_scan_routes = 'on'")
        priced.execute("SET VARIABLE zarn_fused_routes = 'on'")
    assert repr(folded) == repr(general_answer(priced, sql))
    assert repr(answer(priced, sql)) == repr(general_answer(priced, sql))


def test_a_residual_where_is_never_dropped(priced):
    # COUNT(DISTINCT) is not folded: the statement goes elsewhere with its
    # whole WHERE, the part no scan filter takes included.
    sql = "SELECT flag, COUNT(DISTINCT qty), COUNT(*) FROM t WHERE qty <> 0 AND flag < status GROUP BY flag ORDER BY flag"
    assert repr(answer(priced, sql)) == repr(general_answer(priced, sql))


def test_expression_errors_are_the_general_roads(priced):
    sql = "SELECT flag, SUM(100 / qty) FROM t GROUP BY flag"
    folded, general = answer(priced, sql), general_answer(priced, sql)
    assert folded[0] == "error" and folded == general


# Float sums whose rounding follows the order of the additions, over many
# row groups folded in partitions: values with and without NULLs, a few
# groups by integer and text keys, no key, and a key of thousands of values.
ORDERED = [
    "SELECT k, SUM(x), AVG(x), SUM(x * (1 - f)), COUNT(*) FROM t{w} GROUP BY k",
    "SELECT s, k, SUM(f), MIN(x), AVG(x * f) FROM t{w} GROUP BY s, k ORDER BY s, k",
    "SELECT SUM(x), AVG(x * f), SUM(f), COUNT(x) FROM t{w}",
    "SELECT u, SUM(x), SUM(f) FROM t{w} GROUP BY u",
]


@pytest.mark.parametrize("rows, parallel, pending", [(24_000, "4", False), (24_000, "4", True), (240_000, None, False)])
def test_float_sums_of_partitioned_folds_round_as_a_serial_fold(tmp_path, env, rows, parallel, pending):
    rnd = random.Random(rows)
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"k": "int64", "s": "string", "u": "int64", "x": "float64", "f": "float64"})
    scale = [1e16, -1e16, 0.1, 3.3, -0.0, 7e-5, 1e-3]

    def columns(n):
        return {"k": [None if rnd.random() < 0.05 else rnd.randint(0, 4) for _ in range(n)],
                "s": [rnd.choice(["a", "b", "c"]) for _ in range(n)],
                "u": [rnd.randint(0, 5000) for _ in range(n)],
                "x": [None if rnd.random() < 0.1 else rnd.choice(scale) * rnd.random() for _ in range(n)],
                "f": [rnd.choice(scale) * rnd.random() for _ in range(n)]}
    for _ in range(8):
        db.store_columnar(columns(rows // 8))
        db.flush()
    if pending:  # deletes pending beside the file and rows in the row log
        db.execute("DELETE FROM t WHERE u < 400")
        db.store_columnar(columns(500))
    if parallel:
        env.setenv("ZARN_PARALLEL_SCAN", parallel)
    db.execute("SET VARIABLE zarn_group_routes = 'off'")  # the integer key's own route
    for sql in ORDERED:
        for where in ("", " WHERE k < 4 AND f * 2 > -1e15"):
            statement = sql.format(w=where)
            assert route_taken(db, statement)[0].startswith("batched_scan_pipeline"), statement
            assert repr(answer(db, statement)) == repr(general_answer(db, statement)), statement
    db.close()


def test_float_sums_of_many_row_groups_hold_few_values_at_once(tmp_path, env):
    # Folded in partitions, the float values waiting for their sums in row
    # order are a few partitions' at a time, not the table's: these sums over
    # 80,000 rows fit a budget their values together (3.8 MB) do not.
    rnd = random.Random(3)
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"k": "int64", "x": "float64", "y": "float64"})
    for _ in range(40):
        db.store_columnar({"k": [rnd.randint(0, 3) for _ in range(2000)],
                           "x": [rnd.random() * 1e6 for _ in range(2000)], "y": [rnd.random() for _ in range(2000)]})
        db.flush()
    sql = "SELECT k, SUM(x), AVG(x), SUM(y), SUM(x * y), AVG(x - y) FROM t GROUP BY k ORDER BY k"
    general = general_answer(db, sql)
    env.setenv("ZARN_PARALLEL_SCAN", "2")
    db.execute("SET VARIABLE zarn_group_routes = 'off'")
    db.execute("SET VARIABLE zarn_memory_budget_mib = 2")
    assert route_taken(db, sql)[0].startswith("batched_scan_pipeline")
    assert repr(answer(db, sql)) == repr(general)
    db.close()


@pytest.mark.parametrize("pending", [False, True])
def test_two_keys_of_many_values_group_as_the_general_road(tmp_path, env, pending):
    # Pairs of key codes on both sides of the point where the fold stops
    # finding a pair's group by table and finds it by hash: first values of
    # each key met early and late, NULL keys, row groups of different sizes,
    # and deleted rows pending beside the file and rows in the row log.
    rnd = random.Random(5)
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"a": "int64", "s": "string", "x": "float64", "v": "int64"})

    def columns(n, wide):
        return {"a": [None if rnd.random() < 0.03 else rnd.randint(0, 150 if wide else 5) for _ in range(n)],
                "s": [None if rnd.random() < 0.03 else f"w{rnd.randint(0, 90 if wide else 3)}" for _ in range(n)],
                "x": [rnd.choice([1e16, -1e16, 0.1, 3.3, -0.0]) * rnd.random() for _ in range(n)],
                "v": [rnd.randint(-50, 50) for _ in range(n)]}
    for n, wide in ((3000, False), (700, True), (5000, False), (1200, True)):
        db.store_columnar(columns(n, wide))
        db.flush()
    if pending:
        db.execute("DELETE FROM t WHERE v < -40")
        db.store_columnar(columns(300, True))
    db.execute("SET VARIABLE zarn_group_routes = 'off'")
    db.execute("SET VARIABLE zarn_fused_routes = 'off'")
    for parallel in (None, "3"):
        if parallel:
            env.setenv("ZARN_PARALLEL_SCAN", parallel)
        for sql in ("SELECT a, s, COUNT(*), SUM(x), SUM(v), MIN(x) FROM t{w} GROUP BY a, s",
                    "SELECT s, a, AVG(x * 2), COUNT(v) FROM t{w} GROUP BY s, a"):
            for where in ("", " WHERE v > -45 AND x * 2 > -1e15"):
                statement = sql.format(w=where)
                assert route_taken(db, statement)[0].startswith("batched_scan_pipeline"), statement
                got = answer(db, statement)
                assert len(got["a"]) > 1000
                assert repr(got) == repr(general_answer(db, statement)), statement
    db.close()


@pytest.mark.parametrize("keys", [3, 7, 40])
@pytest.mark.parametrize("pending", [False, True])
def test_few_groups_sum_in_row_order_when_folded_in_order(tmp_path, env, keys, pending):
    # Row groups folded by several workers, each group's float values added
    # in row order once their row group's turn comes: up to four groups
    # (three keys and NULL), up to eight, and many. NaN and infinities stay
    # in their own groups (0 and 1), -0.0 and values whose sum depends on
    # the order of adding in every group; deletes pending beside the file
    # and rows in the row log. Bit for bit the general road's; sqlite3
    # agrees on the counts and the sums without cancellation.
    import sqlite3
    rnd = random.Random(keys)
    db = ZarnStorage(str(tmp_path / "db"))
    lite = sqlite3.connect(":memory:")
    db.create_table("t", {"g": "int64", "x": "float64", "y": "float64", "v": "int64"})
    lite.execute("CREATE TABLE t (g INTEGER, x REAL, y REAL, v INTEGER)")
    special = {0: [float("nan")], 1: [float("inf"), float("-inf")]}

    def columns(n):
        g = [None if rnd.random() < 0.04 else rnd.randrange(keys) for _ in range(n)]
        x = [None if rnd.random() < 0.05 else
             rnd.choice(special[k]) if k in special and rnd.random() < 0.002 else
             rnd.choice([1e16, -1e16, 0.1, 3.3, -0.0, 7e-5]) * rnd.choice([1.0, rnd.random()]) for k in g]
        return {"g": g, "x": x, "y": [rnd.random() for _ in range(n)], "v": [rnd.randint(-50, 50) for _ in range(n)]}

    def store(cols):
        db.store_columnar(cols)
        lite.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", list(zip(cols["g"], cols["x"], cols["y"], cols["v"])))
    for _ in range(12):
        store(columns(2500))
        db.flush()
    if pending:
        db.execute("DELETE FROM t WHERE v < -44")
        lite.execute("DELETE FROM t WHERE v < -44")
        store(columns(700))
    env.setenv("ZARN_PARALLEL_SCAN", "4")
    db.execute("SET VARIABLE zarn_group_routes = 'off'")
    db.execute("SET VARIABLE zarn_fused_routes = 'off'")
    sql = "SELECT g, COUNT(*), COUNT(x), SUM(x), AVG(x), SUM(x * 2 - y), SUM(y) FROM t{w} GROUP BY g ORDER BY g"
    for where in ("", " WHERE v > -40 AND y * 2 < 1.9"):
        statement = sql.format(w=where)
        route = route_taken(db, statement)[0]
        assert route.startswith("batched_scan_pipeline") and "parallel=" in route, route
        got = answer(db, statement)
        assert repr(got) == repr(general_answer(db, statement)), statement
        want = lite.execute(statement.replace("ORDER BY g", "ORDER BY g IS NULL, g")).fetchall()
        assert len(got["g"]) == len(want) == keys + 1
        for row, w in enumerate(want):
            assert (got["g"][row], got["COUNT(*)"][row]) == w[:2]
            if w[0] != 0:  # sqlite3 keeps a NaN as NULL
                assert got["COUNT(x)"][row] == w[2]
            assert math.isclose(got["SUM(y)"][row], w[6], rel_tol=1e-12)
    db.close()


# Several float columns summed in one pass where their rows share groups
# (columns without NULLs), beside columns with NULLs added alone: no key, up
# to four groups, groups past four first met in late row groups, past eight;
# the values added where the batch holds them or copied (few rows kept).
SIDE_BY_SIDE = [
    "SELECT SUM(a), SUM(b), AVG(c), SUM(a * b), SUM(d), COUNT(*) FROM t{w}",
    "SELECT SUM(a), SUM(n), SUM(b), AVG(n * a), SUM(c) FROM t{w}",
    "SELECT g, SUM(a), SUM(b), AVG(c), SUM(a - c), SUM(d), COUNT(*) FROM t{w} GROUP BY g ORDER BY g",
    "SELECT g, SUM(n), SUM(a), SUM(b), SUM(c * 2), AVG(n) FROM t{w} GROUP BY g ORDER BY g",
]


@pytest.mark.parametrize("early, late", [(3, 0), (3, 4), (4, 30)])
def test_float_sums_of_columns_added_side_by_side_round_as_a_serial_fold(tmp_path, env, early, late):
    rnd = random.Random(early * 100 + late)
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"g": "int64", "a": "float64", "b": "float64", "c": "float64", "d": "float64",
                          "n": "float64", "v": "int64"})
    # Magnitudes whose sums depend on the order of the additions, -0.0, and
    # values no sum survives (each in a group of its own).
    scale = [1e16, -1e16, 0.1, 3.3, -0.0, 7e-5, 1e-3]
    specials = {0: [float("nan")], 1: [float("inf"), float("-inf")]}
    for part in range(10):
        n = 2000
        keys = early + (late if part >= 7 else 0)
        g = [rnd.randrange(keys) for _ in range(n)]

        def floats(k):
            if k in specials and rnd.random() < 0.002:
                return rnd.choice(specials[k])
            return rnd.choice(scale) * rnd.choice([1.0, rnd.random()])
        db.store_columnar({"g": g, "a": [floats(k) for k in g], "b": [floats(-1) for _ in g],
                           "c": [rnd.random() for _ in g], "d": [floats(k + 1) for k in g],
                           "n": [None if rnd.random() < 0.1 else floats(-1) for _ in g],
                           "v": [rnd.randint(-50, 50) for _ in g]})
        db.flush()
    env.setenv("ZARN_PARALLEL_SCAN", "4")
    for family in ("group", "fused", "scan"):
        db.execute(f"SET VARIABLE zarn_{family}_routes = 'off'")
    for sql in SIDE_BY_SIDE:
        # Every row, most rows, few rows, most rows through a residual WHERE.
        for where in ("", " WHERE v > -40", " WHERE v > 30", " WHERE v * 2 > -80 AND c < 0.9"):
            statement = sql.format(w=where)
            route = route_taken(db, statement)[0]
            assert route.startswith("batched_scan_pipeline") and "parallel=" in route, (statement, route)
            assert repr(answer(db, statement)) == repr(general_answer(db, statement)), statement
    db.close()


@pytest.mark.parametrize("pending", [False, True])
def test_two_dictionary_keys_group_as_the_general_road(tmp_path, env, pending):
    # Two text keys without NULLs, kept as dictionaries (row groups of
    # thousands of low-cardinality texts), of different sizes and entry
    # orders in every row group, some pairs first met late; a residual WHERE
    # selecting rows; deletes pending beside the file and rows in the row
    # log. Groups in order of first rows and sums bit for bit the general
    # road's; counts and keys as sqlite3 has them.
    import sqlite3
    rnd = random.Random(17)
    db = ZarnStorage(str(tmp_path / "db"))
    lite = sqlite3.connect(":memory:")
    db.create_table("t", {"a": "string", "b": "string", "x": "float64", "v": "int64"})
    lite.execute("CREATE TABLE t (a TEXT, b TEXT, x REAL, v INTEGER)")
    firsts, seconds = ["N", "R", "A", "Q", "é"], ["O", "F", ""]

    def store(part, n):
        a_values = firsts[: 2 + part % 4]
        b_values = seconds[::-1] if part % 2 else seconds[: 1 + part % 3]
        cols = {"a": [rnd.choice(a_values) for _ in range(n)], "b": [rnd.choice(b_values) for _ in range(n)],
                "x": [rnd.choice([1e16, -1e16, 0.5, 3.3, -0.0]) * rnd.random() for _ in range(n)],
                "v": [rnd.randint(-50, 50) for _ in range(n)]}
        db.store_columnar(cols)
        lite.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", list(zip(cols["a"], cols["b"], cols["x"], cols["v"])))
    for part in range(6):
        store(part, 3000)
        db.flush()
    if pending:
        db.execute("DELETE FROM t WHERE v < -45")
        lite.execute("DELETE FROM t WHERE v < -45")
        store(7, 400)
    db.execute("SET VARIABLE zarn_group_routes = 'off'")
    db.execute("SET VARIABLE zarn_fused_routes = 'off'")
    sql = "SELECT a, b, COUNT(*), SUM(x), AVG(x * 2) FROM t WHERE v * 2 > -80{w} GROUP BY a, b"
    for parallel in (None, "3"):
        if parallel:
            env.setenv("ZARN_PARALLEL_SCAN", parallel)
        for where in ("", " AND b <> 'F'"):
            statement = sql.format(w=where)
            assert route_taken(db, statement)[0].startswith("batched_scan_pipeline"), statement
            got = answer(db, statement)
            assert repr(got) == repr(general_answer(db, statement)), statement
            want = sorted(lite.execute(statement.replace("SUM(x), AVG(x * 2)", "0, 0")).fetchall())
            assert sorted(zip(got["a"], got["b"], got["COUNT(*)"])) == [w[:3] for w in want]


# Five partitions: their partial folds merged in pairs leave one over at
# two levels.
@pytest.mark.parametrize("parallel", [None, "3", "5"])
def test_many_groups_with_few_rows_a_batch_fold_as_the_general_road(tmp_path, env, parallel):
    # A WHERE that keeps a fraction of each batch over a key of tens of
    # thousands of values: past the first batches a batch holds far fewer
    # rows than there are groups, and its rows are counted one by one (AVG
    # and COUNT read those counts, with NULLs in one column and none in the
    # other).
    rnd = random.Random(11)
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"u": "int64", "x": "float64", "y": "float64"})
    for _ in range(10):
        db.store_columnar({"u": [rnd.randint(0, 40_000) for _ in range(4000)],
                           "x": [rnd.random() for _ in range(4000)],
                           "y": [None if rnd.random() < 0.2 else rnd.random() * 1e6 for _ in range(4000)]})
        db.flush()
    if parallel:
        env.setenv("ZARN_PARALLEL_SCAN", parallel)
    db.execute("SET VARIABLE zarn_group_routes = 'off'")
    db.execute("SET VARIABLE zarn_fused_routes = 'off'")
    sql = "SELECT u, COUNT(*), SUM(x), AVG(x), COUNT(y), AVG(y), SUM(x * y) FROM t WHERE x < 0.3 GROUP BY u"
    assert route_taken(db, sql)[0].startswith("batched_scan_pipeline")
    got = answer(db, sql)
    assert len(got["u"]) > 8000
    assert repr(got) == repr(general_answer(db, sql))
    db.close()


def fold_as_general_road(db, env, parallel, sqls, least_groups):
    """Each statement folded batch by batch (serially, or in `parallel`
    partitions) with the other grouping routes off answers at least
    `least_groups` groups, exactly the general road's rows in its order; the
    last answer."""
    if parallel:
        env.setenv("ZARN_PARALLEL_SCAN", parallel)
    for family in ("group", "fused", "scan"):
        db.execute(f"SET VARIABLE zarn_{family}_routes = 'off'")
    for sql in sqls:
        assert route_taken(db, sql)[0].startswith("batched_scan_pipeline"), sql
        got = answer(db, sql)
        assert len(got["COUNT(*)"]) >= least_groups, sql
        assert repr(got) == repr(general_answer(db, sql)), sql
    return got


@pytest.mark.parametrize("parallel", [None, "4"])
def test_number_keys_of_many_values_group_as_the_general_road(tmp_path, env, parallel):
    # Integer keys below and past the values found by table (negative, near
    # 2^18, beyond 2^62) and float keys of thousands of values (0.0 beside
    # -0.0, NaN): the lookup table of numbers grows many times in each fold.
    rnd = random.Random(12)
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"i": "int64", "f": "float64", "x": "float64"})

    def key(r):
        return r.choice([r.randint(0, 300_000), r.randint(262_100, 262_200), -r.randint(1, 5000),
                         2 ** 62 + r.randint(0, 3000), None])
    for _ in range(6):
        db.store_columnar({"i": [key(rnd) for _ in range(5000)],
                           "f": [rnd.choice([rnd.randint(0, 4000) / 8, 0.0, -0.0, float("nan"), None])
                                 for _ in range(5000)],
                           "x": [rnd.random() for _ in range(5000)]})
        db.flush()
    fold_as_general_road(db, env, parallel, ["SELECT i, COUNT(*), SUM(x * 2) FROM t WHERE x < 0.9 GROUP BY i",
                                             "SELECT f, COUNT(*), MIN(x * 2) FROM t WHERE x < 0.9 GROUP BY f"], 2501)
    db.close()


@pytest.mark.parametrize("parallel", [None, "4"])
def test_numbered_ids_past_65536_group_as_the_general_road(tmp_path, env, parallel):
    # One integer key of ids 1..130,000 in random order (dense past 65,536,
    # so its codes by value reach past it), no NULL key in the first row
    # group and some in the second half of the later ones (met once
    # thousands of groups were numbered, before their keys come again), the
    # groups answered in order of first appearance.
    rnd = random.Random(13)
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"u": "int64", "x": "float64"})
    for part in range(4):
        db.store_columnar({"u": [None if part and i >= 30_000 and rnd.random() < 0.03 else rnd.randint(1, 130_000)
                                 for i in range(60_000)],
                           "x": [rnd.random() for _ in range(60_000)]})
        db.flush()
    got = fold_as_general_road(db, env, parallel,
                               ["SELECT u, COUNT(*), SUM(x * 3), MAX(x) FROM t WHERE x < 0.6 GROUP BY u"], 80_000)
    assert None in got["u"]
    db.close()


# Float arithmetic of columns without NULLs, as the fold runs it in blocks
# of rows: literals of each kind and on either side, literals combined
# alone (exact decimals), a lone column, negations, a nesting deeper than
# the blocks hold, and values that overflow, vanish or turn NaN.
ARITHMETIC = ["x * (1 - y) * (1 + y)", "1 - x", "x - 1", "x - -3", "-2.5 * x + y", "(2) * x - (0.5)",
              "(0.1 + 0.2) * x", "9007199254740993 * x", "(x)", "-x * y", "x * 1e308 - y * 1e308",
              "x * (y * (x * (y * (x * (y * (x * (y * (x * (y - 1)))))))))", "y * 0.0 - x * -0.0"]


@pytest.mark.parametrize("firsts, seconds", [(["N", "R", "A"], ["O", "F"]), ([f"k{i}" for i in range(23)],
                                                                             [f"m{i}" for i in range(14)])])
@pytest.mark.parametrize("where", ["", " WHERE v > -40", " WHERE v * 2 > -80"])
def test_float_arithmetic_sums_fold_as_the_general_road(tmp_path, env, firsts, seconds, where):
    # Two dictionary keys of few pairs (counted in four tables) and of more
    # (one table), some met first late; every row, rows a scan filter keeps
    # and rows a residual WHERE keeps; folded serially and in parallel.
    rnd = random.Random(29)
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"a": "string", "b": "string", "x": "float64", "y": "float64", "v": "int64"})
    specials = [0.0, -0.0, float("inf"), float("nan"), 1e-320, 7.0]
    for part in range(5):
        n = 2500
        cols = {"a": [rnd.choice(firsts[: 2 + 4 * part]) for _ in range(n)],
                "b": [rnd.choice(seconds[: 1 + 3 * part]) for _ in range(n)]}
        # The values no sum survives stay in one group.
        cols["x"] = [rnd.choice(specials) if (a, b) == (firsts[0], seconds[0]) and rnd.random() < 0.02
                     else rnd.uniform(-1e6, 1e6) for a, b in zip(cols["a"], cols["b"])]
        cols["y"] = [rnd.choice([0.04, 0.06, 0.1, 0.0]) if rnd.random() < 0.7 else rnd.random() for _ in range(n)]
        cols["v"] = [rnd.randint(-50, 50) for _ in range(n)]
        db.store_columnar(cols)
        db.flush()
    for family in ("group", "fused", "scan"):
        db.execute(f"SET VARIABLE zarn_{family}_routes = 'off'")
    items = ", ".join(f"SUM({e}), AVG({e})" for e in ARITHMETIC)
    sql = f"SELECT a, b, COUNT(*), {items} FROM t{where} GROUP BY a, b"
    for parallel in (None, "3"):
        if parallel:
            env.setenv("ZARN_PARALLEL_SCAN", parallel)
        assert route_taken(db, sql)[0].startswith("batched_scan_pipeline"), sql
        assert repr(answer(db, sql)) == repr(general_answer(db, sql)), (sql, parallel)
    db.close()


@pytest.mark.parametrize("parallel", [None, "4"])
@pytest.mark.parametrize("pending", [False, True])
def test_columns_the_filter_alone_reads_fold_as_the_general_road(tmp_path, env, parallel, pending):
    # A date kept as dictionary text and an integer that only the pushed
    # filter tests are left out of the rows read filter first; the same
    # columns as a key, under an aggregate or in a residual WHERE are
    # still read (the fold would decline without them). Filters keeping
    # about half the rows and most of them; pending deletes read whole.
    rnd = random.Random(31)
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"k": "int64", "d": "string", "a": "int64", "p": "float64", "q": "float64"})
    days = [f"1996-0{m}-{d:02d}" for m in range(1, 7) for d in (1, 9, 17, 28)]
    for _ in range(4):
        n = 20_000
        db.store_columnar({"k": [rnd.randint(1, 3000) for _ in range(n)], "d": [rnd.choice(days) for _ in range(n)],
                           "a": [rnd.randint(0, 99) for _ in range(n)], "p": [rnd.uniform(1, 1e5) for _ in range(n)],
                           "q": [rnd.choice([0.0, 0.04, 0.1]) for _ in range(n)]})
        db.flush()
    if pending:
        db.execute("DELETE FROM t WHERE a = 7")
    quarter = "d >= '1996-01-01' AND d < '1996-04-01'"
    fold_as_general_road(db, env, parallel, [
        f"SELECT k, COUNT(*), SUM(p * (1 - q)) FROM t WHERE {quarter} GROUP BY k",
        f"SELECT k, COUNT(*), SUM(p) FROM t WHERE d < '1996-06-01' AND a < 90 GROUP BY k",
        f"SELECT d, COUNT(*), SUM(p) FROM t WHERE {quarter} GROUP BY d",
        f"SELECT k, COUNT(*), COUNT(d), SUM(p) FROM t WHERE {quarter} AND a < 40 GROUP BY k",
        f"SELECT k, COUNT(*), SUM(a * p) FROM t WHERE {quarter} AND a >= 30 GROUP BY k",
        f"SELECT k, COUNT(*), SUM(p) FROM t WHERE {quarter} AND a < 60 AND a * 2 + k > 900 GROUP BY k",
    ], 12)
    db.close()
