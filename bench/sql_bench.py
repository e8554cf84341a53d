"""SQL over one table on ZarnDB, sqlite3 and DuckDB in one run, times side by side.

Rows: an integer key, a float price, an integer quantity and a short name.
Queries: a filter with projection and ORDER BY ... LIMIT over the whole table,
a selective filter, and point queries by row id (`_id`, sqlite3's rowid,
DuckDB's primary key).
Aggregation, over a second, larger table (a low-cardinality text key, an
integer key, an amount and a quantity): COUNT/SUM/AVG over the whole table
GROUP BY one text key, one integer key and both, and GROUP BY under a WHERE.
Run: .venv/bin/python bench/sql_bench.py [rows] [point queries] [aggregation rows]
"""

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

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
POINTS = int(sys.argv[2]) if len(sys.argv) > 2 else 2_000
AGG_ROWS = int(sys.argv[3]) if len(sys.argv) > 3 else 10_000_000
BATCH = 100_000
REPEATS = 3

# (label, SQL with {t} for the table, {id} for the row id column)
QUERIES = [
    ("filter + projection + ORDER BY LIMIT",
     "SELECT name, price * 2 AS doubled FROM {t} WHERE price > 900 AND qty < 50 ORDER BY price DESC LIMIT 10"),
    ("selective filter",
     "SELECT {id}, name FROM {t} WHERE qty = 7 AND price < 100"),
    ("range filter, all columns, LIMIT",
     "SELECT * FROM {t} WHERE price BETWEEN 500 AND 501 LIMIT 100"),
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


def result_rows(columns_dict):
    return len(next(iter(columns_dict.values())))


def agg_zarn(root, data):
    db = ZarnStorage(str(root / "zarn_agg" / "db"))
    db.create_table("g", {"region": "string", "store": "int64", "amount": "float64", "qty": "int64"})
    for b in range(0, AGG_ROWS, BATCH):
        e = min(AGG_ROWS, b + BATCH)
        db.store_columnar({c: data[c][b:e].tolist() for c in data})
    db.flush()
    out = {label: best_of(lambda: result_rows(db.execute(sql)["columns_dict"])) for label, sql in AGG_QUERIES}
    db.close()
    return out


def agg_lite(root, data):
    con = sqlite3.connect(str(root / "agg.sqlite"))
    con.execute("CREATE TABLE g (region TEXT, store INTEGER, amount REAL, qty INTEGER)")
    con.executemany("INSERT INTO g VALUES (?, ?, ?, ?)", zip(*(data[c].tolist() for c in data)))
    con.commit()
    out = {label: best_of(lambda: len(con.execute(sql).fetchall())) for label, sql in AGG_QUERIES}
    con.close()
    return out


def agg_duck(root, data):
    con = duckdb.connect(str(root / "agg.duckdb"))
    con.register("src", pa.table(data))
    con.execute("CREATE TABLE g AS SELECT * FROM src")
    con.unregister("src")
    out = {label: best_of(lambda: len(con.execute(sql).fetchall())) for label, sql in AGG_QUERIES}
    con.close()
    return out


def best_of(fn):
    times, out = [], None
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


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
    print(f"{AGG_ROWS} rows (aggregation); best of {REPEATS}")
    print(f"  {'query':<38}" + "".join(f"{e:>14}" for e in agg) + f"{'groups':>8}")
    for label, _ in AGG_QUERIES:
        cells = "".join(f"{agg[e][label][0] * 1e3:>11.1f} ms" for e in agg)
        groups = {agg[e][label][1] for e in agg}
        print(f"  {label:<38}{cells}{'/'.join(map(str, sorted(groups))):>8}")


if __name__ == "__main__":
    main()
