"""Joins through `execute`, checked against sqlite3 (and DuckDB for RIGHT and
FULL joins when it is installed) on the same rows: random statements over
two to four small tables with NULLs, duplicate keys, dates, Int32, UInt64
and Int64 keys and texts, of every join kind, with ON operands in either
order, extra conditions on either side, comma joins, WHERE, GROUP BY and
ORDER BY ... LIMIT. Every statement also runs with the join fast paths
switched off, and both roads must agree."""

import datetime
import random
import sqlite3
from collections import Counter

import pytest

from zarndb._core import ZarnStorage

try:
    import duckdb
except ImportError:  # the reference for RIGHT and FULL joins is then sqlite3 alone
    duckdb = None

KEY_TYPES = {"t1": "int32", "t2": "uint64", "t3": "int64", "t4": "int32"}
TEXTS = ["a", "b", "c", "dd"]
DATES = [datetime.date(2024, 1, d) for d in (1, 2, 3)]
TIMES = [datetime.datetime(2024, 1, 1, h, 30) for h in (1, 2)]


def make_rows(rnd, n):
    rows = []
    for _ in range(n):
        rows.append({
            "k": None if rnd.random() < 0.15 else rnd.randint(0, 5),
            "s": None if rnd.random() < 0.15 else rnd.choice(TEXTS),
            "d": None if rnd.random() < 0.15 else rnd.choice(DATES),
            "v": None if rnd.random() < 0.1 else rnd.randint(-5, 10),
            "ts": None if rnd.random() < 0.2 else rnd.choice(TIMES),
        })
    return rows


class Dbs:
    """The same four tables in ZarnDB, sqlite3 and (if present) DuckDB."""

    def __init__(self, tmp_path, seed=11, kind="file"):
        rnd = random.Random(seed)
        if kind == "memory":
            self.db = ZarnStorage(f"zarndb_memory:{tmp_path.name}/db", drop_if_exists=True)
        else:
            self.db = ZarnStorage(str(tmp_path / "db"))
        self.lite = sqlite3.connect(":memory:")
        self.duck = duckdb.connect() if duckdb else None
        for name, ktype in KEY_TYPES.items():
            rows = make_rows(rnd, rnd.randint(8, 16))
            self.db.create_table(name, {"k": ktype, "s": "string", "d": "date", "v": "int64", "ts": "timestamp"})
            self.db.use_table(name)
            # Half the rows in row groups, the rest pending.
            for i, r in enumerate(rows):
                self.db.store(r)
                if i == len(rows) // 2:
                    self.db.flush()
            self.lite.execute(f"CREATE TABLE {name} (k INTEGER, s TEXT, d TEXT, v INTEGER, ts TEXT)")
            self.lite.executemany(f"INSERT INTO {name} VALUES (?, ?, ?, ?, ?)",
                                  [(r["k"], r["s"], r["d"] and r["d"].isoformat(), r["v"],
                                    r["ts"] and r["ts"].isoformat()) for r in rows])
            if self.duck:
                self.duck.execute(f"CREATE TABLE {name} (k BIGINT, s VARCHAR, d DATE, v BIGINT, ts TIMESTAMP)")
                self.duck.executemany(f"INSERT INTO {name} VALUES (?, ?, ?, ?, ?)",
                                      [(r["k"], r["s"], r["d"], r["v"], r["ts"]) for r in rows])

        # A dimension with unique integer keys (one label NULL) and a table
        # of unique texts, for the grouped routes; and integer keys that
        # look like the texts.
        extra = {
            "dim": ({"k": "int64", "label": "string"}, "k INTEGER, label TEXT", "k BIGINT, label VARCHAR",
                    [(0, "north"), (1, "south"), (2, "north"), (3, None), (4, "east"), (None, "west"), (5, "south")]),
            "tags": ({"s": "string", "w": "int64"}, "s TEXT, w INTEGER", "s VARCHAR, w BIGINT",
                     [("a", 1), ("b", 2), ("dd", 3), (None, 4)]),
        }
        for name, (types, lite_cols, duck_cols, rows) in extra.items():
            self.db.create_table(name, types)
            self.db.use_table(name)
            for r in rows:
                self.db.store(dict(zip(types, r)))
            self.lite.execute(f"CREATE TABLE {name} ({lite_cols})")
            self.lite.executemany(f"INSERT INTO {name} VALUES (?, ?)", rows)
            if self.duck:
                self.duck.execute(f"CREATE TABLE {name} ({duck_cols})")
                self.duck.executemany(f"INSERT INTO {name} VALUES (?, ?)", rows)

    def zarn(self, sql):
        cols = self.db.execute(sql)["columns_dict"]
        names = list(cols)
        n = len(cols[names[0]]) if names else 0
        return [tuple(norm(cols[c][i]) for c in names) for i in range(n)]

    def reference(self, sql, outer):
        rows = [tuple(norm(v) for v in r) for r in self.lite.execute(sql).fetchall()]
        if outer and self.duck:
            duck_rows = [tuple(norm(v) for v in r) for r in self.duck.execute(sql).fetchall()]
            assert Counter(duck_rows) == Counter(rows), sql
        return rows


def norm(v):
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, float):
        return round(v, 6)
    return v


# Tables in files (rows in row groups and pending) and in memory.
@pytest.fixture(scope="module", params=["file", "memory"])
def dbs(tmp_path_factory, request):
    d = Dbs(tmp_path_factory.mktemp("joins"), kind=request.param)
    yield d
    d.db.close()


class Gen:
    def __init__(self, seed):
        self.rnd = random.Random(seed)

    def key_pair(self, new, old):
        col = self.rnd.choice(["k", "k", "s", "d", "ts", "kv"])
        # kv: keys of two integer kinds (Int32 or UInt64 against Int64).
        pair = [f"{new}.k", f"{old}.v"] if col == "kv" else [f"{new}.{col}", f"{old}.{col}"]
        self.rnd.shuffle(pair)  # either operand order
        return f"{pair[0]} = {pair[1]}"

    def side_condition(self, alias):
        return self.rnd.choice([f"{alias}.v > {self.rnd.randint(-3, 6)}", f"{alias}.s IS NOT NULL",
                                f"{alias}.s = '{self.rnd.choice(TEXTS)}'", f"{alias}.v IS NULL",
                                f"{alias}.v <> {self.rnd.randint(0, 4)}"])

    def statement(self):
        rnd = self.rnd
        n = rnd.randint(2, 4)
        aliases = [f"x{i}" for i in range(n)]
        tables = [rnd.choice(list(KEY_TYPES)) for _ in range(n)]
        sql = f"FROM {tables[0]} {aliases[0]}"
        where = []
        outer = False
        for i in range(1, n):
            new, old = aliases[i], rnd.choice(aliases[:i])
            kind = rnd.choice(["JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN", "CROSS JOIN", ",", "LEFT JOIN range",
                               "JOIN range"])
            src = f"{tables[i]} {new}"
            if kind == ",":
                sql += f", {src}"
                where.append(self.key_pair(new, old))
                if rnd.random() < 0.3:  # a key of two columns, possibly to another source
                    where.append(self.key_pair(new, rnd.choice(aliases[:i])))
            elif kind == "CROSS JOIN":
                sql += f" CROSS JOIN {src}"
            elif kind.endswith("range"):
                sql += f" {kind.split(' range')[0]} {src} ON {old}.v < {new}.v"
                if rnd.random() < 0.5:
                    sql += f" AND {new}.v < {old}.v + 4"
            else:
                outer = outer or kind in ("RIGHT JOIN", "FULL JOIN")
                on = self.key_pair(new, old)
                extra = rnd.random()
                if extra < 0.2:
                    on += f" AND {self.side_condition(new)}"
                elif extra < 0.35:
                    on += f" AND {self.side_condition(old)}"
                elif extra < 0.45:
                    on += f" AND {old}.v <= {new}.v"
                elif extra < 0.5:
                    on += " AND " + self.key_pair(new, old)
                sql += f" {kind} {src} ON {on}"
        for _ in range(rnd.randint(0, 2)):
            where.append(self.side_condition(rnd.choice(aliases)))
        if where:
            sql += " WHERE " + " AND ".join(where)
        shape = rnd.random()
        a, b = rnd.choice(aliases), rnd.choice(aliases)
        if shape < 0.15:
            return f"SELECT COUNT(*) AS n {sql}", None, outer
        if shape < 0.35:
            return (f"SELECT {a}.s AS g, COUNT(*) AS n, SUM({b}.v) AS m, MIN({b}.k) AS lo {sql} GROUP BY {a}.s",
                    None, outer)
        items = f"{a}.v AS c0, {b}.s AS c1, {rnd.choice(aliases)}.k AS c2"
        if shape < 0.6:
            order = "c0 NULLS LAST, c1 NULLS LAST, c2 NULLS LAST"
            return f"SELECT {items} {sql} ORDER BY {order} LIMIT {rnd.randint(1, 12)}", True, outer
        return f"SELECT {items} {sql}", None, outer


def run_both(dbs, sql):
    dbs.db.execute("SET VARIABLE zarn_join_fast_paths = 'on'")
    fast = dbs.zarn(sql)
    dbs.db.execute("SET VARIABLE zarn_join_fast_paths = 'off'")
    try:
        general = dbs.zarn(sql)
    finally:
        dbs.db.execute("SET VARIABLE zarn_join_fast_paths = 'on'")
    return fast, general


@pytest.mark.parametrize("seed", range(6))
def test_random_joins_agree_with_sqlite(dbs, seed):
    gen = Gen(seed)
    for _ in range(60):
        sql, ordered, outer = gen.statement()
        expected = dbs.reference(sql, outer)
        fast, general = run_both(dbs, sql)
        if ordered:
            assert fast == expected, sql
            assert general == expected, sql
        else:
            assert Counter(fast) == Counter(expected), sql
            assert Counter(general) == Counter(expected), sql


def correlated_statement(rnd):
    """A random correlated subquery (EXISTS, NOT EXISTS, IN, a compared
    aggregate) linked to the outer row by an equality of one key kind, with
    further conditions on the outer row or the subquery's own rows; the
    outer side is one table or a join of two."""
    tables = list(KEY_TYPES)
    a, b = rnd.choice(tables), rnd.choice(tables)
    key = rnd.choice(["k", "s", "d", "ts"])
    link = [f"z.{key} = x.{key}", f"x.{key} = z.{key}"][rnd.randrange(2)]
    extra = rnd.choice(["", " AND z.v > 1", " AND z.v <> x.v", " AND z.v < x.v + 3", " AND z.s IS NOT NULL"])
    sub_where = link + extra
    kind = rnd.randrange(4)
    if kind == 0:
        cond = f"{rnd.choice(['', 'NOT '])}EXISTS (SELECT * FROM {b} z WHERE {sub_where})"
    elif kind == 1:
        cond = f"x.v IN (SELECT z.v FROM {b} z WHERE {sub_where})"
    else:
        agg = rnd.choice(["MAX(z.v)", "MIN(z.v)", "COUNT(*)", "SUM(z.v)"])
        cond = f"x.v {rnd.choice(['<', '>=', '='])} (SELECT {agg} FROM {b} z WHERE {sub_where})"
    source = f"{a} x"
    if rnd.random() < 0.4:
        source += f" JOIN {rnd.choice(tables)} y ON y.k = x.k"
    return f"SELECT x.v AS a, x.s AS b FROM {source} WHERE x.v IS NOT NULL AND {cond}"


@pytest.mark.parametrize("seed", range(3))
def test_random_correlated_subqueries_agree_with_sqlite(dbs, seed):
    rnd = random.Random(100 + seed)
    for _ in range(40):
        sql = correlated_statement(rnd)
        expected = dbs.reference(sql, False)
        fast, general = run_both(dbs, sql)
        assert Counter(fast) == Counter(expected), sql
        assert Counter(general) == Counter(expected), sql


# Statements whose form matters on its own: keys written in either order,
# a same-named column on both sides, the count route's shapes, comma joins
# with filters, a dropped key read back, keys of different integer kinds.
FIXED = [
    "SELECT x.v AS a, y.v AS b FROM t1 x JOIN t2 y ON y.k = x.k",
    "SELECT x.v AS a, y.v AS b FROM t1 x, t2 y WHERE y.k = x.k AND x.v > 2",
    "SELECT x.v AS a, y.v AS b, z.v AS c FROM t1 x, t2 y, t3 z WHERE x.k = y.k AND z.s = y.s AND z.v < 8",
    "SELECT y.k AS a, x.k AS b FROM t1 x JOIN t2 y ON x.k = y.k",
    "SELECT y.k AS a, z.k AS b FROM t1 x JOIN t2 y ON x.k = y.k JOIN t3 z ON z.k = y.k",
    "SELECT COUNT(*) AS n FROM t1 x LEFT JOIN t2 y ON x.k = y.k WHERE y.v > 3",
    "SELECT COUNT(*) AS n FROM t1 x LEFT JOIN t2 y ON x.k = y.k AND y.v > 3",
    "SELECT COUNT(*) AS n FROM t1 x RIGHT JOIN t2 y ON y.k = x.k",
    "SELECT COUNT(*) AS n FROM t1 x CROSS JOIN t2 y WHERE x.v > 2",
    "SELECT COUNT(*) AS n FROM t1 x JOIN t2 y ON x.d = y.d",
    "SELECT COUNT(*) AS n FROM t1 x LEFT JOIN t2 y ON x.k = y.k WHERE y.v IS NULL",
    "SELECT x.s AS a, y.s AS b FROM t1 x LEFT JOIN t4 y ON x.k = y.k AND x.v < y.v",
    "SELECT x.s AS a, y.s AS b FROM t1 x FULL JOIN t4 y ON x.k = y.k AND x.v < y.v",
    "SELECT x.s AS a, y.s AS b FROM t1 x RIGHT JOIN t4 y ON x.k = y.k AND x.v < y.v",
    "SELECT x.v AS a, y.v AS b FROM t1 x LEFT JOIN t1 y ON x.s = y.s WHERE COALESCE(y.v, 0) = 0",
    "SELECT x.v AS a FROM t1 x JOIN t2 y ON x.k = y.k WHERE x.k = y.k AND x.v = y.v",
    # The grouped routes: a dimension's labels (one NULL), unique text keys.
    "SELECT d.label AS g, COUNT(*) AS n, SUM(x.v) AS m, MIN(x.v) AS lo, MAX(x.v) AS hi, AVG(x.v) AS av "
    "FROM t3 x JOIN dim d ON x.k = d.k GROUP BY d.label",
    "SELECT label, COUNT(x.v) AS n, SUM(x.v) AS m FROM t2 x JOIN dim d ON d.k = x.k GROUP BY label",
    "SELECT x.s AS g, COUNT(*) AS n FROM t1 x JOIN tags t ON t.s = x.s GROUP BY x.s",
    "SELECT x.s, COUNT(x.s) AS n FROM t4 x JOIN tags t ON x.s = t.s GROUP BY x.s",
    "SELECT t.s AS g, COUNT(*) AS n FROM tags t JOIN t4 x ON x.s = t.s GROUP BY t.s",
    # Subqueries in WHERE read their tables beside the joined ones.
    "SELECT x.v AS a, y.v AS b FROM t1 x JOIN t2 y ON x.k = y.k WHERE x.v IN (SELECT v FROM t3)",
    "SELECT x.v AS a, y.v AS b FROM t1 x, t2 y WHERE x.k = y.k AND y.v > (SELECT MIN(v) FROM t4)",
    "SELECT x.v AS a FROM t1 x, t2 y WHERE x.k = y.k AND EXISTS (SELECT * FROM t3 z WHERE z.k = x.k AND z.v > 3)",
    # ... also through the joined key of the right table.
    "SELECT x.v AS a FROM t1 x, t2 y WHERE x.k = y.k AND EXISTS (SELECT * FROM t3 z WHERE z.k = y.k AND z.v <> y.v)",
    # Correlated subqueries over joins: outer names bare or qualified, the
    # right key of a join, names only the subquery reads, a subquery with
    # its own join, a WITH table named twice.
    "SELECT COUNT(*) AS n, SUM(x.v) AS m FROM t1 x, t2 y WHERE x.k = y.k AND x.v < (SELECT MAX(z.v) FROM t3 z "
    "WHERE z.k = y.k)",
    "SELECT t.w AS a FROM t1 x, tags t WHERE x.s = t.s AND w < (SELECT MAX(v) FROM t3 z WHERE z.s = t.s)",
    "SELECT x.v AS a FROM t1 x WHERE x.v > (SELECT MIN(z.v) FROM t3 z, t4 w WHERE z.k = w.k AND w.s = x.s)",
    "SELECT d.label AS g, COUNT(*) AS n FROM dim d WHERE EXISTS (SELECT * FROM t1 x, t2 y WHERE x.k = y.k "
    "AND x.k = d.k AND label IS NOT NULL) GROUP BY d.label",
    "SELECT s AS g, COUNT(*) AS n FROM tags WHERE EXISTS (SELECT * FROM dim WHERE label IS NOT NULL AND k = w) GROUP BY s",
    "WITH c AS (SELECT k, v FROM t1 WHERE v IS NOT NULL) SELECT y.v AS a FROM t2 y, c WHERE y.k = c.k "
    "AND c.v = (SELECT MAX(v) FROM c)",
    # Correlated by equalities (answered from buckets of the inner table when
    # the fast paths are on): keys of two integer kinds, dates, timestamps,
    # texts and NULLs, further correlated conditions, empty buckets.
    "SELECT x.v AS a FROM t1 x WHERE EXISTS (SELECT * FROM t2 y WHERE y.k = x.k AND y.v <> x.v)",
    "SELECT x.v AS a FROM t1 x WHERE NOT EXISTS (SELECT * FROM t3 z WHERE z.d = x.d AND z.s = x.s)",
    "SELECT x.v AS a, (SELECT COUNT(*) FROM t2 y WHERE y.ts = x.ts) AS n FROM t1 x",
    "SELECT x.k AS a, (SELECT SUM(z.v) FROM t3 z WHERE z.k = x.k AND z.v > 0) AS m FROM t4 x",
    "SELECT x.v AS a FROM t1 x WHERE x.v IN (SELECT y.v FROM t2 y WHERE y.s = x.s)",
    "SELECT x.v AS a FROM t1 x WHERE x.v > (SELECT AVG(z.v) FROM t3 z WHERE x.k = z.k AND z.v < x.v + 5)",
    # ... and outer references in the select list and HAVING.
    "SELECT x.v AS a, (SELECT MAX(y.v) + x.v FROM t2 y WHERE y.k = x.k) AS b FROM t1 x",
    "SELECT x.v AS a, (SELECT x.s FROM t2 y WHERE y.k = x.k LIMIT 1) AS b FROM t1 x",
    "SELECT x.v AS a FROM t1 x WHERE EXISTS (SELECT y.k FROM t2 y GROUP BY y.k HAVING COUNT(*) > x.v)",
    # Keys of several columns, in ON and from WHERE.
    "SELECT x.v AS a, y.v AS b FROM t1 x JOIN t2 y ON x.k = y.k AND y.s = x.s AND x.d = y.d",
    "SELECT x.v AS a, y.v AS b FROM t1 x LEFT JOIN t2 y ON x.k = y.k AND y.s = x.s",
    "SELECT x.v AS a, y.v AS b FROM t1 x RIGHT JOIN t2 y ON x.k = y.k AND y.s = x.s",
    "SELECT x.v AS a, z.v AS b FROM t1 x, t2 y, t3 z WHERE x.k = y.k AND z.s = y.s AND z.k = x.k",
    # A key every branch of an OR holds.
    "SELECT x.v AS a, y.v AS b FROM t1 x, t2 y WHERE (x.k = y.k AND x.v > 2) OR (x.k = y.k AND y.s = 'a')",
    # Chains of inner joins the cost search may reorder.
    "SELECT x.v AS a, w.v AS b, z.s AS c FROM t1 x JOIN t2 y ON x.k = y.k JOIN t3 z ON z.s = y.s "
    "JOIN t4 w ON w.d = x.d WHERE x.v > 0",
    "SELECT COUNT(*) AS n, SUM(z.v) AS m FROM t3 z JOIN t1 x ON x.k = z.k JOIN dim d ON d.k = x.k "
    "JOIN tags t ON t.s = z.s WHERE z.v IS NOT NULL",
    # Sources that are subqueries, with their own joins.
    "SELECT x.v AS a, y.s AS b FROM (SELECT k, v FROM t1 WHERE v > 0) x JOIN t2 y ON x.k = y.k",
    "SELECT x.a AS a, z.v AS b FROM (SELECT p.k AS k, p.v AS a FROM t1 p JOIN t3 q ON p.s = q.s) x "
    "LEFT JOIN t2 z ON z.k = x.k",
]


# RIGHT and FULL joins on conditions without an equality key: the kept
# side's unmatched rows padded with NULLs, also in chains, under WHERE and
# ORDER BY ... LIMIT, and with empty inputs.
NON_EQUALITY_OUTER = [
    "SELECT x.v AS a, y.v AS b FROM t1 x RIGHT JOIN t2 y ON x.v < y.v",
    "SELECT x.v AS a, y.v AS b FROM t1 x FULL JOIN t2 y ON x.v < y.v AND y.v < x.v + 3",
    "SELECT x.v AS a, y.s AS b FROM t1 x FULL JOIN t2 y ON x.d < y.d OR x.s = y.s",
    "SELECT x.v AS a, y.v AS b, z.v AS c FROM t1 x FULL JOIN t2 y ON x.v > y.v RIGHT JOIN t3 z ON z.v >= y.v",
    "SELECT x.v AS a, y.v AS b FROM t1 x RIGHT JOIN t2 y ON x.v <> y.v WHERE y.s IS NOT NULL",
    "SELECT COUNT(*) AS n, SUM(x.v) AS m, COUNT(y.v) AS c FROM t1 x FULL JOIN t2 y ON x.v BETWEEN y.v - 1 AND y.v + 1",
    "SELECT x.v AS a, y.v AS b FROM t1 x FULL JOIN (SELECT v FROM t2 WHERE v > 100) y ON x.v < y.v",
    "SELECT x.v AS a, y.v AS b FROM (SELECT v FROM t1 WHERE v > 100) x RIGHT JOIN t2 y ON x.v < y.v",
]


@pytest.mark.parametrize("sql", NON_EQUALITY_OUTER)
def test_non_equality_outer_joins_agree_with_sqlite(dbs, sql):
    expected = dbs.reference(sql, True)
    fast, general = run_both(dbs, sql)
    assert Counter(fast) == Counter(expected)
    assert Counter(general) == Counter(expected)
    if sql.startswith("SELECT x.v AS a, y.v AS b "):  # the padded rows sort first
        ordered = sql + " ORDER BY a NULLS FIRST, b NULLS FIRST LIMIT 4"
        assert dbs.zarn(ordered) == dbs.reference(ordered, True)


# SEMI and ANTI joins against the EXISTS forms sqlite3 runs.
@pytest.mark.parametrize("kind,exists", [("SEMI", "EXISTS"), ("ANTI", "NOT EXISTS")])
@pytest.mark.parametrize("cond,extra", [("x.k = y.k", ""), ("y.s = x.s", " AND y.v > 2"), ("x.ts = y.ts", "")])
def test_semi_and_anti_joins(dbs, kind, exists, cond, extra):
    sql = f"SELECT x.v AS a, x.s AS b FROM t1 x LEFT {kind} JOIN t2 y ON {cond}{extra}"
    ref = f"SELECT x.v AS a, x.s AS b FROM t1 x WHERE {exists} (SELECT 1 FROM t2 y WHERE {cond}{extra})"
    fast, general = run_both(dbs, sql)
    expected = dbs.reference(ref, False)
    assert Counter(fast) == Counter(general) == Counter(expected)



@pytest.mark.parametrize("sql", FIXED)
def test_fixed_joins_agree_with_sqlite(dbs, sql):
    expected = dbs.reference(sql, "RIGHT" in sql or "FULL" in sql)
    fast, general = run_both(dbs, sql)
    assert Counter(fast) == Counter(expected)
    assert Counter(general) == Counter(expected)


@pytest.mark.parametrize("sql", [
    "SELECT d.label AS g, COUNT(*) AS n, SUM(x.v) AS m FROM t3 x JOIN dim d ON x.k = d.k GROUP BY d.label "
    "ORDER BY g NULLS LAST LIMIT 2",
    "SELECT x.s AS g, COUNT(*) AS n FROM t1 x JOIN tags t ON t.s = x.s GROUP BY x.s ORDER BY g LIMIT 2 OFFSET 1",
])
def test_ordered_grouped_routes_agree_with_sqlite(dbs, sql):
    expected = dbs.reference(sql, False)
    fast, general = run_both(dbs, sql)
    assert fast == expected
    assert general == expected


@pytest.mark.parametrize("where", ["x.v > 2", "x.v > 2 AND y.s = 'a'", "x.v BETWEEN 0 AND 6 AND y.s IS NULL",
                                   "x.s = 'b' AND y.v > 0", "x.v < 100"])
@pytest.mark.parametrize("limit", [1, 3, 50])
def test_limited_full_join_fills_its_limit(dbs, where, limit):
    # Without ORDER BY any LIMIT rows of the answer will do, but never fewer
    # than the answer holds, and both roads give the same rows.
    body = f"SELECT x.v AS a, y.v AS b, y.s AS c FROM t1 x FULL JOIN t2 y ON x.k = y.k WHERE {where}"
    everything = Counter(dbs.reference(body, True))
    fast, general = run_both(dbs, f"{body} LIMIT {limit}")
    assert fast == general
    assert len(fast) == min(limit, sum(everything.values()))
    assert not Counter(fast) - everything


def test_text_keys_never_meet_integers_on_a_route(dbs):
    # tags.w holds 1..4; t1.s holds texts: the grouped count route must not
    # match them where the general road does not.
    sql = "SELECT x.k, COUNT(*) AS n FROM t1 x JOIN tags t ON x.k = t.w GROUP BY x.k"
    fast, general = run_both(dbs, sql)
    assert Counter(fast) == Counter(general) == Counter(dbs.reference(sql, False))
    # Text against integer is the evaluator's comparison on both roads (which
    # refuses it), never a match of 1 with "1".
    sql = "SELECT x.s, COUNT(*) AS n FROM t1 x JOIN tags t ON x.s = t.w GROUP BY x.s"
    with pytest.raises(RuntimeError, match="no kernel matching input types"):
        run_both(dbs, sql)
    dbs.db.execute("SET VARIABLE zarn_join_fast_paths = 'off'")
    try:
        with pytest.raises(RuntimeError, match="no kernel matching input types"):
            dbs.zarn(sql)
    finally:
        dbs.db.execute("SET VARIABLE zarn_join_fast_paths = 'on'")


def test_join_column_names_and_errors(dbs):
    cols = dbs.db.execute("SELECT x.s, y.s, y.v FROM t1 x JOIN t2 y ON x.k = y.k")["columns_dict"]
    assert list(cols) == ["s", "y.s", "v"]
    with pytest.raises(Exception, match="does not exist"):
        dbs.db.execute("SELECT x.v FROM t1 x JOIN nope y ON x.k = y.k")
    # A qualifier no source goes by is an error, never some column of that name.
    for sql in ["SELECT x.v FROM t1 x JOIN t2 y ON x.k = y.k WHERE q.v > 1",
                "SELECT x.v FROM t1 x JOIN t2 y ON x.k = y.k AND q.s = 'a'",
                "SELECT q.v FROM t1 x, t2 y WHERE x.k = y.k"]:
        with pytest.raises(Exception, match="Column 'q.[vs]' not found"):
            dbs.db.execute(sql)


def test_non_equality_join_over_a_huge_product_fails_on_the_budget(tmp_path, monkeypatch):
    db = ZarnStorage(str(tmp_path / "db"))
    n = 1_000_000
    for name in ("big1", "big2"):
        db.create_table(name, {"v": "int64"})
        db.use_table(name)
        for start in range(0, n, 200_000):
            db.store_columnar({"v": list(range(start, start + 200_000))})
        db.flush()
    monkeypatch.setenv("DODI_RIREV_IVADOD_OR", "64")
    with pytest.raises(MemoryError, match="query memory budget exceeded"):
        db.execute("SELECT COUNT(*) FROM big1 a JOIN big2 b ON a.v <= b.v")
    with pytest.raises(MemoryError, match="query memory budget exceeded"):
        db.execute("SELECT MAX(a.v) AS m FROM big1 a, big2 b WHERE a.v + b.v < 0")
    # A key that every branch of an OR holds joins by key, too.
    sql = "SELECT COUNT(*) AS n FROM big1 a, big2 b WHERE (a.v = b.v AND a.v < 3) OR (a.v = b.v AND b.v > 999998)"
    assert db.execute(sql)["columns_dict"]["n"] == [4]
    # Counted per side without building the product.
    assert db.execute("SELECT COUNT(*) AS n FROM big1 a, big2 b WHERE a.v < 5")["columns_dict"]["n"] == [5 * n]
    # A comma join with a key never meets the budget.
    assert db.execute("SELECT COUNT(*) AS n FROM big1 a, big2 b WHERE a.v = b.v AND a.v < 5")["columns_dict"]["n"] == [5]
    db.close()
