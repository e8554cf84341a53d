"""Several keys of one JSON text column in one select list, ZarnDB beside
DuckDB in one run.

A table of ROWS rows with a `doc` column of small JSON objects. Timed (best of
5), both answering Arrow: SELECT of 2, 4 and 8 keys of `doc` with get_json_object (DuckDB:
json_extract_string, which answers the same texts for these keys); the ratio
is DuckDB's time over ZarnDB's (above 1: ZarnDB is faster). Answers are
compared.
Run: .venv/bin/python bench/json_keys_bench.py [rows]
"""

import json
import sys

import duckdb
import pyarrow as pa

from zarndb._core import ZarnStorage

from projection_bench import best, zarn_arrow  # the same timing and Arrow import

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
KEYS = ["user", "city", "plan", "device", "lang", "ref", "tz", "os"]


def main():
    docs = [json.dumps({k: f"{k}{(i * (n + 3)) % 97}" for n, k in enumerate(KEYS)} | {"n": i}) for i in range(ROWS)]
    db = ZarnStorage("zarndb_memory:json_keys_bench/db", drop_if_exists=True)
    db.create_table("t", {"doc": "string"})
    db.store_columnar({"doc": docs})
    duck = duckdb.connect()
    duck.execute("SET threads TO 8")
    duck.register("src", pa.table({"doc": pa.array(docs)}))
    duck.execute("CREATE TABLE t AS SELECT doc FROM src")
    print(f"{ROWS:,} rows of JSON objects")
    print(f"{'keys':>5} {'zarndb ms':>10} {'duckdb ms':>10} {'ratio':>7}")
    for count in (2, 4, 8):
        keys = KEYS[:count]
        zsql = "SELECT " + ", ".join(f"get_json_object(doc, '$.{k}') AS {k}" for k in keys) + " FROM t"
        dsql = "SELECT " + ", ".join(f"json_extract_string(doc, '$.{k}') AS {k}" for k in keys) + " FROM t"
        z = best(lambda: zarn_arrow(db, zsql))
        d = best(lambda: duck.sql(dsql).to_arrow_table())
        got = zarn_arrow(db, zsql).to_pydict()
        want = duck.sql(dsql).to_arrow_table().to_pydict()
        assert got == want, "answers differ"
        print(f"{count:>5} {z * 1000:>10.1f} {d * 1000:>10.1f} {d / z:>7.2f}")
    db.close()


if __name__ == "__main__":
    main()
