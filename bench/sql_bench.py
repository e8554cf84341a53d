"""SQL over one table on ZarnDB, sqlite3 and DuckDB in one run, times side by side.

Rows: an integer key, a float price, an integer quantity and a short name.
Queries: a filter with projection and ORDER BY ... LIMIT over the whole table,
a selective filter, a range of 10,000 row ids, and point queries by row id
(`_id`, sqlite3's rowid, DuckDB's primary key).
Aggregation, over a second, larger table (a low-cardinality text key, an
integer key, an amount and a quantity): COUNT/SUM/AVG over the whole table
GROUP BY one text key, one integer key and both, and GROUP BY under a WHERE.
Window functions and a recursive CTE: ROW_NUMBER and a running SUM over
1,000,000 rows in 1,000 partitions, a recursive counter, a walk of a ring and
a UNION recursion that gathers 150,000 distinct rows in 500 steps.
Joins, over a fact table of orders and two dimension tables (customers with
a region, products with a category): a 3-table join with GROUP BY, written
with JOIN ... ON and with commas, and a COUNT(*) over a two-table join.
Writes (ZARN_BENCH_ONLY=dml runs them alone): over a table of 100,000 rows
with a UNIQUE key, multi-row INSERT VALUES, UPDATE and DELETE under a WHERE,
and INSERT ... ON CONFLICT DO UPDATE / DO NOTHING of 1,000 rows with half the
keys present and of one row; over a table of 100,000 rows without
constraints, UPDATE by key and of a range, of a float to a literal (written
in place) and of v = v + 1; the tables compared afterwards.
Indexed reads and paging (ZARN_BENCH_ONLY=routes runs them alone; --route-rows N
sets the table's rows, 5,000,000 by default): point queries by row id, on an
indexed integer (a B-tree index) and an indexed text key, a BETWEEN of 10,000
rows on the indexed integer whose keys lie scattered over the table, a text
equality under LIMIT 100, a deep OFFSET, COUNT(*), each with its ratio to
sqlite3 (indexed) and DuckDB, the point queries' ratio to the row API's
retrieve of the same rows, and retrieve_many of 1,000 ids from a
1,000,000-row table in microseconds per row.
Mapped-file scans, aggregates and groupings (ZARN_BENCH_ONLY=mapped runs them
alone; --mapped-rows N sets the rows, 5,000,000 by default; --mapped-set
scans,aggregates,groups,fused,distinct,counts,notcount,codefilter,prefix,
codegroups,intkey,selective,direct,truewhere,late,kinds picks query sets, `new` the sets
of the latest routes; the rows are generated and stored a million at a time
into both engines, each million from a random stream of its own; --keep DIR
keeps the databases in DIR and reuses them; --repeats N and --off-repeats N
set the runs timed per statement and per statement with its routes off;
--off-sets a,b limits the runs with the routes off to those sets): top-k, LIKE and NOT LIKE counts
(also outside a range and not LIKE, over sorted texts too), range and IN
filters, filtered and whole-column aggregates, DISTINCT counts, CASE buckets,
NULL counts, GROUP BY shapes and SELECT DISTINCT projections over one wide
table, counts under subqueries and combined conditions, aggregates under a
text prefix (also from the codes a grouping keeps), groupings from group codes, selective filters under aggregates,
whole columns with texts as dictionaries for the general road, WHEREs every row meets, WHEREs under LIMIT, and aggregates and indicators over Int32 and date
columns, and over Boolean and UInt64 ones (every set but scans, aggregates and groups also with its route
family off, every family for kinds: the general road's time),
ZarnDB beside DuckDB with the ratio and a check that both answers agree;
with the groups set, the peak memory of the ~1M-group GROUP BY in each
engine (a fresh process per engine over the stored table).
Run: .venv/bin/python bench/sql_bench.py [rows] [point queries] [aggregation rows] [join rows]
(ZARN_BENCH_ONLY=relational runs the window and recursive CTE part alone,
with ROW_NUMBER over 1,000 partitions, its top-1 and top-3 per partition
and a join of the same rows to a 1,000-row dimension with GROUP BY on
--partition-rows N rows, 5,000,000 by default)
Joins to a 100,000-row dimension grouped by its columns (ZARN_BENCH_ONLY=dimension
runs them alone; --dimension-rows N sets the fact rows, 5,000,000 by default):
integer and text groups, float and integer sums, a filtered dimension, a WHERE
on the fact table (keeping every row, half of them, and beside one on the
dimension), each beside DuckDB with the ratio and both engines' peak memory.
A filtered GROUP BY over many keys (ZARN_BENCH_ONLY=fusedkeys runs it alone;
--fused-key-rows N sets the rows, 6,000,000 by default; --keep DIR keeps the
databases in DIR and reuses them): 10,000 integer keys, a WHERE keeping ~20%
of the rows, float sums, beside DuckDB (the engines taking turns) with the
ratio, and with the fused routes off.
With ZARN_BENCH_ONLY=dml, arguments label=python-path run the ZarnDB part
once per build, each in a process importing the module from that path, so
that two builds are compared in one run beside sqlite3 and DuckDB.
"""

import datetime
import json
import math
import os
import subprocess
import random
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

import duckdb
import numpy as np
import pyarrow as pa

from zarndb._core import ZarnStorage
from peak_memory import peak_memory  # noqa: E402

def option_value(flag, default):
    """The integer after `flag` on the command line, else `default`."""
    if flag in sys.argv:
        return int(sys.argv[sys.argv.index(flag) + 1])
    return default


ROUTE_ROWS = option_value("--route-rows", 5_000_000)
MAPPED_ROWS = option_value("--mapped-rows", 5_000_000)
_OPTION_VALUES = {sys.argv[i + 1] for i, a in enumerate(sys.argv[:-1]) if a.startswith("--")}
SIZES = [int(a) for a in sys.argv[1:] if a.isdigit() and a not in _OPTION_VALUES]
ROWS = SIZES[0] if len(SIZES) > 0 else 1_000_000
POINTS = SIZES[1] if len(SIZES) > 1 else 2_000
AGG_ROWS = SIZES[2] if len(SIZES) > 2 else 10_000_000
JOIN_ROWS = SIZES[3] if len(SIZES) > 3 else 1_000_000
CUSTOMERS, PRODUCTS = 10_000, 1_000
BATCH = 100_000
REPEATS = option_value("--repeats", 3)
OFF_REPEATS = option_value("--off-repeats", REPEATS)

# (label, SQL with {t} for the table, {id} for the row id column)
QUERIES = [
    ("filter + projection + ORDER BY LIMIT",
     "SELECT name, price * 2 AS doubled FROM {t} WHERE price > 900 AND qty < 50 ORDER BY price DESC LIMIT 10"),
    ("selective filter",
     "SELECT {id}, name FROM {t} WHERE qty = 7 AND price < 100"),
    ("range filter, all columns, LIMIT",
     "SELECT * FROM {t} WHERE price BETWEEN 500 AND 501 LIMIT 100"),
    # ZarnDB's and sqlite3's ids start at 1, DuckDB's key at 0: 10,000 rows each.
    ("row id range, three columns",
     "SELECT {id}, price, name FROM {t} WHERE {id} BETWEEN 500001 AND 510000"),
]

AGG_QUERIES = [
    ("COUNT/SUM/AVG, no GROUP BY", "SELECT COUNT(*), SUM(qty), AVG(amount) FROM g"),
    ("GROUP BY text key (8 values)",
     "SELECT region, COUNT(*), SUM(qty), AVG(amount) FROM g GROUP BY region"),
    ("GROUP BY integer key (1000 values)",
     "SELECT store, COUNT(*), SUM(qty), AVG(amount) FROM g GROUP BY store"),
    ("GROUP BY both keys",
     "SELECT region, store, COUNT(*), SUM(qty), MAX(amount) FROM g GROUP BY region, store"),
    ("filtered GROUP BY text key",
     "SELECT region, COUNT(*), SUM(amount), MAX(amount) FROM g WHERE qty > 5 GROUP BY region"),
    ("filtered GROUP BY integer key",
     "SELECT store, COUNT(*), AVG(amount) FROM g WHERE qty > 5 AND amount < 90 GROUP BY store"),
]
# Timed once, before anything else reads these columns: the engine keeps
# whole-column totals an aggregate computed and answers the next such query
# from them, so the best of several runs shows only that answer.
FIRST_RUN = ("COUNT/SUM/MAX, first run only", "SELECT COUNT(*), SUM(store), MAX(amount) FROM g")
JOIN_QUERIES = [
    ("3-table join + GROUP BY",
     "SELECT c.region, p.category, COUNT(*) AS n, SUM(o.amount) AS total FROM o JOIN c ON o.cid = c.id "
     "JOIN p ON p.id = o.pid GROUP BY c.region, p.category"),
    ("3-table comma join + GROUP BY",
     "SELECT c.region, p.category, COUNT(*) AS n, SUM(o.amount) AS total FROM o, c, p "
     "WHERE o.cid = c.id AND o.pid = p.id AND p.category <> 'cat-0' GROUP BY c.region, p.category"),
    ("COUNT(*) over a filtered join",
     "SELECT COUNT(*) FROM o JOIN c ON o.cid = c.id WHERE c.region = 'north'"),
]
REGIONS = np.array(["north", "south", "east", "west", "centre", "islands", "coast", "hills"])


def make_data(n):
    rng = np.random.default_rng(3)
    return {
        "k": np.arange(n, dtype=np.int64),
        "price": np.round(rng.random(n) * 1000, 2),
        "qty": rng.integers(0, 100, n),
        "name": [f"item-{i % 5000}" for i in range(n)],
    }


def make_agg_data(n):
    rng = np.random.default_rng(9)
    return {
        "region": REGIONS[rng.integers(0, len(REGIONS), n)],
        "store": rng.integers(0, 1000, n),
        "amount": np.round(rng.random(n) * 100, 2),
        "qty": rng.integers(1, 20, n),
    }


def make_join_data(n):
    rng = np.random.default_rng(17)
    return {
        "o": {"cid": rng.integers(0, CUSTOMERS, n), "pid": rng.integers(0, PRODUCTS, n),
              "amount": np.round(rng.random(n) * 100, 2)},
        "c": {"id": np.arange(CUSTOMERS, dtype=np.int64), "region": REGIONS[rng.integers(0, len(REGIONS), CUSTOMERS)]},
        "p": {"id": np.arange(PRODUCTS, dtype=np.int64),
              "category": np.array([f"cat-{i % 20}" for i in range(PRODUCTS)])},
    }


JOIN_TYPES = {"o": {"cid": "int64", "pid": "int64", "amount": "float64"},
              "c": {"id": "int64", "region": "string"}, "p": {"id": "int64", "category": "string"}}


def duck_tables(con, tables):
    """DuckDB tables, one per name, holding the columns of each."""
    for name, cols in tables.items():
        con.register("src_rows", pa.table(cols))
        con.execute(f"CREATE TABLE {name} AS SELECT * FROM src_rows")
        con.unregister("src_rows")


def store_table(db, name, types, cols):
    """A ZarnDB table holding the columns, written in batches and flushed."""
    db.create_table(name, types)
    db.use_table(name)
    n = len(next(iter(cols.values())))
    for b in range(0, n, BATCH):
        db.store_columnar({c: v[b:b + BATCH].tolist() for c, v in cols.items()})
    db.flush()


def join_zarn(root, data):
    db = ZarnStorage(str(root / "zarn_join" / "db"))
    for name, cols in data.items():
        store_table(db, name, JOIN_TYPES[name], cols)
    out = {label: best_of(lambda: result_rows(db.execute(sql)["columns_dict"])) for label, sql in JOIN_QUERIES}
    db.close()
    return out


def join_lite(root, data):
    con = sqlite3.connect(str(root / "join.sqlite"))
    for name, cols in data.items():
        sql_types = {"int64": "INTEGER", "float64": "REAL", "string": "TEXT"}
        con.execute(f"CREATE TABLE {name} ({', '.join(f'{c} {sql_types[t]}' for c, t in JOIN_TYPES[name].items())})")
        con.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(cols))})",
                        zip(*(v.tolist() for v in cols.values())))
    con.execute("CREATE INDEX c_id ON c (id)")
    con.execute("CREATE INDEX p_id ON p (id)")
    con.commit()
    out = {label: best_of(lambda: len(con.execute(sql).fetchall())) for label, sql in JOIN_QUERIES}
    con.close()
    return out


def join_duck(root, data):
    con = duckdb.connect(str(root / "join.duckdb"))
    for name, cols in data.items():
        con.register("src", pa.table(cols))
        con.execute(f"CREATE TABLE {name} AS SELECT * FROM src")
        con.unregister("src")
    out = {label: best_of(lambda: len(con.execute(sql).fetchall())) for label, sql in JOIN_QUERIES}
    con.close()
    return out


def result_rows(columns_dict):
    return len(next(iter(columns_dict.values())))


def agg_zarn(root, data):
    db = ZarnStorage(str(root / "zarn_agg" / "db"))
    store_table(db, "g", {"region": "string", "store": "int64", "amount": "float64", "qty": "int64"}, data)
    out = first_then_best(lambda sql: result_rows(db.execute(sql)["columns_dict"]), AGG_QUERIES)
    db.close()
    return out


def agg_lite(root, data):
    con = sqlite3.connect(str(root / "agg.sqlite"))
    con.execute("CREATE TABLE g (region TEXT, store INTEGER, amount REAL, qty INTEGER)")
    con.executemany("INSERT INTO g VALUES (?, ?, ?, ?)", zip(*(data[c].tolist() for c in data)))
    con.commit()
    out = first_then_best(lambda sql: len(con.execute(sql).fetchall()), AGG_QUERIES)
    con.close()
    return out


def agg_duck(root, data):
    con = duckdb.connect(str(root / "agg.duckdb"))
    con.register("src", pa.table(data))
    con.execute("CREATE TABLE g AS SELECT * FROM src")
    con.unregister("src")
    out = first_then_best(lambda sql: len(con.execute(sql).fetchall()), AGG_QUERIES)
    con.close()
    return out


def first_then_best(fn, label_sql):
    """The first run of FIRST_RUN, then the best of the aggregation queries."""
    t0 = time.perf_counter()
    first = fn(FIRST_RUN[1])
    out = {FIRST_RUN[0]: (time.perf_counter() - t0, first)}
    out.update({label: best_of(lambda: fn(sql)) for label, sql in label_sql})
    return out


def best_of(fn, repeats=None):
    times, out = [], None
    for _ in range(repeats or REPEATS):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


def best_of_both(zarn_fn, duck_fn, repeats=None):
    """best_of for both engines, their runs taking turns, so that a change
    of the machine's load falls on both alike."""
    z_times, d_times, z_out, d_out = [], [], None, None
    for _ in range(repeats or REPEATS):
        t0 = time.perf_counter()
        z_out = zarn_fn()
        z_times.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        d_out = duck_fn()
        d_times.append(time.perf_counter() - t0)
    return (min(z_times), z_out), (min(d_times), d_out)


def zarn(root, data, picks):
    db = ZarnStorage(str(root / "zarn" / "db"))
    db.create_table("t", {"k": "int64", "price": "float64", "qty": "int64", "name": "string"})
    for b in range(0, ROWS, BATCH):
        e = min(ROWS, b + BATCH)
        db.store_columnar({"k": data["k"][b:e].tolist(), "price": data["price"][b:e].tolist(),
                           "qty": data["qty"][b:e].tolist(), "name": data["name"][b:e]})
    db.flush()
    out = {}
    for label, sql in QUERIES:
        text = sql.format(t="t", id="_id")
        out[label] = best_of(lambda: len(db.execute(text)["columns_dict"]["name"]))
    # Row ids start at 1.
    out["point query by id"] = best_of(
        lambda: sum(len(db.execute(f"SELECT * FROM t WHERE _id = {i + 1}")["columns_dict"]["k"]) for i in picks))
    db.close()
    return out


def lite(root, data, picks):
    con = sqlite3.connect(str(root / "bench.sqlite"))
    con.execute("CREATE TABLE t (k INTEGER, price REAL, qty INTEGER, name TEXT)")
    con.executemany("INSERT INTO t VALUES (?, ?, ?, ?)",
                    zip(data["k"].tolist(), data["price"].tolist(), data["qty"].tolist(), data["name"]))
    con.commit()
    out = {}
    for label, sql in QUERIES:
        text = sql.format(t="t", id="rowid")
        out[label] = best_of(lambda: len(con.execute(text).fetchall()))
    out["point query by id"] = best_of(
        lambda: sum(len(con.execute("SELECT * FROM t WHERE rowid = ?", (i + 1,)).fetchall()) for i in picks))
    con.close()
    return out


def duck(root, data, picks):
    con = duckdb.connect(str(root / "bench.duckdb"))
    con.execute("CREATE TABLE t (id BIGINT PRIMARY KEY, k BIGINT, price DOUBLE, qty BIGINT, name VARCHAR)")
    table = pa.table({"id": pa.array(np.arange(ROWS, dtype=np.int64)), "k": data["k"], "price": data["price"],
                      "qty": data["qty"], "name": data["name"]})
    con.register("src", table)
    con.execute("INSERT INTO t SELECT * FROM src")
    con.unregister("src")
    out = {}
    for label, sql in QUERIES:
        text = sql.format(t="t", id="id")
        out[label] = best_of(lambda: len(con.execute(text).fetchall()))
    out["point query by id"] = best_of(
        lambda: sum(len(con.execute("SELECT * FROM t WHERE id = ?", [i]).fetchall()) for i in picks))
    con.close()
    return out


def main():
    random.seed(5)
    data = make_data(ROWS)
    picks = [random.randrange(ROWS) for _ in range(POINTS)]
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        results = {"zarndb": zarn(root, data, picks), "sqlite3": lite(root, data, picks),
                   "duckdb": duck(root, data, picks)}
    print(f"{ROWS} rows; best of {REPEATS}; point queries: {POINTS} per run, time per query")
    engines = list(results)
    print(f"  {'query':<38}" + "".join(f"{e:>14}" for e in engines) + f"{'rows':>8}")
    for label in [q[0] for q in QUERIES] + ["point query by id"]:
        cells = []
        for e in engines:
            dt, _ = results[e][label]
            cells.append(f"{dt / POINTS * 1e6:>11.1f} us" if label.startswith("point") else f"{dt * 1e3:>11.1f} ms")
        rows = {results[e][label][1] for e in engines}
        print(f"  {label:<38}" + "".join(f"{c:>14}" for c in cells) + f"{'/'.join(map(str, sorted(rows))):>8}")
    agg_data = make_agg_data(AGG_ROWS)
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        agg = {"zarndb": agg_zarn(root, agg_data), "sqlite3": agg_lite(root, agg_data),
               "duckdb": agg_duck(root, agg_data)}
    print_table(f"{AGG_ROWS} rows (aggregation); best of {REPEATS}", "groups", agg, [FIRST_RUN] + AGG_QUERIES)
    join_data = make_join_data(JOIN_ROWS)
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        joined = {"zarndb": join_zarn(root, join_data), "sqlite3": join_lite(root, join_data),
                  "duckdb": join_duck(root, join_data)}
    print_table(f"{JOIN_ROWS} orders, {CUSTOMERS} customers, {PRODUCTS} products (joins); best of {REPEATS}", "rows",
                joined, JOIN_QUERIES)


def print_table(title, count_label, results, queries, decimals=1):
    """One row per query: each engine's best time, then the result sizes."""
    print(title)
    print(f"  {'query':<38}" + "".join(f"{e:>14}" for e in results) + f"{count_label:>8}")
    for label, _ in queries:
        cells = "".join(f"{results[e][label][0] * 1e3:>11.{decimals}f} ms" for e in results)
        counts = {results[e][label][1] for e in results}
        print(f"  {label:<38}{cells}{'/'.join(map(str, sorted(counts))):>8}")


WINDOW_ROWS = 1_000_000
# The engine's SUM with ORDER BY is the running total in window order: the
# others are asked for the same frame.
RELATIONAL_QUERIES = [
    ("window: ROW_NUMBER + running SUM",
     "SELECT MAX(rn), SUM(s) FROM (SELECT ROW_NUMBER() OVER (PARTITION BY p ORDER BY x) AS rn, "
     "SUM(v) OVER (PARTITION BY p ORDER BY x{frame}) AS s FROM w) q"),
    ("window: RANK, LAG over one partition",
     "SELECT MAX(r), SUM(l) FROM (SELECT RANK() OVER (ORDER BY v) AS r, LAG(v) OVER (ORDER BY x) AS l FROM w) q"),
    ("recursive CTE: counter to 1000",
     "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1000) SELECT COUNT(*), SUM(n) FROM c"),
    ("recursive CTE: walk of a ring",
     "WITH RECURSIVE r(n) AS (SELECT 0 UNION SELECT dst FROM ring WHERE src IN (SELECT n FROM r)) "
     "SELECT COUNT(*) FROM r"),
    ("recursive CTE: UNION to 150,000 rows",
     "WITH RECURSIVE c(n) AS (SELECT src FROM ring UNION SELECT n + 300 FROM c WHERE n < 149700) "
     "SELECT COUNT(*), SUM(n) FROM c"),
]
RING = 300  # nodes walked by the ring query (iterations of the recursion)


def relational_bench():
    rng = np.random.default_rng(11)
    data = {"p": rng.integers(0, 1000, WINDOW_ROWS), "x": rng.random(WINDOW_ROWS),
            "v": rng.integers(-1000, 1000, WINDOW_ROWS)}
    ring = {"src": np.arange(RING, dtype=np.int64), "dst": (np.arange(RING, dtype=np.int64) + 1) % RING}
    frame = " ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW"
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        db = ZarnStorage(str(root / "zarn_rel" / "db"))
        for name, cols in (("w", data), ("ring", ring)):
            db.create_table(name, {c: ("float64" if c == "x" else "int64") for c in cols})
            db.use_table(name)
            n = len(next(iter(cols.values())))
            for b in range(0, n, BATCH):
                db.store_columnar({c: cols[c][b:b + BATCH].tolist() for c in cols})
            db.flush()
        results["zarndb"] = {label: best_of(lambda: list(db.execute(sql.format(frame=""))["columns_dict"].values()))
                             for label, sql in RELATIONAL_QUERIES}
        db.close()
        con = sqlite3.connect(str(root / "rel.sqlite"))
        con.execute("CREATE TABLE w (p INTEGER, x REAL, v INTEGER)")
        con.executemany("INSERT INTO w VALUES (?, ?, ?)", zip(*(data[c].tolist() for c in data)))
        con.execute("CREATE TABLE ring (src INTEGER, dst INTEGER)")
        con.executemany("INSERT INTO ring VALUES (?, ?)", zip(ring["src"].tolist(), ring["dst"].tolist()))
        con.commit()
        # sqlite3 refuses the self reference inside IN (...): it walks the ring with a join.
        lite_sql = {label: sql for label, sql in RELATIONAL_QUERIES}
        lite_sql["recursive CTE: walk of a ring"] = (
            "WITH RECURSIVE r(n) AS (SELECT 0 UNION SELECT dst FROM ring, r WHERE src = n) SELECT COUNT(*) FROM r")
        results["sqlite3"] = {label: best_of(lambda: list(con.execute(lite_sql[label].format(frame=frame)).fetchone()))
                              for label, _ in RELATIONAL_QUERIES}
        con.close()
        duck_con = duckdb.connect(str(root / "rel.duckdb"))
        duck_tables(duck_con, {"w": data, "ring": ring})
        results["duckdb"] = {label: best_of(lambda: list(duck_con.execute(lite_sql[label].format(frame=frame)).fetchone()))
                             for label, _ in RELATIONAL_QUERIES}
        duck_con.close()
    print(f"{WINDOW_ROWS} rows (windows), {RING}-node ring (recursion); best of {REPEATS}")
    print(f"  {'query':<42}" + "".join(f"{e:>14}" for e in results) + "  answers agree")
    for label, _ in RELATIONAL_QUERIES:
        cells = "".join(f"{results[e][label][0] * 1e3:>11.1f} ms" for e in results)
        answers = [[float(v[0]) if isinstance(v, list) else float(v) for v in results[e][label][1]] for e in results]
        agree = all(np.allclose(a, answers[0]) for a in answers)
        print(f"  {label:<42}{cells}  {'yes' if agree else 'NO: ' + repr(answers)}")


PARTITION_ROWS = option_value("--partition-rows", 5_000_000)
# Windows over 1,000 partitions of a larger table, beside DuckDB: the
# numbering alone, and the first row of each partition through a filter on
# the number (the engine numbers only the rows that can pass).
PARTITION_QUERIES = [
    ("ROW_NUMBER over 1,000 partitions",
     "SELECT MAX(rn), COUNT(*) FROM (SELECT ROW_NUMBER() OVER (PARTITION BY p ORDER BY x) AS rn FROM wp) q"),
    ("ROW_NUMBER top-1 per partition",
     "SELECT * FROM (SELECT p, x, ROW_NUMBER() OVER (PARTITION BY p ORDER BY x DESC) AS rn FROM wp) s WHERE rn = 1"),
    ("ROW_NUMBER top-3, two keys, all columns",
     "SELECT * FROM (SELECT p, x, v, ROW_NUMBER() OVER (PARTITION BY p ORDER BY v DESC, x) AS rn FROM wp) s "
     "WHERE rn <= 3"),
    # The same rows joined to a 1,000-row dimension (one row per p) and
    # grouped by its 50 labels.
    ("join 1,000-row dimension + GROUP BY",
     "SELECT d.label, COUNT(*), SUM(wp.v) FROM wp JOIN d ON wp.p = d.id GROUP BY d.label"),
    ("join dimension + GROUP BY, float AVG",
     "SELECT d.label, COUNT(*), SUM(wp.v), AVG(wp.x) FROM wp JOIN d ON wp.p = d.id GROUP BY d.label"),
]


def partition_window_bench():
    rng = np.random.default_rng(13)
    data = {"p": rng.integers(0, 1000, PARTITION_ROWS), "x": rng.random(PARTITION_ROWS),
            "v": rng.integers(-1000, 1000, PARTITION_ROWS)}
    dims = {"id": np.arange(1000, dtype=np.int64), "label": np.array([f"label-{i % 50}" for i in range(1000)])}
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        db = ZarnStorage(str(root / "zarn_part" / "db"))
        db.create_table("wp", {"p": "int64", "x": "float64", "v": "int64"})
        db.use_table("wp")
        for b in range(0, PARTITION_ROWS, 1_000_000):
            db.store_columnar({c: data[c][b:b + 1_000_000].tolist() for c in data})
        db.flush()
        db.create_table("d", {"id": "int64", "label": "string"})
        db.use_table("d")
        db.store_columnar({c: v.tolist() for c, v in dims.items()})
        db.flush()

        def zarn_rows(sql):
            cols = db.execute(sql)["columns_dict"]
            return sorted(zip(*cols.values()))

        duck_con = duckdb.connect()
        duck_con.register("src_rows", pa.table(data))
        duck_con.execute("CREATE TABLE wp AS SELECT * FROM src_rows")
        duck_con.unregister("src_rows")
        duck_con.register("src_rows", pa.table(dims))
        duck_con.execute("CREATE TABLE d AS SELECT * FROM src_rows")
        duck_con.unregister("src_rows")
        results["zarndb"], results["duckdb"] = {}, {}
        for label, sql in PARTITION_QUERIES:
            results["zarndb"][label], results["duckdb"][label] = best_of_both(
                lambda: zarn_rows(sql), lambda: sorted(duck_con.execute(sql).fetchall()))
        db.close()
        duck_con.close()
    print(f"{PARTITION_ROWS} rows in 1,000 partitions, and a 1,000-row dimension; best of {REPEATS}, the engines taking turns")
    print(f"  {'query':<38}{'zarndb':>14}{'duckdb':>14}{'duck/zarn':>11}  answers agree")
    for label, _ in PARTITION_QUERIES:
        z, zrows = results["zarndb"][label]
        d, drows = results["duckdb"][label]
        def same(a, b):
            return a == b if isinstance(a, str) or isinstance(b, str) else math.isclose(float(a), float(b))
        agree = len(zrows) == len(drows) and all(
            all(same(a, b) for a, b in zip(zr, dr)) for zr, dr in zip(zrows, drows))
        print(f"  {label:<38}{z * 1e3:>11.1f} ms{d * 1e3:>11.1f} ms{d / max(z, 1e-12):>10.2f}x  "
              f"{'yes' if agree else 'NO'}")


DML_ROWS = 100_000
DML_BATCH = 1_000


DML_REPEATS = 5


def dml_statements():
    """(label, [SQL, ...]) in order; each runs on the tables the earlier ones
    left, and the best of its statements is kept (the short ones run a few
    times with other values, so that no run finds its work already done).
    Table d has a UNIQUE key k; table p has no constraint, so that a numeric
    literal may be written in place."""
    rng = random.Random(17)
    fresh = ", ".join(f"({DML_ROWS + i}, {rng.randrange(1000)}, 'n{i % 50}')" for i in range(DML_BATCH))
    half = ", ".join(f"({k}, {rng.randrange(1000)}, 'u')" for k in
                     [rng.randrange(DML_ROWS) for _ in range(DML_BATCH // 2)] +
                     [2 * DML_ROWS + i for i in range(DML_BATCH // 2)])
    half2 = ", ".join(f"({k}, 1, 'd')" for k in
                      [rng.randrange(DML_ROWS) for _ in range(DML_BATCH // 2)] +
                      [3 * DML_ROWS + i for i in range(DML_BATCH // 2)])
    keys = [rng.randrange(DML_ROWS) for _ in range(4 * DML_REPEATS)]
    again = range(DML_REPEATS)
    return [
        (f"INSERT VALUES ({DML_BATCH} rows)", [f"INSERT INTO d (k, v, s) VALUES {fresh}"]),
        ("UPDATE under a WHERE (10%)", ["UPDATE d SET v = v + 1 WHERE v < 100"]),
        ("UPDATE of one row by key", ["UPDATE d SET s = 'one' WHERE k = 4242"]),
        ("DELETE under a WHERE (5%)", ["DELETE FROM d WHERE v >= 950"]),
        (f"ON CONFLICT DO UPDATE ({DML_BATCH} rows)",
         [f"INSERT INTO d (k, v, s) VALUES {half} ON CONFLICT (k) DO UPDATE SET v = excluded.v"]),
        (f"ON CONFLICT DO NOTHING ({DML_BATCH} rows)",
         [f"INSERT INTO d (k, v, s) VALUES {half2} ON CONFLICT (k) DO NOTHING"]),
        ("ON CONFLICT DO UPDATE (1 row)",
         [f"INSERT INTO d (k, v, s) VALUES ({keys[i]}, {i}, 'c') ON CONFLICT (k) DO UPDATE SET v = excluded.v"
          for i in again]),
        ("ON CONFLICT DO NOTHING (1 row)",
         [f"INSERT INTO d (k, v, s) VALUES ({keys[i]}, 1, 'c') ON CONFLICT (k) DO NOTHING" for i in again]),
        ("p: UPDATE SET f = literal by key", [f"UPDATE p SET f = {i}.5 WHERE k = {keys[i]}" for i in again]),
        ("p: UPDATE SET v = v + 1 by key",
         [f"UPDATE p SET v = v + 1 WHERE k = {keys[DML_REPEATS + i]}" for i in again]),
        ("p: UPDATE SET f = literal, 1% range",
         [f"UPDATE p SET f = {i}.25 WHERE k BETWEEN {1000 * i} AND {1000 * i + 999}" for i in again]),
        ("p: UPDATE SET v = v + 1, 1% range",
         [f"UPDATE p SET v = v + 1 WHERE k BETWEEN {1000 * i} AND {1000 * i + 999}" for i in again]),
        ("p: UPDATE SET f = literal, whole table", [f"UPDATE p SET f = {i}.75 WHERE k >= 0" for i in again]),
    ]


def timed(run, statements):
    best = None
    for sql in statements:
        t0 = time.perf_counter()
        run(sql)
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return (best, "")


DML_CHECK = "SELECT COUNT(*) AS n, SUM(v) AS total FROM d"
DML_CHECK_P = "SELECT COUNT(*) AS n, SUM(v) AS total, SUM(f) AS f FROM p"


def dml_data():
    rng = np.random.default_rng(19)
    base = {"k": np.arange(DML_ROWS, dtype=np.int64), "v": rng.integers(0, 1000, DML_ROWS),
            "s": np.array([f"n{i % 50}" for i in range(DML_ROWS)])}
    plain = {"k": base["k"], "v": base["v"], "f": rng.random(DML_ROWS), "s": base["s"]}
    return base, plain


def dml_zarn(root):
    """The ZarnDB part of the write benchmark: times and the final check."""
    from zarndb._core import ZarnStorage as Storage

    base, plain = dml_data()
    db = Storage(str(root / "zarn_dml" / "db"))
    db.execute("CREATE TABLE d (k BIGINT UNIQUE, v BIGINT, s TEXT)")
    db.execute("CREATE TABLE p (k BIGINT, v BIGINT, f DOUBLE, s TEXT)")
    for name, cols in (("d", base), ("p", plain)):
        db.use_table(name)
        db.store_columnar({c: cols[c].tolist() for c in cols})
        db.flush()
    results = {label: timed(db.execute, sqls) for label, sqls in dml_statements()}
    got = db.execute(DML_CHECK)["columns_dict"]
    got_p = db.execute(DML_CHECK_P)["columns_dict"]
    check = (got["n"][0], got["total"][0], got_p["n"][0], got_p["total"][0], round(got_p["f"][0], 3))
    db.close()
    return results, check


def dml_zarn_in_build(path, root):
    """dml_zarn run by a process importing the module from `path`."""
    env = dict(os.environ, PYTHONPATH=path, ZARN_BENCH_ONLY="dml")
    out = subprocess.run([sys.executable, __file__, "--dml-zarn-only", str(root)], capture_output=True, text=True,
                         check=True, env=env)
    results, check = json.loads(out.stdout.strip().splitlines()[-1])
    return {label: tuple(v) for label, v in results.items()}, tuple(check)


def dml_bench(builds=()):
    base, plain = dml_data()
    statements = dml_statements()
    check, check_p = DML_CHECK, DML_CHECK_P
    results, checks = {}, {}
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        if builds:
            for label, path in builds:
                (root / label).mkdir()
                results[label], checks[label] = dml_zarn_in_build(path, root / label)
        else:
            results["zarndb"], checks["zarndb"] = dml_zarn(root)

        con = sqlite3.connect(str(root / "dml.sqlite"))
        con.execute("CREATE TABLE d (k INTEGER UNIQUE, v INTEGER, s TEXT)")
        con.execute("CREATE TABLE p (k INTEGER, v INTEGER, f REAL, s TEXT)")
        con.executemany("INSERT INTO d VALUES (?, ?, ?)", zip(*(base[c].tolist() for c in base)))
        con.executemany("INSERT INTO p VALUES (?, ?, ?, ?)", zip(*(plain[c].tolist() for c in plain)))
        con.commit()

        def lite_run(sql):
            con.execute(sql)
            con.commit()
        results["sqlite3"] = {label: timed(lite_run, sqls) for label, sqls in statements}
        n, total = con.execute(check).fetchone()
        pn, ptotal, pf = con.execute(check_p).fetchone()
        checks["sqlite3"] = (n, total, pn, ptotal, round(pf, 3))
        con.close()

        duck_con = duckdb.connect(str(root / "dml.duckdb"))
        duck_con.execute("CREATE TABLE d (k BIGINT UNIQUE, v BIGINT, s VARCHAR)")
        duck_con.execute("CREATE TABLE p (k BIGINT, v BIGINT, f DOUBLE, s VARCHAR)")
        for name, cols in (("d", base), ("p", plain)):
            duck_con.register("src", pa.table(cols))
            duck_con.execute(f"INSERT INTO {name} SELECT * FROM src")
            duck_con.unregister("src")
        results["duckdb"] = {label: timed(duck_con.execute, sqls) for label, sqls in statements}
        n, total = duck_con.execute(check).fetchone()
        pn, ptotal, pf = duck_con.execute(check_p).fetchone()
        checks["duckdb"] = (n, total, pn, ptotal, round(pf, 3))
        duck_con.close()
    print_table(f"{DML_ROWS} rows (writes); statements of one row or range: best of {DML_REPEATS}", "", results,
                statements, decimals=2)
    agree = len({tuple(c) for c in checks.values()}) == 1
    print(f"  tables afterwards (d rows, SUM(v); p rows, SUM(v), SUM(f)): {checks['sqlite3']}; "
          f"engines agree: {'yes' if agree else 'NO: ' + repr(checks)}")


# Indexed reads and paging. {lo} and {hi} bound a BETWEEN of ROUTE_SPAN keys;
# the point queries take keys from ROUTE_PICKS.
ROUTE_SPAN = 10_000
ROUTE_PICKS = 200
RETRIEVE_ROWS = 1_000_000
RETRIEVE_IDS = 1_000
ROUTE_QUERIES = [
    # ZarnDB's _id and sqlite3's rowid start at 1, DuckDB's rowid at 0 (its
    # row is the next one; the time is what counts).
    ("point: row id", "SELECT * FROM r WHERE _id = {rowid}"),
    ("point: indexed integer key", "SELECT * FROM r WHERE k = {key}"),
    ("point: indexed text key", "SELECT * FROM r WHERE s = '{text}'"),
    ("BETWEEN, 10,000 rows, indexed", "SELECT * FROM r WHERE k BETWEEN {lo} AND {hi}"),
    ("text equality, LIMIT 100", "SELECT * FROM r WHERE grp = 'g-7' LIMIT 100"),
    ("deep OFFSET", "SELECT * FROM r LIMIT 10 OFFSET {deep}"),
    ("COUNT(*)", "SELECT COUNT(*) FROM r"),
]


def make_route_data(n):
    rng = np.random.default_rng(23)
    keys = rng.permutation(n).astype(np.int64)
    return {"k": keys, "s": np.array([f"key-{k}" for k in keys.tolist()]),
            "grp": np.array([f"g-{i % 50}" for i in range(n)]), "v": np.round(rng.random(n) * 100, 3)}


def route_texts(n, picks):
    lo = n // 3
    deep = min(4_000_000, max(0, n - 20))
    texts = []
    for label, sql in ROUTE_QUERIES:
        if label.startswith("point"):
            texts.append((label, [sql.format(key=k, text=f"key-{k}", rowid=k + 1) for k in picks]))
        else:
            texts.append((label, [sql.format(lo=lo, hi=lo + ROUTE_SPAN - 1, deep=deep)]))
    return texts


def timed_texts(run, texts):
    """Best of REPEATS over the texts (point queries: each run runs all); the
    rows of the last run."""
    out = {}
    for label, sqls in texts:
        times, rows = [], 0
        for _ in range(REPEATS):
            t0 = time.perf_counter()
            rows = sum(run(sql) for sql in sqls)
            times.append((time.perf_counter() - t0) / len(sqls))
        out[label] = (min(times), rows // len(sqls) if len(sqls) > 1 else rows)
    return out


def route_zarn(root, data, texts, picks):
    db = ZarnStorage(str(root / "zarn_routes" / "db"))
    store_table(db, "r", {"k": "int64", "s": "string", "grp": "string", "v": "float64"}, data)
    # Ordered, as sqlite3's index is: a hash index answers equalities only.
    db.execute("CREATE INDEX r_k ON r (k) USING BTREE")
    db.execute("CREATE INDEX r_s ON r (s)")
    out = timed_texts(lambda sql: result_rows(db.execute(sql)["columns_dict"]), texts)
    # The row API's read of the same rows, the yardstick of the point queries.
    out["retrieve"] = timed_texts(lambda i: 1 if db.retrieve(i) else 0,
                                  [("retrieve", [k + 1 for k in picks])])["retrieve"]
    db.close()
    return out


def sql_for(engine, sql):
    """The text for sqlite3 and DuckDB: their row id is `rowid`."""
    return sql.replace("WHERE _id = ", "WHERE rowid = ") if engine != "zarndb" else sql


def route_lite(root, data, texts):
    con = sqlite3.connect(str(root / "routes.sqlite"))
    con.execute("CREATE TABLE r (k INTEGER, s TEXT, grp TEXT, v REAL)")
    con.executemany("INSERT INTO r VALUES (?, ?, ?, ?)", zip(*(data[c].tolist() for c in data)))
    con.execute("CREATE INDEX r_k ON r (k)")
    con.execute("CREATE INDEX r_s ON r (s)")
    con.commit()
    out = timed_texts(lambda sql: len(con.execute(sql_for("sqlite3", sql)).fetchall()), texts)
    con.close()
    return out


def route_duck(root, data, texts):
    con = duckdb.connect(str(root / "routes.duckdb"))
    con.register("src", pa.table(data))
    con.execute("CREATE TABLE r AS SELECT * FROM src")
    con.unregister("src")
    out = timed_texts(lambda sql: len(con.execute(sql_for("duckdb", sql)).fetchall()), texts)
    con.close()
    return out


def retrieve_many_per_row(root):
    """Microseconds per row of retrieve_many of RETRIEVE_IDS ids spread over a
    RETRIEVE_ROWS-row table (best of REPEATS), and the rows it returned."""
    n = min(RETRIEVE_ROWS, max(ROUTE_ROWS, RETRIEVE_IDS))
    rng = np.random.default_rng(29)
    db = ZarnStorage(str(root / "zarn_many" / "db"))
    store_table(db, "m", {"k": "int64", "v": "float64", "s": "string"},
                {"k": np.arange(n, dtype=np.int64), "v": rng.random(n), "s": np.array([f"s{i % 977}" for i in range(n)])})
    ids = sorted(rng.choice(n, RETRIEVE_IDS, replace=False) + 1)
    ids = [int(i) for i in rng.permutation(ids)]
    times, rows = [], 0
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        rows = len(db.retrieve_many(ids)["columns_dict"]["k"])
        times.append(time.perf_counter() - t0)
    db.close()
    return min(times) / max(rows, 1) * 1e6, rows, n


def route_bench():
    random.seed(31)
    n = ROUTE_ROWS
    data = make_route_data(n)
    picks = [random.randrange(n) for _ in range(ROUTE_PICKS)]
    texts = route_texts(n, picks)
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        results = {"zarndb": route_zarn(root, data, texts, picks), "sqlite3": route_lite(root, data, texts),
                   "duckdb": route_duck(root, data, texts)}
        per_row, many_rows, many_n = retrieve_many_per_row(root)
    print(f"{n} rows (indexed reads and paging); best of {REPEATS}; point queries: time per query")
    engines = list(results)
    print(f"  {'query':<34}" + "".join(f"{e:>13}" for e in engines) + f"{'/sqlite3':>10}{'/duckdb':>10}{'rows':>8}")
    for label, _ in texts:
        cells = "".join(f"{results[e][label][0] * 1e3:>10.3f} ms" for e in engines)
        z = results["zarndb"][label][0]
        ratios = "".join(f"{z / max(results[e][label][0], 1e-12):>9.2f}x" for e in ("sqlite3", "duckdb"))
        counts = {results[e][label][1] for e in engines}
        print(f"  {label:<34}{cells}{ratios}{'/'.join(map(str, sorted(counts))):>8}")
    retrieve = results["zarndb"]["retrieve"][0]
    print(f"  retrieve (row API): {retrieve * 1e3:.3f} ms; point queries / retrieve: " +
          ", ".join(f"{label.split(': ')[1]} {results['zarndb'][label][0] / max(retrieve, 1e-12):.2f}x"
                    for label, _ in texts if label.startswith("point")))
    print(f"  retrieve_many, {RETRIEVE_IDS} ids of {many_n} rows: {per_row:.2f} us per row ({many_rows} rows)")


# (set, label, SQL over table m). Columns: k 0..n-1 in order, v 0..999,999,
# g 0..999, qty 0..99, day 0..364, f a float, n a float with 10% NULLs,
# s 'v0'..'v999', u 'user-0'..'user-99999', region (8 texts), status (5 texts).
MAPPED_QUERIES = [
    ("scans", "top-k: f DESC LIMIT 10", "SELECT f FROM m ORDER BY f DESC LIMIT 10"),
    ("scans", "top-k: f LIMIT 10", "SELECT f FROM m ORDER BY f LIMIT 10"),
    ("scans", "top-k: int v DESC LIMIT 10", "SELECT v FROM m ORDER BY v DESC LIMIT 10"),
    ("scans", "top-k: * ORDER BY f LIMIT 100", "SELECT * FROM m ORDER BY f LIMIT 100"),
    ("scans", "top-k: two keys LIMIT 10", "SELECT g, f FROM m ORDER BY g DESC, f LIMIT 10"),
    ("scans", "top-k: LENGTH(u) DESC LIMIT 10", "SELECT u FROM m ORDER BY LENGTH(u) DESC, u LIMIT 10"),
    ("scans", "COUNT(*) s LIKE 'v1%'", "SELECT COUNT(*) FROM m WHERE s LIKE 'v1%'"),
    ("scans", "COUNT(*) u LIKE '%77%'", "SELECT COUNT(*) FROM m WHERE u LIKE '%77%'"),
    ("scans", "COUNT(*) s NOT LIKE 'v1%'", "SELECT COUNT(*) FROM m WHERE s NOT LIKE 'v1%'"),
    ("scans", "LIKE with LIMIT, all columns", "SELECT * FROM m WHERE u LIKE 'user-123%' LIMIT 100"),
    ("scans", "COUNT, SUM WHERE v BETWEEN", "SELECT COUNT(*), SUM(f) FROM m WHERE v BETWEEN 100000 AND 300000"),
    ("scans", "range + text equality", "SELECT COUNT(*), SUM(f) FROM m WHERE v BETWEEN 100000 AND 600000 AND s = 'v17'"),
    ("scans", "COUNT(*) IN list (text)", "SELECT COUNT(*) FROM m WHERE s IN ('v1', 'v22', 'v333')"),
    ("scans", "COUNT(*) IN list (integer)", "SELECT COUNT(*) FROM m WHERE g IN (1, 22, 333)"),
    ("scans", "s = 'v17' LIMIT 100", "SELECT * FROM m WHERE s = 'v17' LIMIT 100"),
    ("aggregates", "filtered COUNT, SUM, AVG", "SELECT COUNT(*), SUM(v), AVG(f) FROM m WHERE g < 500"),
    ("aggregates", "COUNT(*) WHERE s = 'v17'", "SELECT COUNT(*) FROM m WHERE s = 'v17'"),
    ("aggregates", "MIN, MAX, SUM, AVG of columns", "SELECT MIN(v), MAX(f), SUM(qty), AVG(f) FROM m"),
    ("aggregates", "COUNT(DISTINCT v) (~1M values)", "SELECT COUNT(DISTINCT v) FROM m"),
    ("aggregates", "COUNT(DISTINCT u) (100k texts)", "SELECT COUNT(DISTINCT u) FROM m"),
    ("aggregates", "CASE bucket counts",
     "SELECT SUM(CASE WHEN qty < 10 THEN 1 ELSE 0 END), SUM(CASE WHEN qty >= 10 AND qty < 50 THEN 1 ELSE 0 END), "
     "SUM(CASE WHEN qty >= 50 THEN 1 ELSE 0 END) FROM m"),
    ("aggregates", "NULL counts", "SELECT COUNT(n), COUNT(*) - COUNT(n) FROM m"),
    ("aggregates", "COUNT(*) WHERE n IS NULL", "SELECT COUNT(*) FROM m WHERE n IS NULL"),
    ("groups", "GROUP BY text (1,000 groups)", "SELECT s, COUNT(*), SUM(f) FROM m GROUP BY s"),
    ("groups", "GROUP BY int ORDER BY LIMIT 10", "SELECT g, COUNT(*), SUM(f) FROM m GROUP BY g ORDER BY g LIMIT 10"),
    ("groups", "GROUP BY int (1,000 groups)", "SELECT g, COUNT(*), AVG(f) FROM m GROUP BY g"),
    ("groups", "GROUP BY int (~1M groups)", "SELECT v, COUNT(*) FROM m GROUP BY v"),
    ("groups", "GROUP BY two keys", "SELECT region, g, COUNT(*), SUM(f) FROM m GROUP BY region, g"),
    ("groups", "GROUP BY text (100,000 groups)", "SELECT u, COUNT(*) FROM m GROUP BY u"),
    ("groups", "GROUP BY SUBSTR(s, 1, 2)", "SELECT SUBSTR(s, 1, 2), COUNT(*) FROM m GROUP BY SUBSTR(s, 1, 2)"),
    ("groups", "GROUP BY v % 10", "SELECT v % 10, COUNT(*), SUM(f) FROM m GROUP BY v % 10"),
    ("groups", "GROUP BY CASE buckets",
     "SELECT CASE WHEN qty < 10 THEN 'low' WHEN qty <= 50 THEN 'mid' ELSE 'high' END AS b, COUNT(*), AVG(f) FROM m "
     "GROUP BY b ORDER BY b"),
    ("groups", "CASE buckets over a derived table",
     "SELECT b, COUNT(*), AVG(x) FROM (SELECT CASE WHEN qty < 10 THEN 'low' WHEN qty <= 50 THEN 'mid' ELSE 'high' "
     "END AS b, f AS x FROM m) AS d GROUP BY b ORDER BY b"),
    ("groups", "filtered GROUP BY ORDER BY agg LIMIT",
     "SELECT s, COUNT(*) AS c FROM m WHERE v < 500000 GROUP BY s ORDER BY c DESC, s LIMIT 10"),
    ("fused", "filtered GROUP BY, 1 predicate", "SELECT region, COUNT(*), SUM(f) FROM m WHERE qty > 3 GROUP BY region"),
    ("fused", "filtered GROUP BY, 3 predicates",
     "SELECT region, COUNT(*), SUM(f) FROM m WHERE day BETWEEN 30 AND 200 AND status IN ('open', 'held') "
     "AND qty > 3 GROUP BY region"),
    ("fused", "filtered GROUP BY, 1,000 groups",
     "SELECT g, COUNT(*), SUM(qty) FROM m WHERE day < 100 AND status = 'open' GROUP BY g"),
    ("fused", "filtered GROUP BY, indicator sums",
     "SELECT region, SUM(CASE WHEN qty BETWEEN 10 AND 40 THEN 1 ELSE 0 END), "
     "SUM(CASE WHEN day >= 180 THEN 1 ELSE 0 END), COUNT(*) FROM m WHERE status <> 'void' GROUP BY region"),
    ("fused", "filtered GROUP BY, float <>",
     "SELECT region, COUNT(*), SUM(qty) FROM m WHERE f <> 0.5 AND day < 200 GROUP BY region"),
    ("distinct", "DISTINCT two texts (40 rows)", "SELECT DISTINCT region, status FROM m"),
    ("distinct", "DISTINCT text, int (~1M rows)", "SELECT DISTINCT s, g FROM m"),
    ("distinct", "DISTINCT int ORDER BY LIMIT", "SELECT DISTINCT g FROM m ORDER BY g DESC LIMIT 10"),
    ("kinds", "Int32 COUNT, SUM WHERE BETWEEN", "SELECT COUNT(*), SUM(q32) FROM m WHERE q32 BETWEEN 10 AND 40"),
    ("kinds", "Int32 MIN, MAX, AVG filtered", "SELECT MIN(q32), MAX(q32), AVG(q32) FROM m WHERE g < 500"),
    ("kinds", "date MIN, MAX filtered", "SELECT MIN(dt), MAX(dt) FROM m WHERE g < 500"),
    ("kinds", "COUNT(DISTINCT date)", "SELECT COUNT(DISTINCT dt) FROM m"),
    ("kinds", "date NULL count", "SELECT SUM(CASE WHEN dt IS NULL THEN 1 ELSE 0 END) FROM m"),
    ("kinds", "Int32 indicators per group",
     "SELECT region, SUM(CASE WHEN q32 >= 50 THEN 1 ELSE 0 END), COUNT(*) FROM m GROUP BY region"),
    ("kinds", "float indicators per group",
     "SELECT region, SUM(CASE WHEN f > 500 THEN 1 ELSE 0 END), COUNT(*) FROM m GROUP BY region"),
    ("kinds", "Bool WHERE b", "SELECT COUNT(*), SUM(qty) FROM m WHERE ok"),
    ("kinds", "Bool indicators per group",
     "SELECT region, SUM(CASE WHEN ok THEN 1 ELSE 0 END), COUNT(CASE WHEN NOT ok THEN 1 END) FROM m GROUP BY region"),
    ("kinds", "UInt64 above 2^63", "SELECT COUNT(*), MIN(big) FROM m WHERE big > '9223372036854775807'"),
    ("kinds", "UInt64 indicators per group",
     "SELECT region, SUM(CASE WHEN big >= '13835058055282163712' THEN 1 ELSE 0 END) FROM m GROUP BY region"),
    ("counts", "COUNT(*) s IN (subquery)", "SELECT COUNT(*) FROM m WHERE s IN (SELECT s FROM m WHERE k < 100)"),
    ("counts", "COUNT(*) UPPER(s) = 'V17'", "SELECT COUNT(*) FROM m WHERE UPPER(s) = 'V17'"),
    ("counts", "COUNT(*) EXISTS, text key",
     "SELECT COUNT(*) FROM m WHERE EXISTS (SELECT 1 FROM m m2 WHERE m2.s = m.s AND m2.k < 1000)"),
    ("counts", "COUNT(*) EXISTS, integer key",
     "SELECT COUNT(*) FROM m WHERE EXISTS (SELECT 1 FROM m m2 WHERE m2.g = m.qty AND m2.k < 50)"),
    ("counts", "COUNT(*) NOT BETWEEN, NOT LIKE",
     "SELECT COUNT(*) FROM m WHERE v NOT BETWEEN 100000 AND 900000 AND s NOT LIKE 'v1%'"),
    ("notcount", "COUNT(*) NOT (BETWEEN OR LIKE)",
     "SELECT COUNT(*) FROM m WHERE NOT (v BETWEEN 100000 AND 900000 OR s LIKE 'v1%')"),
    ("notcount", "COUNT(*) float NOT BETWEEN, NOT LIKE",
     "SELECT COUNT(*) FROM m WHERE f NOT BETWEEN 100 AND 900 AND u NOT LIKE 'user-1%'"),
    ("notcount", "COUNT(*) NOT (BETWEEN OR LIKE), sorted text",
     "SELECT COUNT(*) FROM m WHERE NOT (v BETWEEN 100000 AND 900000 OR w LIKE 'w0001%')"),
    ("codefilter", "GROUP BY s (keeps the codes of s)", "SELECT s, COUNT(*) FROM m GROUP BY s"),
    ("codefilter", "COUNT, SUM WHERE s = 'v17', kept codes", "SELECT COUNT(*), SUM(v) FROM m WHERE s = 'v17'"),
    ("codefilter", "MIN, MAX WHERE s LIKE 'v1%', kept codes", "SELECT MIN(v), MAX(qty) FROM m WHERE s LIKE 'v1%'"),
    ("codefilter", "SUM, AVG WHERE s LIKE 'v1%', kept codes", "SELECT SUM(qty), AVG(v) FROM m WHERE s LIKE 'v1%'"),
    ("prefix", "COUNT, SUM, AVG WHERE s LIKE 'v1%'", "SELECT COUNT(*), SUM(v), AVG(f) FROM m WHERE s LIKE 'v1%'"),
    ("prefix", "MIN, MAX WHERE u LIKE 'user-12%'", "SELECT MIN(v), MAX(f) FROM m WHERE u LIKE 'user-12%'"),
    ("codegroups", "COUNT(CASE WHEN range) by text",
     "SELECT region, COUNT(CASE WHEN qty BETWEEN 10 AND 40 THEN qty END) FROM m GROUP BY region"),
    ("codegroups", "GROUP BY text WHERE s LIKE 'v1%'",
     "SELECT region, COUNT(*), SUM(f) FROM m WHERE s LIKE 'v1%' GROUP BY region"),
    ("codegroups", "GROUP BY region, COUNT(DISTINCT s)", "SELECT region, COUNT(DISTINCT s) FROM m GROUP BY region"),
    ("codegroups", "GROUP BY region, MIN(s), MAX(s)", "SELECT region, MIN(s), MAX(s) FROM m GROUP BY region"),
    ("intkey", "GROUP BY int, NULL and range counts",
     "SELECT g, SUM(CASE WHEN n IS NULL THEN 1 ELSE 0 END), SUM(CASE WHEN qty < 10 THEN 1 ELSE 0 END) FROM m "
     "GROUP BY g"),
    ("codegroups", "GROUP BY s, AVG(f / 3)", "SELECT s, AVG(f / 3) FROM m GROUP BY s"),
    ("codegroups", "GROUP BY g, AVG(v / 7.0), AVG(f / 2)", "SELECT g, AVG(v / 7.0), AVG(f / 2) FROM m GROUP BY g"),
    ("codegroups", "GROUP BY s, set count ORDER BY LIMIT",
     "SELECT s, COUNT(*) AS n, SUM(CASE WHEN status IN ('open', 'held') THEN 1 ELSE 0 END) AS live FROM m "
     "GROUP BY s ORDER BY live DESC, s LIMIT 5"),
    ("selective", "GROUP BY u WHERE s = 'v17' ORDER BY LIMIT",
     "SELECT u, COUNT(*) AS c FROM m WHERE s = 'v17' GROUP BY u ORDER BY c DESC, u LIMIT 5"),
    ("selective", "GROUP BY g, MAX(u) WHERE v BETWEEN",
     "SELECT g, MAX(u), SUM(f) FROM m WHERE v BETWEEN 1000 AND 2000 GROUP BY g ORDER BY g LIMIT 5"),
    ("direct", "GROUP BY two texts HAVING ORDER BY",
     "SELECT region, status, COUNT(*), MAX(k) FROM m GROUP BY region, status HAVING COUNT(*) > 10 "
     "ORDER BY region, status"),
    # Routes of the group codes: timed again with the group routes off.
    ("codegroups", "DISTINCT ON text ORDER BY", "SELECT DISTINCT ON (region) region, k FROM m ORDER BY region, k DESC"),
    ("codegroups", "GROUP BY UPPER(text)", "SELECT UPPER(status) AS st, COUNT(*) FROM m GROUP BY st ORDER BY st"),
    ("truewhere", "GROUP BY text WHERE every row meets",
     "SELECT region, COUNT(*), SUM(f) FROM m WHERE v >= 0 GROUP BY region"),
    ("truewhere", "COUNT, SUM, AVG WHERE every row meets", "SELECT COUNT(*), SUM(v), AVG(f) FROM m WHERE v >= 0"),
    ("late", "v % 7 = 3 LIMIT 10, all columns", "SELECT * FROM m WHERE v % 7 = 3 LIMIT 10"),
    ("late", "UPPER(s) = 'V17' LIMIT 100", "SELECT * FROM m WHERE UPPER(s) = 'V17' LIMIT 100"),
    ("late", "LOWER(u) = 'user-77' OR LIMIT 10",
     "SELECT k, u FROM m WHERE LOWER(u) = 'user-77' OR qty % 50 = 49 LIMIT 10"),
]
# Sets timed a second time with their route family off: the general road.
FAMILY_OF_SET = {"fused": "fused", "distinct": "group", "counts": "scan", "prefix": "aggregate",
                 "codegroups": "group", "selective": "scan", "late": "late", "kinds": "all", "notcount": "scan",
                 "direct": "direct", "codefilter": "aggregate", "intkey": "group",
                 "truewhere": "scan"}
# The sets of the routes that answer the shapes the general road served
# alone until lately (--mapped-set new).
NEW_ROUTE_SETS = ["distinct", "kinds", "counts", "notcount", "prefix", "codefilter", "codegroups", "intkey",
                  "selective", "truewhere", "late"]
MAPPED_TYPES = {"k": "int64", "v": "int64", "g": "int64", "qty": "int64", "day": "int64", "f": "float64",
                "n": "float64", "s": "string", "u": "string", "region": "string", "status": "string",
                "q32": "int32", "dt": "date", "w": "string", "ok": "bool", "big": "uint64"}
EPOCH = datetime.date(1970, 1, 1)
STATUSES = np.array(["open", "held", "closed", "lost", "void"])


MAPPED_CHUNK = 1_000_000


def make_mapped_chunk(start, n):
    """Rows start .. start + n of the mapped table; each million rows has a
    random stream of its own, so a chunk is the same whatever the table's size
    and the table is generated (and stored) one chunk at a time."""
    rng = np.random.default_rng([41, start // MAPPED_CHUNK])
    nulls = rng.random(n) < 0.1
    return {
        "k": np.arange(start, start + n, dtype=np.int64), "v": rng.integers(0, 1_000_000, n),
        "g": rng.integers(0, 1000, n), "qty": rng.integers(0, 100, n), "day": rng.integers(0, 365, n),
        "f": np.round(rng.random(n) * 1000, 3),
        "n": np.ma.masked_array(np.round(rng.random(n) * 10, 2), mask=nulls),
        "s": np.array([f"v{i}" for i in rng.integers(0, 1000, n).tolist()]),
        "u": np.array([f"user-{i}" for i in rng.integers(0, 100_000, n).tolist()]),
        "region": REGIONS[rng.integers(0, len(REGIONS), n)], "status": STATUSES[rng.integers(0, 5, n)],
        "q32": rng.integers(-100, 100, n).astype(np.int32),
        "dt": np.ma.masked_array(rng.integers(18000, 20000, n).astype(np.int32), mask=rng.random(n) < 0.05),
        # Texts in ascending order through the table.
        "w": np.array([f"w{i:08d}" for i in range(start, start + n)]),
        # Drawn last: the columns above keep their values.
        "ok": np.ma.masked_array(rng.random(n) < 0.3, mask=rng.random(n) < 0.05),
        "big": rng.integers(0, 2**64 - 1, n, dtype=np.uint64, endpoint=True),
    }


def days(x):
    """A DuckDB date as ZarnDB hands a date column back: days since 1970."""
    return (x - EPOCH).days if isinstance(x, datetime.date) else x


# Under LIMIT without a total order any qualifying rows answer: only the
# count of rows is compared for these.
ANY_ROWS = {"top-k: * ORDER BY f LIMIT 100", "LIKE with LIMIT, all columns", "s = 'v17' LIMIT 100",
            "v % 7 = 3 LIMIT 10, all columns", "UPPER(s) = 'V17' LIMIT 100", "LOWER(u) = 'user-77' OR LIMIT 10"}


def same_answer(a, b):
    """Whether two engines' rows agree as sets, floats up to summation order."""
    def key(r):
        return repr(tuple(float(f"{x:.6g}") if isinstance(x, float) and x == x else x for x in r))
    a, b = sorted(a, key=key), sorted(b, key=key)
    if len(a) != len(b):
        return False
    for ra, rb in zip(a, b):
        for x, y in zip(ra, rb):
            if isinstance(x, float) or isinstance(y, float):
                if x is None or y is None or not (x == y or (x != x and y != y) or math.isclose(x, y, rel_tol=1e-9)):
                    return False
            elif x != y:
                return False
    return True


def build_mapped_tables(root, rows):
    """Table m of `rows` rows in ZarnDB and DuckDB under `root`, generated
    and stored a chunk at a time so that memory holds one chunk."""
    db = ZarnStorage(str(root / "zarn_mapped" / "db"))
    db.create_table("m", MAPPED_TYPES)
    db.use_table("m")
    con = duckdb.connect(str(root / "mapped.duckdb"))
    for start in range(0, rows, MAPPED_CHUNK):
        data = make_mapped_chunk(start, min(MAPPED_CHUNK, rows - start))
        for b in range(0, len(data["k"]), BATCH):
            db.store_columnar({c: v[b:b + BATCH].tolist() for c, v in data.items()})
        cols = {c: (pa.array(v.data, mask=v.mask) if isinstance(v, np.ma.MaskedArray) else v)
                for c, v in data.items()}
        cols["dt"] = cols["dt"].cast(pa.date32())
        con.register("src", pa.table(cols))
        con.execute("INSERT INTO m SELECT * FROM src" if start else "CREATE TABLE m AS SELECT * FROM src")
        con.unregister("src")
    db.flush()
    db.close()
    con.close()
    (root / "mapped.rows").write_text(str(rows))


def mapped_zarn(root, queries):
    db = ZarnStorage(str(root / "zarn_mapped" / "db"))
    db.use_table("m")

    def run(sql):
        cols = db.execute(sql)["columns_dict"]
        return list(zip(*cols.values()))
    out = {label: best_of(lambda: run(sql)) for _, label, sql in queries}
    # Each route against the road it stands in front of (best of
    # --off-repeats runs: over a large table the general road can take long).
    off_sets = sys.argv[sys.argv.index("--off-sets") + 1].split(",") if "--off-sets" in sys.argv else FAMILY_OF_SET
    for group, family in FAMILY_OF_SET.items():
        if group not in off_sets:
            continue
        db.execute(f"SET VARIABLE zarn_{family}_routes = 'off'")
        for g, label, sql in queries:
            if g == group:
                out[label + " (family off)"] = best_of(lambda: run(sql), OFF_REPEATS)
        db.execute(f"SET VARIABLE zarn_{family}_routes = 'on'")
    out["routes"] = {label: routes_of(db, sql) for _, label, sql in queries}
    db.close()
    return out


def routes_of(db, sql):
    plan = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0]
    return " then ".join(line.split(":", 1)[1].strip() for line in plan.split("\n")
                         if line.strip().startswith("Actual Path:"))


def mapped_duck(root, queries):
    con = duckdb.connect(str(root / "mapped.duckdb"), read_only=True)
    out = {label: best_of(lambda: [tuple(days(x) for x in r) for r in con.execute(sql).fetchall()])
           for _, label, sql in queries}
    con.close()
    return out


PEAK_QUERY = "GROUP BY int (~1M groups)"


def peak_memory_of_engines(root, sql):
    """Per engine: (resident MiB before the statement, peak MiB)."""
    return {"zarndb": peak_memory("zarndb", root / "zarn_mapped" / "db", sql, table="m"),
            "duckdb": peak_memory("duckdb", root / "mapped.duckdb", sql)}


def mapped_bench():
    sets = sys.argv[sys.argv.index("--mapped-set") + 1].split(",") if "--mapped-set" in sys.argv else None
    if sets and "new" in sets:
        sets = [x for x in sets if x != "new"] + NEW_ROUTE_SETS
    queries = [q for q in MAPPED_QUERIES if sets is None or q[0] in sets]
    keep = Path(sys.argv[sys.argv.index("--keep") + 1]) if "--keep" in sys.argv else None
    with tempfile.TemporaryDirectory() as tmp:
        root = keep or Path(tmp)
        root.mkdir(parents=True, exist_ok=True)
        stored = root / "mapped.rows"
        if not (stored.exists() and stored.read_text() == str(MAPPED_ROWS)):
            if stored.exists():
                sys.exit(f"{root} holds a table of {stored.read_text()} rows, not {MAPPED_ROWS}")
            build_mapped_tables(root, MAPPED_ROWS)
        results = {"zarndb": mapped_zarn(root, queries), "duckdb": mapped_duck(root, queries)}
        peaks = {}
        for _, label, sql in queries:
            if label == PEAK_QUERY:
                peaks = peak_memory_of_engines(root, sql)
    print(f"{MAPPED_ROWS} rows (mapped-file scans, aggregates, groupings); best of {REPEATS}; "
          "ratio = DuckDB's time / ZarnDB's (above 1: ZarnDB faster)")
    print(f"  {'query':<38}{'zarndb':>13}{'duckdb':>13}{'ratio':>9}{'rows':>9}  answers")
    for group, label, _ in queries:
        z, zrows = results["zarndb"][label]
        d, drows = results["duckdb"][label]
        if label in ANY_ROWS:
            same = "rows only" if len(zrows) == len(drows) else "DIFFER"
        else:
            same = "agree" if same_answer(zrows, drows) else "DIFFER"
        print(f"  {label:<38}{z * 1e3:>10.2f} ms{d * 1e3:>10.2f} ms{d / max(z, 1e-12):>8.2f}x{len(zrows):>9}  {same}"
              f"  {results['zarndb']['routes'][label]}")
        if label + " (family off)" in results["zarndb"]:
            off, _ = results["zarndb"][label + " (family off)"]
            print(f"    with the {FAMILY_OF_SET[group]} routes off: {off * 1e3:.2f} ms, "
                  f"the route {off / max(z, 1e-12):.2f}x faster")
    if peaks:
        print(f"  peak memory of {PEAK_QUERY} (fresh process, resident before the statement -> peak):")
        for engine, (before, peak) in peaks.items():
            print(f"    {engine:<8}{before:>9.1f} MiB -> {peak:>9.1f} MiB (+{peak - before:.1f} MiB)")


DIMENSION_FACT_ROWS = option_value("--dimension-rows", 5_000_000)
DIMENSION_KEYS = 100_000
# A fact table joined to a 100,000-row dimension and grouped by the
# dimension's columns, the measures from the fact table.
DIMENSION_QUERIES = [
    ("int group, COUNT + float SUM",
     "SELECT d.grp, COUNT(*), SUM(f.x) FROM f JOIN d ON f.fk = d.dk GROUP BY d.grp"),
    ("int group, COUNT + int SUM",
     "SELECT d.grp, COUNT(*), SUM(f.y) FROM f JOIN d ON f.fk = d.dk GROUP BY d.grp"),
    ("text group, COUNT + float SUM",
     "SELECT d.label, COUNT(*), SUM(f.x) FROM f JOIN d ON f.fk = d.dk GROUP BY d.label"),
    ("filtered dimension, int group",
     "SELECT d.grp, COUNT(*), SUM(f.x) FROM f JOIN d ON f.fk = d.dk WHERE d.region = 'north' GROUP BY d.grp"),
    # A WHERE on the fact table keeping every row, half of them, and beside
    # one on the dimension: the fact's rows kept by row bitmaps as it is
    # grouped.
    ("fact WHERE, int group",
     "SELECT d.grp, COUNT(*), SUM(f.x) FROM f JOIN d ON f.fk = d.dk WHERE f.y > -2000 GROUP BY d.grp"),
    ("fact WHERE, text group, AVG",
     "SELECT d.label, COUNT(*), SUM(f.x), AVG(f.y) FROM f JOIN d ON f.fk = d.dk WHERE f.y > -2000 GROUP BY d.label"),
    ("fact WHERE of half, int group",
     "SELECT d.grp, COUNT(*), SUM(f.x) FROM f JOIN d ON f.fk = d.dk WHERE f.y >= 0 GROUP BY d.grp"),
    ("fact + dimension WHERE, text group",
     "SELECT d.label, COUNT(*), SUM(f.x) FROM f JOIN d ON f.fk = d.dk WHERE f.y >= 0 AND d.region = 'north' "
     "GROUP BY d.label"),
]


def dimension_join_bench():
    rng = np.random.default_rng(29)
    n = DIMENSION_FACT_ROWS
    fact = {"fk": rng.integers(0, DIMENSION_KEYS, n), "x": rng.random(n), "y": rng.integers(-1000, 1000, n)}
    regions = np.array(["north", "south", "east", "west"])
    keys = np.arange(DIMENSION_KEYS, dtype=np.int64)
    dims = {"dk": keys, "grp": keys % 100, "region": regions[keys % 4],
            "label": np.array([f"g{i % 100}" for i in range(DIMENSION_KEYS)])}
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        db = ZarnStorage(str(root / "zarn_dim" / "db"))
        store_table(db, "f", {"fk": "int64", "x": "float64", "y": "int64"}, fact)
        store_table(db, "d", {"dk": "int64", "grp": "int64", "region": "string", "label": "string"}, dims)

        def zarn_rows(sql):
            return sorted(zip(*db.execute(sql)["columns_dict"].values()))

        con = duckdb.connect(str(root / "dim.duckdb"))
        duck_tables(con, {"f": fact, "d": dims})
        results = {"zarndb": {}, "duckdb": {}}
        for label, sql in DIMENSION_QUERIES:
            results["zarndb"][label], results["duckdb"][label] = best_of_both(
                lambda: zarn_rows(sql), lambda: sorted(con.execute(sql).fetchall()))
        db.close()
        con.close()
        peaks = {label: (peak_memory("zarndb", root / "zarn_dim" / "db", sql),
                         peak_memory("duckdb", root / "dim.duckdb", sql)) for label, sql in DIMENSION_QUERIES}
    print(f"{n} fact rows joined to a {DIMENSION_KEYS}-row dimension, grouped by its columns; best of {REPEATS}, the engines taking turns; "
          "ratio = DuckDB's time / ZarnDB's; peak = resident MiB at the statement's peak (fresh process)")
    print(f"  {'query':<34}{'zarndb':>12}{'duckdb':>12}{'ratio':>8}{'zarn peak':>12}{'duck peak':>12}"
          f"{'peak ratio':>11}  answers")
    for label, _ in DIMENSION_QUERIES:
        z, zrows = results["zarndb"][label]
        d, drows = results["duckdb"][label]
        (_, zp), (_, dp) = peaks[label]
        same = "agree" if same_answer(zrows, drows) else "DIFFER"
        print(f"  {label:<34}{z * 1e3:>9.1f} ms{d * 1e3:>9.1f} ms{d / max(z, 1e-12):>7.2f}x{zp:>8.1f} MiB"
              f"{dp:>8.1f} MiB{zp / max(dp, 1e-12):>10.2f}x  {same}")


FUSED_KEY_ROWS = option_value("--fused-key-rows", 6_000_000)
FUSED_KEYS = 10_000
FUSED_KEY_QUERIES = [
    ("SUM(float) by 10,000 keys, 20% kept", "SELECT k, SUM(price) FROM t WHERE qty < 10 GROUP BY k"),
    ("COUNT, SUM, AVG by 10,000 keys", "SELECT k, COUNT(*), SUM(price), AVG(price) FROM t WHERE qty < 10 GROUP BY k"),
    ("SUM(float) by 10,000 keys, 2 leaves",
     "SELECT k, SUM(price) FROM t WHERE qty < 20 AND day BETWEEN 100 AND 250 GROUP BY k"),
]


def fused_keys_bench():
    """The filtered GROUP BY of 10,000 integer keys with float sums, beside
    DuckDB; the tables kept in --keep DIR when given."""
    n = FUSED_KEY_ROWS
    keep = Path(sys.argv[sys.argv.index("--keep") + 1]) if "--keep" in sys.argv else None
    with tempfile.TemporaryDirectory() as tmp:
        root = (keep or Path(tmp)) / f"fusedkeys-{n}"
        if not (root / "done").exists():
            root.mkdir(parents=True, exist_ok=True)
            rng = np.random.default_rng(67)
            cols = {"k": rng.integers(0, FUSED_KEYS, n), "qty": rng.integers(0, 50, n),
                    "day": rng.integers(0, 365, n), "price": np.round(rng.random(n) * 100_000, 2)}
            db = ZarnStorage(str(root / "zarn" / "db"))
            store_table(db, "t", {"k": "int64", "qty": "int64", "day": "int64", "price": "float64"}, cols)
            db.close()
            con = duckdb.connect(str(root / "t.duckdb"))
            duck_tables(con, {"t": cols})
            con.close()
            (root / "done").write_text("")
        db = ZarnStorage(str(root / "zarn" / "db"))
        db.use_table("t")
        con = duckdb.connect(str(root / "t.duckdb"), read_only=True)

        def zarn_rows(sql):
            return sorted(zip(*db.execute(sql)["columns_dict"].values()))

        results = {}
        for label, sql in FUSED_KEY_QUERIES:
            results[label] = best_of_both(lambda: zarn_rows(sql), lambda: sorted(con.execute(sql).fetchall()))
        db.execute("SET VARIABLE zarn_fused_routes = 'off'")
        off = {label: best_of(lambda: zarn_rows(sql), OFF_REPEATS) for label, sql in FUSED_KEY_QUERIES}
        db.execute("SET VARIABLE zarn_fused_routes = 'on'")
        routes = {label: routes_of(db, sql) for label, sql in FUSED_KEY_QUERIES}
        db.close()
        con.close()
    print(f"{n} rows, {FUSED_KEYS} integer keys (filtered GROUP BY with float sums); best of {REPEATS}, the engines "
          "taking turns; ratio = DuckDB's time / ZarnDB's (above 1: ZarnDB faster)")
    print(f"  {'query':<40}{'zarndb':>12}{'duckdb':>12}{'ratio':>8}{'fused off':>12}  answers")
    for label, _ in FUSED_KEY_QUERIES:
        (z, zrows), (d, drows) = results[label]
        same = "agree" if same_answer(zrows, drows) else "DIFFER"
        print(f"  {label:<40}{z * 1e3:>9.1f} ms{d * 1e3:>9.1f} ms{d / max(z, 1e-12):>7.2f}x"
              f"{off[label][0] * 1e3:>9.1f} ms  {same}  {routes[label]}")


if __name__ == "__main__":
    only = os.environ.get("ZARN_BENCH_ONLY")
    if "--dml-zarn-only" in sys.argv:
        print(json.dumps(dml_zarn(Path(sys.argv[sys.argv.index("--dml-zarn-only") + 1]))))
    elif only == "routes":
        route_bench()
    elif only == "mapped":
        mapped_bench()
    elif only == "dimension":
        dimension_join_bench()
    elif only == "fusedkeys":
        fused_keys_bench()
    elif only == "dml":
        dml_bench([a.split("=", 1) for a in sys.argv[1:] if "=" in a])
    else:
        if only != "relational":
            main()
        relational_bench()
        partition_window_bench()
        if only != "relational":
            dml_bench()
            route_bench()
            mapped_bench()
            dimension_join_bench()
