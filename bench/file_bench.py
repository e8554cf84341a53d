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
Run: .venv/bin/python bench/file_bench.py [rows]   (default 10,000,000)
"""

import shutil
import sys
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

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
REPEATS = 3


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

    ops["import CSV"] = best_of(lambda: db_holder["db"].execute(f"COPY t FROM '{csv}'")["rows"][0][0], open_db)
    ops["import Parquet"] = best_of(lambda: db_holder["db"].execute(f"COPY t FROM '{parquet}'")["rows"][0][0],
                                    open_db)
    db = db_holder["db"]
    out_csv, out_pq = work / "zarn_out.csv", work / "zarn_out.parquet"
    ops["export CSV"] = best_of(lambda: db.execute(f"COPY t TO '{out_csv}' WITH (FORMAT CSV)")["rows"][0][0])
    ops["export Parquet"] = best_of(lambda: db.execute(f"COPY t TO '{out_pq}'")["rows"][0][0])
    for label, q in file_queries(csv, parquet, ndjson).items():
        ops[label] = best_of(lambda: answer_of(db.execute(q)["columns_dict"]))

    def filtered_copy():
        db_holder["db"].execute("DROP TABLE IF EXISTS f")
        return db_holder["db"].execute(f"COPY f FROM '{parquet}' WITH (FILTER 'x > 0.5')")["rows"][0][0]

    ops["COPY filtered Parquet"] = best_of(filtered_copy)
    return ops


def file_queries(csv, parquet, ndjson):
    """Queries straight over the files, in both engines' spelling."""
    return {
        "aggregate over CSV": f"SELECT COUNT(*), SUM(v) FROM read_csv('{csv}') WHERE x > 0.5",
        "GROUP BY over CSV": f"SELECT cat, COUNT(*), SUM(v) FROM read_csv('{csv}') GROUP BY cat ORDER BY cat",
        "COUNT DISTINCT, CSV": f"SELECT COUNT(DISTINCT cat), COUNT(DISTINCT v) FROM read_csv('{csv}')",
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

    ops["import CSV"] = best_of(
        lambda: holder["con"].execute(f"CREATE TABLE t AS SELECT * FROM read_csv('{csv}')").fetchall() and
        holder["con"].execute("SELECT COUNT(*) FROM t").fetchone()[0], open_db)
    ops["import Parquet"] = best_of(
        lambda: holder["con"].execute(f"CREATE TABLE t AS SELECT * FROM read_parquet('{parquet}')").fetchall() and
        holder["con"].execute("SELECT COUNT(*) FROM t").fetchone()[0], open_db)
    con = holder["con"]
    ops["export CSV"] = best_of(lambda: con.execute(f"COPY t TO '{work / 'duck_out.csv'}' (HEADER)").fetchall()[0][0])
    ops["export Parquet"] = best_of(
        lambda: con.execute(f"COPY t TO '{work / 'duck_out.parquet'}' (FORMAT PARQUET)").fetchall()[0][0])
    for label, q in file_queries(csv, parquet, ndjson).items():
        ops[label] = best_of(lambda: answer_of(dict(enumerate(zip(*con.execute(q).fetchall())))))

    def filtered_copy():
        con.execute("DROP TABLE IF EXISTS f")
        con.execute(f"CREATE TABLE f AS SELECT * FROM read_parquet('{parquet}') WHERE x > 0.5")
        return con.execute("SELECT COUNT(*) FROM f").fetchone()[0]

    ops["COPY filtered Parquet"] = best_of(filtered_copy)
    con.close()
    return ops


def arrow_ops(work, csv, parquet, table):
    ops = {}
    ops["import CSV"] = best_of(lambda: pacsv.read_csv(csv).num_rows)
    ops["import Parquet"] = best_of(lambda: pq.read_table(parquet).num_rows)
    ops["export CSV"] = best_of(lambda: pacsv.write_csv(table, work / "pa_out.csv") or table.num_rows)
    ops["export Parquet"] = best_of(lambda: pq.write_table(table, work / "pa_out.parquet") or table.num_rows)

    def aggregate():
        t = pacsv.read_csv(csv, convert_options=pacsv.ConvertOptions(include_columns=["x", "v"]))
        kept = t.filter(pc.greater(t["x"], 0.5))
        return kept.num_rows, pc.sum(kept["v"]).as_py()

    ops["aggregate over CSV"] = best_of(aggregate)
    return ops


def main():
    work = Path(tempfile.mkdtemp(prefix="zarn_file_bench_"))
    try:
        table = make_data(ROWS)
        csv, parquet = work / "data.csv", work / "data.parquet"
        pacsv.write_csv(table, csv)
        pq.write_table(table, parquet)
        ndjson = work / "data.ndjson"
        duckdb.sql(f"COPY (SELECT * FROM read_parquet('{parquet}')) TO '{ndjson}' (FORMAT JSON)")
        print(f"{ROWS} rows; CSV {csv.stat().st_size / 1e6:.0f} MB, Parquet {parquet.stat().st_size / 1e6:.0f} MB, "
              f"NDJSON {ndjson.stat().st_size / 1e6:.0f} MB; "
              f"best of {REPEATS}, seconds")
        engines = {
            "ZarnDB": zarn_ops(work, csv, parquet, ndjson),
            "DuckDB": duck_ops(work, csv, parquet, ndjson),
            "pyarrow": arrow_ops(work, csv, parquet, table),
        }
        print(f"  {'operation':<22}" + "".join(f"{e:>12}" for e in engines) +
              f"{'DuckDB/Zarn':>13}  result (ZarnDB / DuckDB / pyarrow)")
        for op in engines["ZarnDB"]:
            cells = "".join(f"{engines[e][op][0]:>12.3f}" if op in engines[e] else f"{'-':>12}" for e in engines)
            ratio = engines["DuckDB"][op][0] / engines["ZarnDB"][op][0]
            results = " / ".join(str(engines[e][op][1]) for e in engines if op in engines[e])
            print(f"  {op:<22}{cells}{ratio:>13.2f}  {results}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
