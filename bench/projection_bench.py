"""Select-list expressions over a whole table, ZarnDB beside DuckDB in one run.

A table of ROWS rows (a BIGINT, b DOUBLE, s TEXT). Timed (best of 5), both
answering Arrow: arithmetic, text functions and a CASE over every row; then
ZarnDB again with its evaluation in pieces switched off
(zarn_projection_routes = 'off'). Ratios: DuckDB's time over ZarnDB's, and
ZarnDB's whole-batch time over its time in pieces (above 1: faster).
Run: .venv/bin/python bench/projection_bench.py [rows]
"""

import sys
import time

import duckdb
import pyarrow as pa

from zarndb._core import ZarnStorage

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 5_000_000
STATEMENTS = [
    ("SELECT a * 2 + 1 AS x, b / 3 AS y FROM t", "SELECT a * 2 + 1 AS x, b / 3 AS y FROM t"),
    ("SELECT upper(s) AS u, length(s) AS n FROM t", "SELECT upper(s) AS u, length(s) AS n FROM t"),
    ("SELECT CASE WHEN a % 3 = 0 THEN 'x' ELSE s END AS c, round(b, 1) AS r FROM t",
     "SELECT CASE WHEN a % 3 = 0 THEN 'x' ELSE s END AS c, round(b, 1) AS r FROM t"),
]


def best(run, times=5):
    out = []
    for _ in range(times):
        t0 = time.perf_counter()
        run()
        out.append(time.perf_counter() - t0)
    return min(out)


def zarn_arrow(db, sql):
    schema_ptr, array_ptr = db._execute_arrow_ffi(sql)
    try:
        return pa.RecordBatch._import_from_c(array_ptr, schema_ptr)
    finally:
        db._free_arrow_ffi(schema_ptr, array_ptr)


def main():
    data = {"a": pa.array(range(ROWS), pa.int64()), "b": pa.array([i * 0.5 for i in range(ROWS)]),
            "s": pa.array([f"v{i % 1000}" for i in range(ROWS)])}
    db = ZarnStorage("zarndb_memory:projection_bench/db", drop_if_exists=True)
    db.create_table("t", {"a": "int64", "b": "float64", "s": "string"})
    db.store_columnar({k: v.to_pylist() for k, v in data.items()})
    duck = duckdb.connect()
    duck.execute("SET threads TO 8")
    duck.register("src", pa.table(data))
    duck.execute("CREATE TABLE t AS SELECT * FROM src")
    print(f"{ROWS:,} rows")
    print(f"{'zarndb ms':>10} {'whole ms':>9} {'duckdb ms':>10} {'vs duckdb':>9} {'vs whole':>8}  statement")
    for zsql, dsql in STATEMENTS:
        db.execute("SET VARIABLE zarn_projection_routes = 'on'")
        z = best(lambda: zarn_arrow(db, zsql))
        got = zarn_arrow(db, zsql)
        db.execute("SET VARIABLE zarn_projection_routes = 'off'")
        w = best(lambda: zarn_arrow(db, zsql))
        d = best(lambda: duck.sql(dsql).to_arrow_table())
        want = duck.sql(dsql).to_arrow_table()
        assert got.num_rows == want.num_rows
        print(f"{z * 1000:>10.1f} {w * 1000:>9.1f} {d * 1000:>10.1f} {d / z:>9.2f} {w / z:>8.2f}  {zsql}")
    db.close()


if __name__ == "__main__":
    main()
