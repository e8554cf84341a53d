"""Correlated subqueries linked to the outer row by equalities, which run once
for all outer rows: EXISTS and NOT EXISTS (with further correlated
conditions evaluated per key), IN and NOT IN, scalar aggregates and plain
scalar values. Each statement is compared with sqlite3 and DuckDB on the same
rows, and with the road that runs the subquery per outer row (the join fast
paths switched off): NULL keys that never match, duplicate inner keys that
never duplicate outer rows, keys with no inner rows (COUNT 0, SUM NULL),
NULLs among IN's values, float keys meeting integers, texts, keys of two
columns, subqueries over a join, an outer join of two tables, empty inner
tables, rows pending in memory, deleted and updated."""

import random
import sqlite3

import pytest

from sql_rows import (assert_as_general_road_and_sqlite, join_engines_fixture, same_rows, storage_of_kind,
                      zarn_rows)

duckdb = pytest.importorskip("duckdb")

SCHEMA = {"k": "int64", "k2": "int64", "s": "string", "v": "int64", "w": "float64"}
LITE = "k INTEGER, k2 INTEGER, s TEXT, v INTEGER, w REAL"
DUCK = "k BIGINT, k2 BIGINT, s VARCHAR, v BIGINT, w DOUBLE"


def rows_of(rnd, n, keys):
    pick = lambda values, p_null: None if rnd.random() < p_null else rnd.choice(values)
    return [(pick(range(keys), 0.12), pick(range(3), 0.1), pick(["a", "b", "c", "dd"], 0.15),
             pick(range(-2, 8), 0.15), pick([0.0, -0.0, 1.0, 2.0, 2.5, 3.0], 0.1)) for _ in range(n)]


class Dbs:
    """Tables o (outer), i (inner, duplicate keys), u (unique keys) and e
    (empty) in ZarnDB, sqlite3 and DuckDB; part of each in row groups, the
    rest pending, then a delete and an update pending on i."""

    def __init__(self, tmp_path, kind):
        rnd = random.Random(39)
        self.kind = kind
        self.db = storage_of_kind(kind, tmp_path)
        self.lite = sqlite3.connect(":memory:")
        self.duck = duckdb.connect()
        unique = [(k, k % 3, "abc"[k % 3], k * 2 - 3, float(k)) for k in range(0, 9, 2)]
        tables = {"o": rows_of(rnd, 36, 9), "i": rows_of(rnd, 48, 7), "u": unique, "e": [],
                  # Outer rows enough for the inner table to be read through a
                  # bitmap of their keys.
                  "ob": rows_of(rnd, 400, 300), "ib": rows_of(rnd, 700, 360)}
        for name, rows in tables.items():
            self.db.create_table(name, SCHEMA)
            self.db.use_table(name)
            for n, r in enumerate(rows):
                self.db.store(dict(zip(SCHEMA, r)))
                if n == len(rows) // 2:
                    self.db.flush()
            self.lite.execute(f"CREATE TABLE {name} ({LITE})")
            self.duck.execute(f"CREATE TABLE {name} ({DUCK})")
            if rows:
                self.lite.executemany(f"INSERT INTO {name} VALUES (?, ?, ?, ?, ?)", rows)
                self.duck.executemany(f"INSERT INTO {name} VALUES (?, ?, ?, ?, ?)", rows)
        for sql in ["DELETE FROM i WHERE v = 3", "UPDATE i SET v = 6 WHERE k = 2 AND v < 0", "DELETE FROM ib WHERE v = 3",
                    "DELETE FROM ib WHERE k BETWEEN 40 AND 45"]:
            self.db.execute(sql)
            self.lite.execute(sql)
            self.duck.execute(sql)

    def zarn(self, sql, fast):
        self.db.execute(f"SET VARIABLE zarn_join_fast_paths = '{'on' if fast else 'off'}'")
        try:
            return zarn_rows(self.db, sql)
        finally:
            self.db.execute("SET VARIABLE zarn_join_fast_paths = 'on'")


@pytest.fixture(scope="module", params=["file", "memory"])
def dbs(tmp_path_factory, request):
    d = Dbs(tmp_path_factory.mktemp("correlated"), request.param)
    yield d
    d.db.close()


def plain(v):
    return int(v) if isinstance(v, bool) else v


STATEMENTS = [
    # EXISTS and NOT EXISTS: a set of keys.
    "SELECT o.v, o.s FROM o WHERE EXISTS (SELECT * FROM i WHERE i.k = o.k)",
    "SELECT o.v, o.s FROM o WHERE NOT EXISTS (SELECT 1 FROM i WHERE o.k = i.k AND i.v > 2)",
    "SELECT o.v FROM o WHERE EXISTS (SELECT * FROM i WHERE i.k = o.k AND i.k2 = o.k2 AND i.s IS NOT NULL)",
    "SELECT o.v FROM o WHERE NOT EXISTS (SELECT * FROM i WHERE i.s = o.s)",
    "SELECT o.v, o.w FROM o WHERE EXISTS (SELECT * FROM i WHERE i.w = o.k)",
    "SELECT o.v FROM o WHERE NOT EXISTS (SELECT * FROM e WHERE e.k = o.k)",
    "SELECT o.v FROM o WHERE EXISTS (SELECT * FROM e WHERE e.k = o.k)",
    # ... with further correlated conditions, evaluated per key.
    "SELECT o.v, o.k FROM o WHERE EXISTS (SELECT * FROM i WHERE i.k = o.k AND i.v <> o.v)",
    "SELECT o.v, o.k FROM o WHERE NOT EXISTS (SELECT * FROM i WHERE i.k = o.k AND i.v <> o.v AND i.w > 1.0)",
    "SELECT o.v FROM o WHERE EXISTS (SELECT * FROM i WHERE i.k = o.k AND (i.v < o.v OR i.s = o.s))",
    "SELECT o.v FROM o WHERE NOT EXISTS (SELECT * FROM i WHERE i.s = o.s AND i.v BETWEEN o.v AND o.v + 2)",
    "SELECT a.v, a.k FROM o a WHERE EXISTS (SELECT * FROM o b WHERE b.k = a.k AND b.v <> a.v) "
    "AND NOT EXISTS (SELECT * FROM o c WHERE c.k = a.k AND c.v <> a.v AND c.w > a.w)",
    # Later conjuncts see the rows the earlier ones kept through the columns
    # they name: a column only the select list reads, one only the third
    # conjunct reads, columns of two sides of a join named alike.
    "SELECT a.v, a.s, a.w, a.k2 FROM o a WHERE EXISTS (SELECT * FROM i WHERE i.k = a.k) "
    "AND a.v > (SELECT MIN(u.v) FROM u WHERE u.k2 = a.k2) AND NOT EXISTS (SELECT * FROM i c WHERE c.s = a.s "
    "AND c.v > a.w)",
    "SELECT a.v, b.v, b.s FROM o a JOIN u b ON a.k2 = b.k2 WHERE EXISTS (SELECT * FROM i WHERE i.k = a.k) "
    "AND NOT EXISTS (SELECT * FROM i c WHERE c.k = a.k AND c.v = b.v) AND a.s IN (SELECT i.s FROM i WHERE i.k2 = b.k2)",
    "SELECT ob.k, ob.v FROM ob WHERE NOT EXISTS (SELECT * FROM ib WHERE ib.k = ob.k AND ib.v > ob.v) "
    "AND EXISTS (SELECT * FROM ib WHERE ib.k = ob.k AND ib.v <> ob.v) AND ob.w < (SELECT MAX(ib.w) FROM ib "
    "WHERE ib.k2 = ob.k2)",
    # ... one comparison of an inner column with an outer one, answered by
    # the key's least and greatest values (floats, whose NaN is greatest,
    # by the pairs), either way round, under a WHERE the scan cannot take.
    "SELECT o.v FROM o WHERE EXISTS (SELECT * FROM i WHERE i.k = o.k AND i.v < o.v)",
    # An integer inner column against a float outer one, compared as numbers.
    "SELECT o.v FROM o WHERE EXISTS (SELECT * FROM i WHERE i.k = o.k AND i.v <> o.w)",
    "SELECT o.v FROM o WHERE NOT EXISTS (SELECT * FROM i WHERE i.k = o.k AND o.v <= i.v)",
    "SELECT o.v FROM o WHERE EXISTS (SELECT * FROM i WHERE i.s = o.s AND i.v >= o.k2)",
    "SELECT o.v FROM o WHERE NOT EXISTS (SELECT * FROM i WHERE i.k = o.k AND i.v > o.v AND i.v > i.k2)",
    "SELECT o.v FROM o WHERE EXISTS (SELECT * FROM i WHERE i.k = o.k AND i.k2 = o.k2 AND o.v <> i.v)",
    "SELECT o.w FROM o WHERE EXISTS (SELECT * FROM i WHERE i.k = o.k AND i.w <> o.w)",
    "SELECT o.w FROM o WHERE NOT EXISTS (SELECT * FROM i WHERE i.k = o.k AND i.w >= o.v)",
    # The outer side a join; the subquery over a join of its own.
    "SELECT a.v, b.v FROM o a JOIN u b ON a.k2 = b.k2 WHERE NOT EXISTS (SELECT * FROM i c WHERE c.k = a.k "
    "AND c.v <> b.v)",
    "SELECT o.v FROM o WHERE EXISTS (SELECT * FROM i, u WHERE i.k = o.k AND u.k = i.k AND u.v > 0)",
    # A WHERE of the subquery the scan cannot take (two of its columns
    # compared): only the rows of the outer keys are read, text keys too,
    # and outer keys that are all NULL read none.
    "SELECT o.v FROM o WHERE EXISTS (SELECT * FROM i WHERE i.k = o.k AND i.v > i.k2)",
    "SELECT o.v FROM o WHERE o.k IS NULL AND NOT EXISTS (SELECT * FROM i WHERE i.k = o.k AND i.v > i.k2)",
    "SELECT o.v FROM o WHERE NOT EXISTS (SELECT * FROM i WHERE i.s = o.s AND i.v <> o.v AND i.w < i.v)",
    "SELECT o.v FROM o WHERE o.v IN (SELECT i.v FROM i WHERE i.s = o.s AND i.v >= i.k2)",
    "SELECT o.v, (SELECT SUM(i.v) FROM i WHERE i.k = o.k AND i.v <> i.k2) FROM o",
    "SELECT o.v, (SELECT COUNT(*) FROM i WHERE i.k = o.k AND i.v <> i.k2) FROM o WHERE o.k IS NULL",
    # IN and NOT IN: NULL values of a key make non-members unknown.
    "SELECT o.v FROM o WHERE o.v IN (SELECT i.v FROM i WHERE i.k = o.k)",
    "SELECT o.v FROM o WHERE o.v NOT IN (SELECT i.v FROM i WHERE i.k = o.k)",
    "SELECT o.v FROM o WHERE o.v NOT IN (SELECT i.v FROM i WHERE i.k = o.k AND i.v IS NOT NULL)",
    "SELECT o.v FROM o WHERE o.v IN (SELECT i.v + 1 FROM i WHERE o.s = i.s AND i.k2 > 0)",
    "SELECT o.v FROM o WHERE o.v NOT IN (SELECT e.v FROM e WHERE e.k = o.k)",
    # Scalar aggregates: keys without rows give COUNT 0 and NULL otherwise.
    "SELECT o.v, (SELECT COUNT(*) FROM i WHERE i.k = o.k) FROM o",
    "SELECT o.v, (SELECT COUNT(i.v) FROM i WHERE i.k = o.k AND i.k2 = o.k2) FROM o",
    "SELECT o.v, (SELECT SUM(i.v) FROM i WHERE i.k = o.k AND i.v > 0) FROM o",
    "SELECT o.v, (SELECT COUNT(*) FROM e WHERE e.k = o.k) FROM o",
    "SELECT o.v, (SELECT MAX(e.v) FROM e WHERE e.k = o.k) FROM o",
    "SELECT o.v FROM o WHERE o.v > (SELECT AVG(i.v) FROM i WHERE i.k = o.k)",
    "SELECT o.v FROM o WHERE o.v < (SELECT 0.5 * SUM(i.v) FROM i WHERE i.k = o.k AND i.k2 = o.k2)",
    "SELECT o.v FROM o WHERE o.v = (SELECT COUNT(*) FROM i WHERE i.s = o.s)",
    "SELECT o.v, o.w FROM o WHERE o.v >= (SELECT MIN(i.v) FROM i WHERE i.w = o.w)",
    "SELECT o.v, (SELECT MIN(i.v) FROM i, u WHERE i.k = o.k AND u.k2 = i.k2 AND u.v > 0) FROM o",
    # Over joins only the outer keys' rows are read: text keys, and outer
    # keys that are all NULL.
    "SELECT o.v, (SELECT MIN(i.v) FROM i, u WHERE i.s = o.s AND u.k2 = i.k2) FROM o",
    "SELECT o.v FROM o WHERE o.k IS NULL OR EXISTS (SELECT * FROM i JOIN u ON u.k = i.k WHERE i.k = o.k)",
    "SELECT o.v FROM o WHERE o.k IS NULL AND NOT EXISTS (SELECT * FROM i JOIN u ON u.k = i.k WHERE i.k = o.k)",
    # Hundreds of outer keys, their inner rows read through a bitmap of them.
    "SELECT ob.v, ob.k FROM ob WHERE EXISTS (SELECT * FROM ib WHERE ib.k = ob.k AND ib.v > ib.k2)",
    "SELECT ob.v FROM ob WHERE NOT EXISTS (SELECT * FROM ib WHERE ib.k = ob.k AND ib.v <> ob.v AND ib.w < ib.v)",
    "SELECT ob.v FROM ob WHERE EXISTS (SELECT * FROM ib WHERE ib.k = ob.k AND ib.v < ob.v)",
    "SELECT ob.k, (SELECT SUM(ib.v) FROM ib WHERE ib.k = ob.k AND ib.v <> ib.k2) FROM ob",
    # ... integer keys and an integer column compared: the key's least and
    # greatest values folded as the rows are read (NULL values, NULL keys,
    # keys of two columns), and scalar aggregates keyed by two integers,
    # keys without rows answered over no rows.
    "SELECT ob.v, ob.k FROM ob WHERE EXISTS (SELECT * FROM ib WHERE ib.k = ob.k AND ib.v <> ob.v)",
    "SELECT ob.v FROM ob WHERE NOT EXISTS (SELECT * FROM ib WHERE ib.k = ob.k AND ib.k2 = ob.k2 AND ob.v >= ib.v)",
    "SELECT ob.v FROM ob WHERE NOT EXISTS (SELECT * FROM ib WHERE ib.k = ob.k AND ib.v > ob.k2 AND ib.w < ib.v)",
    "SELECT ob.k, ob.k2, (SELECT SUM(ib.v) FROM ib WHERE ib.k = ob.k AND ib.k2 = ob.k2 AND ib.v > 0) FROM ob",
    "SELECT ob.k, (SELECT COUNT(ib.v) FROM ib WHERE ib.k2 = ob.k2 AND ib.k = ob.k) FROM ob",
    # Keys of two columns read through a bitmap of the first one's outer
    # values, the second compared after (a part's suppliers with more stock
    # than half their sales).
    "SELECT ob.k, ob.k2, ob.v FROM ob WHERE ob.v > (SELECT 0.5 * SUM(ib.v) FROM ib WHERE ib.k = ob.k "
    "AND ib.k2 = ob.k2 AND ib.w >= 1.0 AND ib.w < 3.0)",
    "SELECT ob.k, (SELECT MAX(ib.v) FROM ib WHERE ib.k = ob.k AND ib.s = ob.s) FROM ob WHERE ob.v > 2",
    # The outer rows cut first by the conjuncts the scan answers (ranges of
    # numbers and texts), then the subquery over the survivors: grouped
    # counts, NULL keys, duplicate inner keys, deleted and pending outer rows,
    # no survivor and an empty inner side.
    "SELECT ib.k2, COUNT(*) FROM ib WHERE ib.v >= 1 AND ib.v < 6 AND EXISTS (SELECT * FROM ob WHERE ob.k = ib.k "
    "AND ob.v > ob.k2) GROUP BY ib.k2 ORDER BY ib.k2",
    "SELECT ib.s, COUNT(*) FROM ib WHERE ib.s >= 'b' AND ib.s < 'dd' AND NOT EXISTS (SELECT * FROM ob "
    "WHERE ob.k = ib.k AND ob.v <> ob.k2) GROUP BY ib.s ORDER BY ib.s",
    "SELECT i.v, i.k FROM i WHERE i.k2 IN (0, 2) AND EXISTS (SELECT * FROM o WHERE o.k = i.k AND o.w < o.v)",
    "SELECT i.k, i.v FROM i WHERE i.v > 100 AND EXISTS (SELECT * FROM o WHERE o.k = i.k)",
    "SELECT COUNT(*) FROM ib WHERE ib.k BETWEEN 10 AND 200 AND EXISTS (SELECT * FROM e WHERE e.k = ib.k)",
    "SELECT ib.k, ib.v FROM ib WHERE ib.k < 50 AND ib.v IS NOT NULL AND ib.k IN (SELECT ob.k FROM ob WHERE ob.v = ib.v)",
    # A plain scalar value of a key with at most one row.
    "SELECT o.v, (SELECT u.s FROM u WHERE u.k = o.k) FROM o",
    "SELECT o.v, (SELECT u.v * 2 FROM u WHERE u.k = o.k AND u.k2 = o.k2) FROM o",
]


@pytest.mark.parametrize("sql", STATEMENTS)
def test_correlated_subqueries_agree_with_sqlite_and_duckdb(dbs, sql):
    once = dbs.zarn(sql, True)
    per_row = dbs.zarn(sql, False)
    lite = [tuple(plain(v) for v in r) for r in dbs.lite.execute(sql).fetchall()]
    duck = [tuple(plain(v) for v in r) for r in dbs.duck.execute(sql).fetchall()]
    assert same_rows(lite, duck, False), sql  # the references agree
    assert same_rows(once, lite, False), (sql, once, lite)
    assert same_rows(per_row, lite, False), sql


@pytest.mark.parametrize("sql", [
    "SELECT o.v, (SELECT i.v FROM i WHERE i.k = o.k) FROM o",
    "SELECT o.v FROM o WHERE o.v = (SELECT i.s FROM i WHERE i.s = o.s)",
])
def test_a_scalar_subquery_of_several_rows_stays_an_error(dbs, sql):
    for fast in (True, False):
        with pytest.raises(Exception, match="more than one row"):
            dbs.zarn(sql, fast)


def test_outer_rows_are_cut_by_the_scan_before_the_subquery(dbs):
    # Over rows in row groups and in the row log, with deletes, the outer
    # table is read through its scan filter (the answers are checked against
    # sqlite3 above); rows held in memory take the general read.
    sql = ("SELECT ib.k2, COUNT(*) FROM ib WHERE ib.v >= 1 AND ib.v < 6 AND EXISTS "
           "(SELECT * FROM ob WHERE ob.k = ib.k AND ob.v > ob.k2) GROUP BY ib.k2")
    plan = dbs.db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0]
    taken = [line.split(":", 1)[1].strip() for line in plan.split("\n") if line.strip().startswith("Actual Path:")]
    assert taken, plan
    if dbs.kind == "file":
        assert taken[0].startswith("subquery_scan_pushdown"), plan


def test_outer_rows_without_subquery_rows_ask_no_key(dbs):
    # Outer keys no inner row has (7, 8) and NULL keys: only the answers over
    # no rows, whatever the subquery reads.
    sql = ("SELECT o.k, (SELECT COUNT(*) FROM i WHERE i.k = o.k) AS n, "
           "(SELECT SUM(i.v) FROM i WHERE i.k = o.k) AS m FROM o WHERE o.k IS NULL OR o.k >= 7")
    got = dbs.zarn(sql, True)
    assert got and all(n == 0 and m is None for _, n, m in got)
    assert same_rows(got, dbs.zarn(sql, False), False)


def test_sparse_integer_keys_meet_as_the_reference_says(tmp_path):
    # 400 outer keys spread over about 100,000 values (a bitmap of a few
    # hundred values per key), NULLs and deletes on both sides, rows pending.
    from zarndb._core import ZarnStorage
    db = ZarnStorage(str(tmp_path / "db"))
    lite = sqlite3.connect(":memory:")
    rnd = random.Random(5)
    tables = {"a": [(None if n % 37 == 0 else n * 250, n % 5) for n in range(400)],
              "b": [(None if n % 41 == 0 else rnd.randrange(0, 100_000) // 125 * 125, n % 7) for n in range(3000)]}
    for name, rows in tables.items():
        db.create_table(name, {"k": "int64", "v": "int64"})
        db.use_table(name)
        cut = len(rows) * 2 // 3
        db.store_columnar({"k": [r[0] for r in rows[:cut]], "v": [r[1] for r in rows[:cut]]})
        db.flush()
        db.store_columnar({"k": [r[0] for r in rows[cut:]], "v": [r[1] for r in rows[cut:]]})
        lite.execute(f"CREATE TABLE {name} (k INTEGER, v INTEGER)")
        lite.executemany(f"INSERT INTO {name} VALUES (?, ?)", rows)
    for sql in ["DELETE FROM b WHERE v = 3", "DELETE FROM a WHERE v = 4"]:
        db.execute(sql)
        lite.execute(sql)
    for sql in ["SELECT a.v, COUNT(*) FROM a WHERE a.v < 3 AND EXISTS (SELECT * FROM b WHERE b.k = a.k AND b.v > a.v) "
                "GROUP BY a.v",
                "SELECT a.k FROM a WHERE NOT EXISTS (SELECT * FROM b WHERE b.k = a.k AND b.v > b.k % 3)"]:
        got = zarn_rows(db, sql)
        want = lite.execute(sql).fetchall()
        assert want and same_rows(got, want, False), sql
    db.close()


def keyed_tables():
    """Outer rows `pa` with each key as int64 and int32 (NULLs, keys no
    inner row has, negative keys) and inner tables keyed alike: `pb` with
    many rows per key, `pu` with one row per key apart from keys no outer row
    asks for, `pw` with keys a billion apart."""
    rnd = random.Random(17)
    key = lambda low, high, p_null: None if rnd.random() < p_null else rnd.randrange(low, high)
    columns = lambda names, rows: {c: [r[i] for r in rows] for i, c in enumerate(names)}
    outer = []
    for _ in range(3000):
        k = key(-40, 640, 0.05)
        wide = None if k is None else k * 1_000_000_000
        outer.append((k, k, wide, None if k is None else -wide, key(0, 60, 0.1)))
    inner = [(key(-50, 500, 0.05), key(0, 50, 0.1), None if rnd.random() < 0.1 else rnd.random() * 100,
              rnd.choice(["a", "bb", None, "c"])) for _ in range(6000)]
    wide = [(None if k is None else k * 1_000_000_000, None if k is None else -k * 1_000_000_000, q)
            for k, q in [(key(-50, 500, 0.05), key(0, 50, 0.1)) for _ in range(2000)]]
    unique = [(k, f"s{k}") for k in range(-20, 400, 3)] + [(700, "x"), (700, "y")]
    return {
        "pa": ({"k": "int64", "k32": "int32", "kw": "int64", "kn": "int64", "v": "int64"},
               lambda: columns(["k", "k32", "kw", "kn", "v"], outer)),
        "pb": ({"k": "int64", "q": "int64", "x": "float64", "s": "string"}, lambda: columns(["k", "q", "x", "s"], inner)),
        "pu": ({"k": "int64", "s": "string"}, lambda: columns(["k", "s"], unique)),
        "pw": ({"k": "int64", "kn": "int64", "q": "int64"}, lambda: columns(["k", "kn", "q"], wide)),
    }


keyed = join_engines_fixture("keyed", keyed_tables(), pending=["DELETE FROM pb WHERE q = 7", "DELETE FROM pa WHERE v = 3"])


@pytest.mark.parametrize("sql", [
    # Float answers, NULL for keys without rows and for NULL keys.
    "SELECT pa.k, (SELECT AVG(pb.q) FROM pb WHERE pb.k = pa.k) FROM pa",
    # The outer key as int32; COUNT 0 for keys without rows.
    "SELECT pa.k32, (SELECT COUNT(*) FROM pb WHERE pb.k = pa.k32) FROM pa",
    "SELECT SUM(pa.v) FROM pa WHERE pa.v < (SELECT 0.2 * AVG(pb.q) FROM pb WHERE pb.k = pa.k)",
    "SELECT pa.k, (SELECT SUM(pb.x) FROM pb WHERE pb.k = pa.k32 AND pb.q > 10) FROM pa",
    # Text answers; a plain column whose key holds two rows no outer row asks for.
    "SELECT pa.k, (SELECT MAX(pb.s) FROM pb WHERE pb.k = pa.k) FROM pa",
    "SELECT pa.k, (SELECT pu.s FROM pu WHERE pu.k = pa.k) FROM pa",
    # Two keys, the second compared with every row's own value.
    "SELECT pa.k, pa.v, (SELECT SUM(pb.x) FROM pb WHERE pb.k = pa.k32 AND pb.q = pa.v) FROM pa",
    "SELECT COUNT(*) FROM pa WHERE pa.v > (SELECT 0.5 * SUM(pb.q) FROM pb WHERE pb.q = pa.v AND pb.k = pa.k)",
    # Keys a billion apart, too wide a range for a table over it: found by
    # hash, alone or with a second key; two such keys: too wide to pack.
    "SELECT pa.kw, (SELECT SUM(pw.q) FROM pw WHERE pw.k = pa.kw) FROM pa",
    "SELECT pa.kw, pa.v, (SELECT COUNT(*) FROM pw WHERE pw.k = pa.kw AND pw.q = pa.v) FROM pa",
    "SELECT pa.kw, (SELECT COUNT(pw.q) FROM pw WHERE pw.k = pa.kw AND pw.kn = pa.kn) FROM pa",
])
def test_scalar_answers_by_integer_key_agree(keyed, sql):
    db, lite = keyed
    assert_as_general_road_and_sqlite(db, lite, sql, False, "zarn_join_fast_paths")


def test_a_key_of_two_plain_rows_asked_for_is_an_error(keyed):
    db, _ = keyed
    db.execute("INSERT INTO pa (k, k32, kw, kn, v) VALUES (700, 700, 0, 0, 1)")
    try:
        with pytest.raises(Exception, match="more than one row"):
            zarn_rows(db, "SELECT pa.k, (SELECT pu.s FROM pu WHERE pu.k = pa.k) FROM pa")
    finally:
        db.execute("DELETE FROM pa WHERE k = 700")
