"""The fused GROUP BY route ("fast_fused_group_by", family "fused"): a
filtered grouping whose WHERE leaves are tested on the stored codes
(bit-packed integers, dictionary texts and floats, plain numbers and texts)
in the fold's own pass. Tables of 1,000 rows or fewer keep their texts
plain; larger ones as dictionaries. Checked against the general road (every route off) over
every place a table's rows can be in, shown to answer in the clean states
(one or several row groups, compressed or not) and to decline where rows
lie outside the file or its kernels do not cover a chunk; a random run
against DuckDB."""
import math
import random

import pytest

from route_checks import answer, damaged_and_reopened, fill, open_db, routed_and_general, with_switch
from zarndb._core import ZarnStorage

FUSED = "fast_fused_group_by"
SCHEMA = {"region": "string", "status": "string", "qty": "int64", "day": "int64", "f": "float64", "g": "int64",
          "big": "int64", "run": "int64", "u": "string", "n32": "int32"}
HUGE = 2**55 + 3
REGIONS = ["north", "south", "east", "", "North"]
STATUSES = ["open", "held", "closed"]


def row(k):
    return {
        "region": None if k % 17 == 4 else REGIONS[(k * 7) % len(REGIONS)],
        "status": None if k % 13 == 5 else STATUSES[k % 3],
        "qty": None if k % 9 == 2 else (k * 37) % 100,
        "day": None if k % 11 == 6 else (k * 53) % 365,
        "f": [None, float("nan"), -0.0, 0.0, k / 8, -k * 1.5, 1e300][k % 7],
        "g": None if k % 19 == 3 else k % 6 - 2,
        "big": [k - 60, HUGE + k, -HUGE][k % 3],  # too far apart to pack: plain
        "run": k // 50,  # long runs: run-length chunks
        "u": f"user-{k}",  # mostly distinct: kept as plain text
        "n32": k % 4,
    }


def replacement(n):
    return {"region": "south", "status": "open", "qty": 50 + n, "day": 7, "f": 2.5, "g": 9, "big": n, "run": 0,
            "u": "x", "n32": 1}


def route_taken(db, sql):
    try:
        plan = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0]
    except RuntimeError:
        return None
    return [line.split(":", 1)[1].strip() for line in plan.split("\n") if line.strip().startswith("Actual Path:")][0]


def same_as_general(db, sql):
    """The routed answer, equal to the general road's (every route off) and
    to the answer of the other routes (the fused family off)."""
    routed, general = routed_and_general(db, sql, "all")
    assert routed == general, sql
    assert with_switch(db, "fused", "off", lambda: answer(db, sql)) == general, sql
    return routed


# Statements the fused kernels cover: ranges, IN lists, equalities and their
# negations over bit-packed integers, dictionary texts and plain floats,
# IS [NOT] NULL, AND and OR; one text key, an integer key, two keys, a
# SUBSTR key; HAVING, ORDER BY, LIMIT.
COVERED = [
    "SELECT region, COUNT(*), SUM(f) FROM m WHERE qty > 3 GROUP BY region",
    "SELECT region, COUNT(*), SUM(f) FROM m WHERE day BETWEEN 30 AND 200 AND status IN ('open', 'held') AND qty > 3 "
    "GROUP BY region",
    "SELECT g, COUNT(*), SUM(qty) FROM m WHERE day < 100 AND status = 'open' GROUP BY g",
    "SELECT region, COUNT(qty), MIN(qty), MAX(qty), AVG(qty) FROM m WHERE status <> 'held' GROUP BY region",
    "SELECT region, MIN(f), MAX(f), AVG(f), COUNT(f) FROM m WHERE f > 0 OR qty IS NULL GROUP BY region",
    "SELECT region, COUNT(*) AS c FROM m WHERE f = 0 GROUP BY region ORDER BY c DESC, region NULLS FIRST",
    "SELECT region, SUM(qty) FROM m WHERE qty IN (0, 11, 74, 1000) OR day <= 10 GROUP BY region ORDER BY region",
    "SELECT region, COUNT(*) FROM m WHERE qty <> 37 AND f < 1e9 GROUP BY region",
    "SELECT region, status, COUNT(*), SUM(f) FROM m WHERE qty >= 50 GROUP BY region, status",
    "SELECT status, COUNT(*) FROM m WHERE region = 'nowhere' GROUP BY status",
    "SELECT region, COUNT(*) FROM m WHERE region IN ('north', '') AND status IS NOT NULL GROUP BY region",
    "SELECT region AS r, COUNT(*) AS c FROM m WHERE day > 300 OR status IS NULL GROUP BY region "
    "HAVING COUNT(*) > 1 ORDER BY c DESC, r LIMIT 2 OFFSET 1",
    "SELECT SUBSTR(region, 1, 2) AS p, COUNT(*) FROM m WHERE qty < 40 GROUP BY SUBSTR(region, 1, 2)",
    "SELECT g, MAX(f), MIN(day) FROM m WHERE NOT (qty > 50) GROUP BY g ORDER BY g NULLS LAST",
    "SELECT region, COUNT(*) FROM m WHERE qty > 9223372036854775807 GROUP BY region",
    f"SELECT region, COUNT(*), MAX(big) FROM m WHERE big > {HUGE} AND qty > 3 GROUP BY region",
    "SELECT status, COUNT(*) FROM m WHERE u IN ('user-3', 'user-30', 'user-') OR u = 'user-299' GROUP BY status",
    # A float column's <> passes NaN and never NULL, as the evaluator's.
    "SELECT region, COUNT(*), SUM(qty) FROM m WHERE f <> 0 AND f <> 1e300 GROUP BY region",
    "SELECT status, COUNT(*) FROM m WHERE NOT (f <> 1.5) OR f <> -3 GROUP BY status",
    # Indicator sums count the rows in range (NULLs add 0), beside the other aggregates.
    "SELECT region, COUNT(*), SUM(CASE WHEN qty BETWEEN 10 AND 40 THEN 1 ELSE 0 END) AS mid, SUM(f) FROM m "
    "WHERE day < 200 GROUP BY region",
    "SELECT status, SUM(CASE WHEN day >= 100 THEN 1 ELSE 0 END), SUM(CASE WHEN g = 0 THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN run < 3 THEN 1 ELSE 0 END) FROM m WHERE qty > 3 OR region IS NULL GROUP BY status",
    # Indicator sums over plain, run-length and packed columns, ranges that hold no code or every one, two keys.
    "SELECT region, status, SUM(CASE WHEN big > 0 THEN 1 ELSE 0 END), SUM(CASE WHEN run BETWEEN 1 AND 4 THEN 1 "
    "ELSE 0 END), COUNT(*) FROM m WHERE day > 20 GROUP BY region, status",
    "SELECT g, SUM(CASE WHEN qty BETWEEN 40 AND 10 THEN 1 ELSE 0 END), SUM(CASE WHEN qty >= 0 THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN day > 364 THEN 1 ELSE 0 END), COUNT(*) FROM m WHERE status <> 'open' GROUP BY g",
    # NULL tests counted from the validity bits of any kind, NULL keys a group.
    "SELECT region, SUM(CASE WHEN qty IS NULL THEN 1 ELSE 0 END) AS qn, COUNT(CASE WHEN status IS NOT NULL THEN 1 "
    "END), SUM(CASE WHEN f IS NULL THEN 1 ELSE 0 END), SUM(CASE WHEN n32 IS NOT NULL THEN 1 ELSE 0 END) FROM m "
    "WHERE day < 300 OR g IS NULL GROUP BY region",
    "SELECT region, status, COUNT(CASE WHEN day IS NOT NULL THEN day END), SUM(CASE WHEN day > 100 THEN 1 ELSE 0 "
    "END), SUM(CASE WHEN g IS NULL THEN 1 ELSE 0 END) FROM m WHERE qty > 3 GROUP BY region, status",
]

# Leaves the kernels do not take (an Int32 column): the other routes or the
# general road answer them.
UNCOVERED = [
    "SELECT region, COUNT(*) FROM m WHERE n32 = 2 AND qty > 3 GROUP BY region",
]


@pytest.fixture
def table(tmp_path, storage_state):
    db = open_db(tmp_path, storage_state)
    fill(db, "m", SCHEMA, [row(k) for k in range(300)], storage_state, replacement)
    yield db, storage_state
    db.close()


@pytest.mark.parametrize("sql", COVERED + UNCOVERED)
def test_answers_as_the_general_road(table, sql):
    db, state = table
    got = same_as_general(db, sql)
    assert not (isinstance(got, tuple) and got[0] == "error"), got
    taken = route_taken(db, sql)
    if state == "file":
        assert (taken == FUSED) == (sql in COVERED), (sql, taken)
    elif state in ("log_rows", "pending_rows", "memory_db"):
        # Rows in memory or in the row log: never read from the file alone.
        assert taken != FUSED, (state, sql)


def test_the_switch_turns_the_route_off(tmp_path):
    db = open_db(tmp_path, "file")
    fill(db, "m", SCHEMA, [row(k) for k in range(300)], "file")
    sql = COVERED[1]
    assert route_taken(db, sql) == FUSED
    off = with_switch(db, "fused", "off", lambda: (route_taken(db, sql), answer(db, sql)))
    assert off[0] != FUSED
    assert off[1] == answer(db, sql)
    db.close()


@pytest.fixture(scope="module", params=["none", "lz4", "zstd"])
def several_groups(request, tmp_path_factory):
    """Four row groups of different sizes, compressed or not."""
    db = open_db(tmp_path_factory.mktemp("fused"), "file")
    db.create_table("m", SCHEMA)
    db.use_table("m")
    db.set_compression(request.param)
    start = 0
    for count in (1000, 70, 2500, 1):
        db.store_columnar({c: [row(k)[c] for k in range(start, start + count)] for c in SCHEMA})
        db.flush()
        start += count
    yield db, request.param
    db.close()


RUNS = "SELECT region, COUNT(*) FROM m WHERE run = 2 AND qty > 3 GROUP BY region"


def test_several_row_groups_and_written_deletes(several_groups):
    db, compression = several_groups
    for sql in COVERED:
        same_as_general(db, sql)
        assert route_taken(db, sql) == FUSED, sql
    # Long runs are stored run-length encoded here: tested once per run.
    same_as_general(db, RUNS)
    assert route_taken(db, RUNS) == FUSED
    # Deletes pending beside the file (a transaction's, until a flush): the
    # route declines, the answers hold. A flush puts them into the deletion
    # vectors (in place, or by writing compressed groups again), where the
    # route stays and passes over the rows they mark.
    db.execute("BEGIN")
    db.execute("DELETE FROM m WHERE day < 20 OR qty = 5")
    db.execute("COMMIT")
    for sql in COVERED:
        same_as_general(db, sql)
        assert route_taken(db, sql) != FUSED
    db.flush()
    for sql in COVERED:
        same_as_general(db, sql)
        assert route_taken(db, sql) == FUSED, sql


def test_null_keys_are_a_group_and_nan_follows_the_general_road(tmp_path):
    db = open_db(tmp_path, "file")
    rows = [{"region": r, "status": "open", "qty": q, "day": 1, "f": f, "g": 1, "big": 0, "run": 0, "u": "a", "n32": 0}
            for r, q, f in [(None, 5, float("nan")), (None, 7, 1.0), ("a", 5, float("nan")), ("a", None, 2.0),
                            ("b", 9, -0.0), ("b", 9, 0.0), ("", 1, None)] * 5]
    fill(db, "m", SCHEMA, rows, "file")
    sql = ("SELECT region, COUNT(*) AS c, SUM(f) AS s, MIN(f) AS lo, MAX(f) AS hi, AVG(f) AS a FROM m "
           "WHERE qty > 4 OR qty IS NULL GROUP BY region ORDER BY region NULLS FIRST")
    got = same_as_general(db, sql)
    assert route_taken(db, sql) == FUSED
    assert got["region"] == [None, "a", "b"]
    assert got["c"] == [10, 10, 10]
    assert got["s"][0] == "NaN" and got["hi"][0] == "NaN"
    # NOT keeps three-valued logic: a NULL qty passes neither the comparison nor its negation.
    negated = same_as_general(db, "SELECT region, COUNT(*) AS c FROM m WHERE NOT (qty > 4) GROUP BY region")
    assert negated == {"region": [""], "c": [5]}
    db.close()


def test_float_sums_add_in_row_order(tmp_path):
    # Sums whose last bits depend on the order of the additions, over many
    # row groups folded in parallel.
    db = open_db(tmp_path, "file")
    db.create_table("m", {"s": "string", "f": "float64", "g": "int64"})
    db.use_table("m")
    for start in range(0, 300_000, 100_000):
        db.store_columnar({"s": [f"k{k % 13}" for k in range(start, start + 100_000)],
                           "f": [(k % 1000) / 7.0 + 1e12 * (k % 3 == 0) for k in range(start, start + 100_000)],
                           "g": [k % 5 for k in range(start, start + 100_000)]})
        db.flush()
    for sql in ["SELECT s, SUM(f), AVG(f) FROM m WHERE g BETWEEN 1 AND 3 GROUP BY s",
                "SELECT s, SUM(f), AVG(f) FROM m WHERE g = 2 AND s <> 'k3' GROUP BY s",
                "SELECT s, g, SUM(f) FROM m WHERE g = 4 OR s = 'k0' GROUP BY s, g"]:
        same_as_general(db, sql)
        assert route_taken(db, sql) == FUSED, sql
    db.close()


def test_float_sums_by_lanes_of_groups_add_in_row_order(tmp_path):
    # The staged values are listed by lanes of groups (a group's lane: the
    # low bits of its number, 64 lanes at most): one group; 63 groups, a
    # lane each; 65 and 5,000 groups sharing lanes; two keys. Two row groups
    # (two runs), so that one lane's list in a run runs past its largest
    # block several times; NULL keys, NULL values in one row group (the
    # general per-row fold), and deleted rows.
    db = open_db(tmp_path, "file")
    db.create_table("m", {"g1": "int64", "g63": "int64", "g65": "int64", "g5k": "int64", "q": "int64",
                          "f": "float64"})
    db.use_table("m")
    for start, nulls in ((0, False), (120_000, True)):
        ks = range(start, start + 120_000)
        db.store_columnar({"g1": [7] * len(ks), "g63": [k % 63 for k in ks], "g65": [(k * 7) % 65 for k in ks],
                           "g5k": [None if k % 101 == 0 else (k * 31) % 5000 for k in ks],
                           "q": [k % 10 for k in ks],
                           "f": [None if nulls and k % 97 == 0 else (k % 1000) / 7.0 + 1e12 * (k % 3 == 0)
                                 for k in ks]})
        db.flush()
    sqls = [f"SELECT {key}, COUNT(*), SUM(f), AVG(f), COUNT(f) FROM m WHERE q < 8 GROUP BY {key} ORDER BY {key}"
            for key in ("g1", "g63", "g65", "g5k", "g63, g65")]
    sqls.append("SELECT g5k, SUM(f), MIN(f), MAX(f) FROM m WHERE q <> 3 AND g63 < 40 GROUP BY g5k ORDER BY g5k")
    for sql in sqls:
        same_as_general(db, sql)
        assert route_taken(db, sql) == FUSED, sql
    db.execute("DELETE FROM m WHERE q = 5 OR g65 = 64")
    db.flush()
    for sql in sqls:
        same_as_general(db, sql)
        assert route_taken(db, sql) == FUSED, sql
    db.close()


def test_float_counts_where_only_some_row_groups_hold_nulls(tmp_path):
    # A summed float column's count comes from its staged values: row groups
    # without NULLs (the one-column loop) beside one with them and one
    # written before the column existed.
    db = open_db(tmp_path, "file")
    db.create_table("m", {"s": "string", "g": "int64"})
    db.use_table("m")
    db.store_columnar({"s": [f"k{k % 4}" for k in range(3000)], "g": [k % 5 for k in range(3000)]})
    db.flush()
    db.execute("ALTER TABLE m ADD COLUMN f DOUBLE")
    for start, nulls in ((3000, False), (6000, True), (9000, False)):
        db.store_columnar({"s": [f"k{k % 4}" for k in range(start, start + 3000)],
                           "g": [k % 5 for k in range(start, start + 3000)],
                           "f": [None if nulls and k % 3 == 0 else k / 3 for k in range(start, start + 3000)]})
        db.flush()
    for sql in ["SELECT s, COUNT(f), SUM(f), AVG(f), COUNT(*) FROM m WHERE g > 0 GROUP BY s",
                "SELECT s, COUNT(f) AS c, SUM(f) FROM m WHERE g = 1 OR g = 4 GROUP BY s ORDER BY c DESC, s"]:
        got = same_as_general(db, sql)
        assert route_taken(db, sql) == FUSED, sql
    assert got["c"] == [300 + 200 + 300] * 4
    # The group without the column holds only NULLs of it; so do the other
    # routes of counted NULL tests.
    for sql, route in [("SELECT s, SUM(CASE WHEN f IS NULL THEN 1 ELSE 0 END) AS n, COUNT(CASE WHEN f IS NOT NULL "
                        "THEN 1 END) AS k FROM m WHERE g > 0 GROUP BY s ORDER BY s", FUSED),
                       ("SELECT s, SUM(CASE WHEN f IS NULL THEN 1 ELSE 0 END) AS n, COUNT(CASE WHEN f IS NOT NULL "
                        "THEN 1 END) AS k FROM m GROUP BY s ORDER BY s", "cached_group_by")]:
        got = same_as_general(db, sql)
        assert route_taken(db, sql) == route, sql
    assert got["n"] == [750 + 250] * 4 and got["k"] == [2250 - 250] * 4
    db.close()


def test_a_damaged_block_fails_never_skips_rows(tmp_path):
    db = open_db(tmp_path, "file")
    db.create_table("m", {"k": "string", "q": "int64", "x": "float64"})
    db.use_table("m")
    db.set_compression("zstd")
    db.store_columnar({"k": [f"k{i % 5}" for i in range(20000)], "q": [i % 50 for i in range(20000)],
                       "x": [i / 7 for i in range(20000)]})
    db.flush()
    sql = "SELECT k, COUNT(*), SUM(x) FROM m WHERE q > 3 GROUP BY k"
    assert route_taken(db, sql) == FUSED
    db = damaged_and_reopened(db, tmp_path, "m", lambda size: range(300, size - 300, 7))
    routed, general = routed_and_general(db, sql, "all")
    assert isinstance(routed, tuple) and routed[0] == "error", routed
    assert isinstance(general, tuple) and general[0] == "error", general
    db.close()


# ---- a random comparison with DuckDB ----

LEAVES = ["qty > {n}", "qty <= {n}", "qty BETWEEN {n} AND {m}", "qty IN ({n}, {m}, 7)", "qty = {n}", "qty <> {n}",
          "day < {d}", "day >= {d}", "day BETWEEN {d} AND {e}", "status = 'open'", "status IN ('held', 'closed')",
          "status <> 'closed'", "region = 'south'", "region IN ('north', '', 'none')", "f > {x}", "f <= {x}",
          "f = 0", "qty IS NULL", "status IS NOT NULL", "NOT (qty > {n})", "NOT (status = 'open')"]
KEYS = [["region"], ["status"], ["g"], ["region", "status"], ["g", "region"]]
AGGS = ["COUNT(*)", "COUNT(qty)", "SUM(qty)", "MIN(qty)", "MAX(qty)", "AVG(qty)", "SUM(f)", "MIN(f)", "MAX(f)",
        "AVG(f)", "COUNT(f)"]


def random_where(rnd, depth=0):
    if depth < 2 and rnd.random() < 0.5:
        op = rnd.choice([" AND ", " OR "])
        return f"({random_where(rnd, depth + 1)}{op}{random_where(rnd, depth + 1)})"
    n, m = sorted([rnd.randint(-5, 105), rnd.randint(-5, 105)])
    d, e = sorted([rnd.randint(0, 370), rnd.randint(0, 370)])
    return rnd.choice(LEAVES).format(n=n, m=m, d=d, e=e, x=round(rnd.uniform(-300, 300), 1))


def close(a, b):
    if isinstance(a, float) or isinstance(b, float):
        return a is not None and b is not None and (a == b or math.isclose(float(a), float(b), rel_tol=1e-9))
    return a == b


def test_random_filtered_groupings_match_duckdb(tmp_path):
    duckdb = pytest.importorskip("duckdb")
    rnd = random.Random(5)
    db = open_db(tmp_path, "file")
    db.create_table("m", SCHEMA)
    db.use_table("m")
    rows = []
    for k in range(6000):
        r = row(k)
        r["f"] = None if k % 7 == 0 else round(rnd.uniform(-500, 500), 2)  # DuckDB orders NaN otherwise
        rows.append(r)
    for start in range(0, len(rows), 2000):
        db.store_columnar({c: [r[c] for r in rows[start:start + 2000]] for c in SCHEMA})
        db.flush()
    con = duckdb.connect()
    con.execute("CREATE TABLE m (region VARCHAR, status VARCHAR, qty BIGINT, day BIGINT, f DOUBLE, g BIGINT, "
                "big BIGINT, run BIGINT, u VARCHAR, n32 INTEGER)")
    con.executemany("INSERT INTO m VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", [tuple(r[c] for c in SCHEMA) for r in rows])
    taken = 0
    for _ in range(150):
        key = rnd.choice(KEYS)
        picked = rnd.sample(AGGS, rnd.randint(1, 4))
        items = key + [f"{a} AS a{j}" for j, a in enumerate(picked)]
        sql = f"SELECT {', '.join(items)} FROM m WHERE {random_where(rnd)} GROUP BY {', '.join(key)}"
        got = db.execute(sql)["columns_dict"]
        got_rows = sorted(zip(*got.values()), key=repr) if got else []
        want = sorted(con.execute(sql).fetchall(), key=repr)
        assert len(got_rows) == len(want), sql
        for a, b in zip(got_rows, want):
            assert all(close(x, y) for x, y in zip(a, b)), (sql, a, b)
        taken += route_taken(db, sql) == FUSED
    # Most statements are the route's (NOT over an OR, for one, is not).
    assert taken > 100, taken
    db.close()
