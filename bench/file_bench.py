"""Files in and out on ZarnDB, DuckDB and pyarrow's readers and writers in one run.

Rows: an integer id, a float x, a short text category and an integer v.
Operations: import of a CSV file and of a Parquet file into a table, export of
the table to CSV and to Parquet, queries straight over the files (COUNT(*),
SUM(v) WHERE x > 0.5 and a GROUP BY and COUNT(DISTINCT) over the CSV file, a
filtered COUNT(*) over the Parquet file and over the rows as newline-delimited
JSON) and an import of the Parquet rows
passing a filter. pyarrow has no tables to import into: its
column is the read (or write) of the same file into (or from) memory, the
floor any engine's import or export stands on.
Run: .venv/bin/python bench/file_bench.py [rows] [--only OPERATION ...] [--csv-only]
(rows default 10,000,000; --only keeps the named operations, --csv-only writes
and queries the CSV file alone: 30,000,000 rows make a CSV file of about 1 GB)
"""

import argparse
import shutil
import tempfile
import time
from pathlib import Path

import duckdb
import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.csv as pacsv
import pyarrow.parquet as pq

from zarndb._core import ZarnStorage

_args = argparse.ArgumentParser()
_args.add_argument("rows", nargs="?", type=int, default=10_000_000)
_args.add_argument("--only", action="append", default=[], help="an operation to run (repeatable)")
_args.add_argument("--csv-only", action="store_true", help="only the operations over the CSV file")
ARGS = _args.parse_args()
ROWS = ARGS.rows
REPEATS = 3
CSV_OPS = {"import CSV", "aggregate over CSV", "GROUP BY over CSV", "COUNT DISTINCT over CSV"}


def wanted(op):
    if ARGS.csv_only and op not in CSV_OPS:
        return False
    return not ARGS.only or op in ARGS.only


def timed(ops, label, fn, setup=None):
    if wanted(label):
        ops[label] = best_of(fn, setup)


def make_data(n):
    rng = np.random.default_rng(7)
    return pa.table({
        "id": np.arange(n, dtype=np.int64),
        "x": rng.random(n),
        "cat": pa.array(np.char.add("c", rng.integers(0, 100, n).astype(str))),
        "v": rng.integers(0, 1000, n),
    })


def best_of(fn, setup=None):
    best = None
    for _ in range(REPEATS):
        if setup:
            setup()
        t0 = time.perf_counter()
        out = fn()
        dt = time.perf_counter() - t0
        best = dt if best is None or dt < best else best
    return best, out


def zarn_ops(work, csv, parquet, ndjson):
    ops = {}
    root = work / "zarn"

    def fresh():
        shutil.rmtree(root, ignore_errors=True)
        root.mkdir()

    db_holder = {}

    def open_db():
        fresh()
        db_holder["db"] = ZarnStorage(str(root / "db"))

    open_db()
    timed(ops, "import CSV", lambda: db_holder["db"].execute(f"COPY t FROM '{csv}'")["rows"][0][0], open_db)
    timed(ops, "import Parquet", lambda: db_holder["db"].execute(f"COPY t FROM '{parquet}'")["rows"][0][0],
          open_db)
    db = db_holder["db"]
    if "t" not in db.execute("SHOW TABLES")["columns_dict"].get("table_name", []) and (wanted("export CSV") or
                                                                                wanted("export Parquet")):
        db.execute(f"COPY t FROM '{csv}'")
    out_csv, out_pq = work / "zarn_out.csv", work / "zarn_out.parquet"
    timed(ops, "export CSV", lambda: db.execute(f"COPY t TO '{out_csv}' WITH (FORMAT CSV)")["rows"][0][0])
    timed(ops, "export Parquet", lambda: db.execute(f"COPY t TO '{out_pq}'")["rows"][0][0])
    for label, q in file_queries(csv, parquet, ndjson).items():
        timed(ops, label, lambda: answer_of(db.execute(q)["columns_dict"]))

    def filtered_copy():
        db_holder["db"].execute("DROP TABLE IF EXISTS f")
        return db_holder["db"].execute(f"COPY f FROM '{parquet}' WITH (FILTER 'x > 0.5')")["rows"][0][0]

    timed(ops, "COPY filtered Parquet", filtered_copy)
    return ops


def file_queries(csv, parquet, ndjson):
    """Queries straight over the files, in both engines' spelling."""
    return {
        "aggregate over CSV": f"SELECT COUNT(*), SUM(v) FROM read_csv('{csv}') WHERE x > 0.5",
        "GROUP BY over CSV": f"SELECT cat, COUNT(*), SUM(v) FROM read_csv('{csv}') GROUP BY cat ORDER BY cat",
        "COUNT DISTINCT over CSV": f"SELECT COUNT(DISTINCT cat), COUNT(DISTINCT v) FROM read_csv('{csv}')",
        "count Parquet filter": f"SELECT COUNT(*) FROM read_parquet('{parquet}') WHERE x > 0.5",
        "count NDJSON filter": f"SELECT COUNT(*) FROM read_json('{ndjson}') WHERE x > 0.5",
    }


def answer_of(columns):
    """A short, comparable form of an answer: its row count and first row."""
    values = list(columns.values())
    return (len(values[0]), tuple(round(c[0], 6) if isinstance(c[0], float) else c[0] for c in values))


def duck_ops(work, csv, parquet, ndjson):
    ops = {}
    holder = {}

    def open_db():
        path = work / "duck.db"
        if "con" in holder:
            holder["con"].close()
        path.unlink(missing_ok=True)
        holder["con"] = duckdb.connect(str(path))

    open_db()
    timed(ops, "import CSV", lambda: holder["con"].execute(
        f"CREATE TABLE t AS SELECT * FROM read_csv('{csv}')").fetchall() and
        holder["con"].execute("SELECT COUNT(*) FROM t").fetchone()[0], open_db)
    timed(ops, "import Parquet", lambda: holder["con"].execute(
        f"CREATE TABLE t AS SELECT * FROM read_parquet('{parquet}')").fetchall() and
        holder["con"].execute("SELECT COUNT(*) FROM t").fetchone()[0], open_db)
    con = holder["con"]
    if wanted("export CSV") or wanted("export Parquet"):
        con.execute(f"CREATE TABLE IF NOT EXISTS t AS SELECT * FROM read_csv('{csv}')")
    timed(ops, "export CSV", lambda: con.execute(f"COPY t TO '{work / 'duck_out.csv'}' (HEADER)").fetchall()[0][0])
    timed(ops, "export Parquet", lambda: con.execute(
        f"COPY t TO '{work / 'duck_out.parquet'}' (FORMAT PARQUET)").fetchall()[0][0])
    for label, q in file_queries(csv, parquet, ndjson).items():
        timed(ops, label, lambda: answer_of(dict(enumerate(zip(*con.execute(q).fetchall())))))

    def filtered_copy():
        con.execute("DROP TABLE IF EXISTS f")
        con.execute(f"CREATE TABLE f AS SELECT * FROM read_parquet('{parquet}') WHERE x > 0.5")
        return con.execute("SELECT COUNT(*) FROM f").fetchone()[0]

    timed(ops, "COPY filtered Parquet", filtered_copy)
    con.close()
    return ops


def arrow_ops(work, csv, parquet, table):
    ops = {}
    timed(ops, "import CSV", lambda: pacsv.read_csv(csv).num_rows)
    timed(ops, "import Parquet", lambda: pq.read_table(parquet).num_rows)
    timed(ops, "export CSV", lambda: pacsv.write_csv(table, work / "pa_out.csv") or table.num_rows)
    timed(ops, "export Parquet", lambda: pq.write_table(table, work / "pa_out.parquet") or table.num_rows)

    def aggregate():
        t = pacsv.read_csv(csv, convert_options=pacsv.ConvertOptions(include_columns=["x", "v"]))
        kept = t.filter(pc.greater(t["x"], 0.5))
        return kept.num_rows, pc.sum(kept["v"]).as_py()

    timed(ops, "aggregate over CSV", aggregate)
    return ops


def main():
    work = Path(tempfile.mkdtemp(prefix="zarn_file_bench_"))
    try:
        table = make_data(ROWS)
        csv, parquet = work / "data.csv", work / "data.parquet"
        ndjson = work / "data.ndjson"
        pacsv.write_csv(table, csv)
        sizes = f"CSV {csv.stat().st_size / 1e6:.0f} MB"
        if not ARGS.csv_only:
            pq.write_table(table, parquet)
            duckdb.sql(f"COPY (SELECT * FROM read_parquet('{parquet}')) TO '{ndjson}' (FORMAT JSON)")
            sizes += (f", Parquet {parquet.stat().st_size / 1e6:.0f} MB, "
                      f"NDJSON {ndjson.stat().st_size / 1e6:.0f} MB")
        print(f"{ROWS} rows; {sizes}; best of {REPEATS}, seconds")
        engines = {
            "ZarnDB": zarn_ops(work, csv, parquet, ndjson),
            "DuckDB": duck_ops(work, csv, parquet, ndjson),
            "pyarrow": arrow_ops(work, csv, parquet, table),
        }
        print(f"  {'operation':<22}" + "".join(f"{e:>12}" for e in engines) +
              f"{'DuckDB/Zarn':>13}  result (ZarnDB / DuckDB / pyarrow)")
        for op in engines["ZarnDB"]:
            if op not in engines["DuckDB"]:
                continue
            cells = "".join(f"{engines[e][op][0]:>12.3f}" if op in engines[e] else f"{'-':>12}" for e in engines)
            ratio = engines["DuckDB"][op][0] / engines["ZarnDB"][op][0]
            results = " / ".join(str(engines[e][op][1]) for e in engines if op in engines[e])
            print(f"  {op:<22}{cells}{ratio:>13.2f}  {results}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
