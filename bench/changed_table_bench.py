"""The mapped-file shapes over a changed table beside the same table unchanged.

Four copies of one table (the wide table of sql_bench.py's mapped set, 1,000,000
rows by default) in one database: never changed, after `DELETE FROM ... WHERE
k = 5`, after deleting every tenth row, and after a few UPDATEs whose values
the stored encoding cannot take in place, then a flush. Each shape runs on each copy
(best of --rounds runs, 7 by default,
the four copies taking turns); printed per shape: the unchanged copy's time,
each changed copy's time and its ratio to the unchanged one (the goal: within
1.2x), and the road each copy took (EXPLAIN ANALYZE's Actual Path). The three
answers are checked against DuckDB over the same live rows.
Run: .venv/bin/python bench/changed_table_bench.py [--rows N] [--rounds R] [--set scans,aggregates,groups,fused,changed]
"""

import re
import sys
import tempfile
from pathlib import Path

import duckdb
import numpy as np
import pyarrow as pa

sys.path.insert(0, str(Path(__file__).parent))
from sql_bench import (ANY_ROWS, BATCH, MAPPED_CHUNK, MAPPED_QUERIES, MAPPED_TYPES, best_of,  # noqa: E402
                       days, make_mapped_chunk, option_value, same_answer)
from zarndb._core import ZarnStorage  # noqa: E402

ROWS = option_value("--rows", 1_000_000)
ROUNDS = option_value("--rounds", 7)
# The shapes the issue measured, beside sql_bench's mapped set.
CHANGED_QUERIES = [
    ("changed", "COUNT(*) WHERE g > 990", "SELECT COUNT(*) FROM m WHERE g > 990"),
    ("changed", "SUM(v) WHERE s = 'v7'", "SELECT SUM(v) FROM m WHERE s = 'v7'"),
    ("changed", "filtered top-k", "SELECT k, f FROM m WHERE g < 100 ORDER BY f DESC, k LIMIT 10"),
    ("changed", "NOT BETWEEN count", "SELECT COUNT(*) FROM m WHERE NOT (qty BETWEEN 10 AND 90)"),
    ("changed", "ROW_NUMBER top 2 per g",
     "SELECT * FROM (SELECT g, v, ROW_NUMBER() OVER (PARTITION BY g ORDER BY v DESC) AS rn FROM m) q WHERE rn <= 2"),
    ("changed", "COUNT(*)", "SELECT COUNT(*) FROM m"),
]
COPIES = [("m", "unchanged"), ("m_one", "1 row deleted"), ("m_tenth", "10% deleted"),
          ("m_upd_fresh", "the updated rows loaded fresh"), ("m_upd", "updated")]
# The updated copy's values differ from the unchanged copy's (g's range is
# wider), which some shapes pay for whether or not the table was changed:
# its ratio is to the same rows loaded fresh.
BASE_OF = {"m_one": "m", "m_tenth": "m", "m_upd": "m_upd_fresh"}
# The updated copy's changes: g lies in 0..999, so 5000 does not fit its packed width.
UPDATED_KEYS = (7, 1000, ROWS // 2 + 3, ROWS - 2)
UPDATED_G = 5000


def make_mapped_data(n):
    """sql_bench's mapped table of n rows, its chunks joined (masked columns stay masked)."""
    chunks = [make_mapped_chunk(s, min(MAPPED_CHUNK, n - s)) for s in range(0, n, MAPPED_CHUNK)]
    return {c: (np.ma.concatenate if isinstance(chunks[0][c], np.ma.MaskedArray) else np.concatenate)(
        [ch[c] for ch in chunks]) for c in chunks[0]}


def updated_data(data):
    """The rows of the updated copy after its UPDATEs."""
    g = data["g"].copy()
    g[np.isin(data["k"], UPDATED_KEYS)] = UPDATED_G
    return {**data, "g": g}


def on_table(sql, table):
    """The statement over the copy: "FROM m" becomes "FROM <copy> m", so
    that a correlated subquery's "m.col" still names the outer rows."""
    sql = re.sub(r" FROM m (m\d)\b", rf" FROM {table} \1", sql)
    return re.sub(r" FROM m\b(?! m\d)", f" FROM {table} m", sql)


def deleted_keys(table, n):
    if table == "m_one":
        return np.array([5])
    if table == "m_tenth":
        return np.arange(0, n, 10)
    return np.array([], dtype=np.int64)


def route_of(db, sql):
    plan = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0]
    paths = [line.split(":", 1)[1].strip() for line in plan.split("\n") if line.strip().startswith("Actual Path:")]
    return ",".join(paths) or "-"


def zarn_runs(root, data, queries):
    db = ZarnStorage(str(root / "db"))
    n = len(data["k"])
    for table, _ in COPIES:
        db.create_table(table, MAPPED_TYPES)
        db.use_table(table)
        rows = updated_data(data) if table == "m_upd_fresh" else data
        for b in range(0, n, BATCH):
            db.store_columnar({c: v[b:b + BATCH].tolist() for c, v in rows.items()})
        db.flush()
        gone = deleted_keys(table, n)
        if len(gone) == 1:
            db.execute(f"DELETE FROM {table} WHERE k = {int(gone[0])}")
        elif len(gone):
            db.execute(f"DELETE FROM {table} WHERE k % 10 = 0")
        if table == "m_upd":
            for key in UPDATED_KEYS:
                db.execute(f"UPDATE {table} SET g = {UPDATED_G} WHERE k = {key}")
            db.flush()
    out = {}
    for _, label, sql in queries:
        # The copies take turns, one run each per round, so that a change of
        # the machine's load falls on all four alike.
        best = {table: (float("inf"), None) for table, _ in COPIES}
        for _ in range(ROUNDS):
            for table, _ in COPIES:
                text = on_table(sql, table)
                db.use_table(table)

                def run():
                    cols = db.execute(text)["columns_dict"]
                    return list(zip(*cols.values()))
                t, got = best_of(run, 1)
                if t < best[table][0]:
                    best[table] = (t, got)
        for table, _ in COPIES:
            out[(label, table)] = (*best[table], route_of(db, on_table(sql, table)))
    db.close()
    return out


def duck_answers(data, queries):
    con = duckdb.connect()
    cols = {c: (pa.array(v.data, mask=v.mask) if isinstance(v, np.ma.MaskedArray) else v) for c, v in data.items()}
    cols["dt"] = cols["dt"].cast(pa.date32())
    con.register("src", pa.table(cols))
    n = len(data["k"])
    out = {}
    for table, _ in COPIES:
        gone = deleted_keys(table, n)
        keep = "" if not len(gone) else (" WHERE k <> 5" if len(gone) == 1 else " WHERE k % 10 <> 0")
        con.execute(f"CREATE TABLE {table} AS SELECT * FROM src{keep}")
        if table in ("m_upd", "m_upd_fresh"):
            con.execute(f"UPDATE {table} SET g = {UPDATED_G} WHERE k IN ({', '.join(map(str, UPDATED_KEYS))})")
        for _, label, sql in queries:
            out[(label, table)] = [tuple(days(x) for x in r) for r in con.execute(on_table(sql, table)).fetchall()]
    con.close()
    return out


def main():
    sets = sys.argv[sys.argv.index("--set") + 1].split(",") if "--set" in sys.argv else None
    queries = [q for q in CHANGED_QUERIES + MAPPED_QUERIES if sets is None or q[0] in sets]
    data = make_mapped_data(ROWS)
    with tempfile.TemporaryDirectory() as tmp:
        zarn = zarn_runs(Path(tmp), data, queries)
    duck = duck_answers(data, queries)
    print(f"{ROWS} rows; best of {ROUNDS} interleaved runs each; ratio = changed copy's time / unchanged copy's, "
          "the updated copy's / the same rows loaded fresh (goal: at most 1.2x)")
    print(f"  {'query':<36}{'unchanged':>11}{'1 row del':>11}{'ratio':>8}{'10% del':>11}{'ratio':>8}"
          f"{'fresh':>11}{'updated':>11}{'ratio':>8}  answers; roads (each copy, in this order)")
    for _, label, _ in queries:
        base, _, base_route = zarn[(label, "m")]
        cells, roads, agree = [], [base_route], []
        for table, _ in COPIES[1:]:
            t, _, route = zarn[(label, table)]
            roads.append(route)
            if table not in BASE_OF:
                cells.append(f"{t * 1e3:>8.2f} ms")
                continue
            was = zarn[(label, BASE_OF[table])][0]
            cells.append(f"{t * 1e3:>8.2f} ms{t / max(was, 1e-12):>7.2f}x")
        for table, _ in COPIES:
            got, want = zarn[(label, table)][1], duck[(label, table)]
            ok = len(got) == len(want) if label in ANY_ROWS else same_answer(got, want)
            agree.append("ok" if ok else "DIFFER")
        print(f"  {label:<36}{base * 1e3:>8.2f} ms{''.join(cells)}  {'/'.join(agree)}; {' | '.join(roads)}")


if __name__ == "__main__":
    main()
