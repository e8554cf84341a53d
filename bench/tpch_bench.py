"""The 22 decision-support benchmark queries on ZarnDB and DuckDB in one run,
times side by side, with each answer checked against DuckDB's.

The data comes from the generator the differential test uses
(tests/python/tpch_data.py), scaled: 1,500,000 orders (about 6,000,000
lines) per unit of scale.
Run: .venv/bin/python bench/tpch_bench.py [scale, default 0.01] [--query N[,N...]] [--memory] [--keep DIR]
(--query runs only the queries of those numbers; --memory also prints each
query's peak memory on both engines: a fresh process per engine and query
opens the stored database, notes its resident memory, runs the query once
with its answer fetched into Python, and reports its peak resident memory,
with the pages of mapped files that came in on the way shown apart.)
"""

import math
import sys
import tempfile
from pathlib import Path

import duckdb

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from sql_rows import same_rows, zarn_rows  # noqa: E402
from tpch_data import generate, load, queries, rows_of  # noqa: E402
from zarndb._core import ZarnStorage  # noqa: E402
from peak_memory import file_pages  # noqa: E402
from timing import best_of  # noqa: E402

SCALE = float(sys.argv[1]) if len(sys.argv) > 1 and not sys.argv[1].startswith("--") else 0.01
ONLY = ({int(n) for n in sys.argv[sys.argv.index("--query") + 1].split(",")} if "--query" in sys.argv else None)
MEMORY = "--memory" in sys.argv
KEEP = Path(sys.argv[sys.argv.index("--keep") + 1]) / str(SCALE) if "--keep" in sys.argv else None
REPEATS = 3



def open_databases(tmp):
    """Both databases loaded, ZarnDB's directory and DuckDB's file under
    `tmp` (DuckDB's is copied into memory for the timed runs)."""
    zarn_dir, duck_file = Path(tmp) / "db", Path(tmp) / "tpch.duckdb"
    duck = duckdb.connect()
    if duck_file.exists():  # written once both databases are loaded
        duck.execute(f"ATTACH '{duck_file}' AS disk (READ_ONLY)")
        duck.execute("COPY FROM DATABASE disk TO memory")
        duck.execute("DETACH disk")
        lines = duck.execute("SELECT COUNT(*) FROM lineitem").fetchone()[0]
        orders = duck.execute("SELECT COUNT(*) FROM orders").fetchone()[0]
        return ZarnStorage(str(zarn_dir)), duck, lines, orders
    tables = generate(suppliers=max(24, int(10_000 * SCALE)), customers=max(90, int(150_000 * SCALE)),
                      parts=max(120, int(200_000 * SCALE)), orders=max(400, int(1_500_000 * SCALE)), lists=False)
    db = ZarnStorage(str(zarn_dir))
    lines, orders = rows_of(tables, "lineitem"), rows_of(tables, "orders")
    load(db, duck, tables, consume=True)
    duck.execute(f"ATTACH '{duck_file}' AS disk")
    duck.execute("COPY FROM DATABASE memory TO disk")
    duck.execute("DETACH disk")
    return db, duck, lines, orders


def main():
    with tempfile.TemporaryDirectory() as scratch:
        tmp = KEEP or Path(scratch)
        tmp.mkdir(parents=True, exist_ok=True)
        db, duck, lines, orders = open_databases(tmp)
        print(f"scale {SCALE}: {lines} lines, {orders} orders; best of {REPEATS}")
        print(f"  {'query':<6}{'zarndb':>14}{'duckdb':>14}{'duck/zarn':>11}  agrees")
        ratios, failed = [], []
        for number, sql in queries():
            if ONLY is not None and number not in ONLY:
                continue
            plain = lambda v: v.isoformat() if hasattr(v, "isoformat") else v
            try:
                zt, got = best_of(lambda: zarn_rows(db, sql), REPEATS)
            except Exception as error:  # an engine error (a memory budget, say) is a result: the rest still run
                print(f"  Q{number:<5} fails on zarndb: {type(error).__name__}: {error}")
                failed.append(number)
                continue
            dt, want = best_of(lambda: [tuple(plain(v) for v in r) for r in duck.execute(sql).fetchall()],
                               REPEATS)
            agrees = same_rows(got, want, "order by" in sql)
            ratios.append(dt / zt)
            print(f"  Q{number:<5}{zt * 1e3:>11.1f} ms{dt * 1e3:>11.1f} ms{dt / zt:>11.2f}  {'yes' if agrees else 'NO'}")
        geomean = math.exp(sum(math.log(r) for r in ratios) / max(len(ratios), 1))
        print(f"  geometric mean of duckdb time / zarndb time: {geomean:.2f} (goal 1)"
              + (f"; failed on zarndb: {', '.join(f'Q{n}' for n in failed)}" if failed else ""))
        db.close()
        if MEMORY:
            duck_file = Path(tmp) / "tpch.duckdb"
            print("  peak memory per query (fresh process, resident before the query -> peak, MiB; 'file': of the")
            print("  growth, pages of mapped files still resident at the end; 'own' ratio: growth less those pages)")
            print(f"  {'query':<6}{'zarndb':>24}{'file':>7}{'duckdb':>24}{'file':>7}{'zarn/duck':>11}{'own':>7}")
            for number, sql in queries():
                if ONLY is not None and number not in ONLY:
                    continue
                zb, zp, zf = file_pages("zarndb", Path(tmp) / "db", sql)
                db_, dp, df = file_pages("duckdb", duck_file, sql)
                own = (zp - zb - zf) / max(dp - db_ - df, 1e-9)
                print(f"  Q{number:<5}{zb:>9.1f} -> {zp:>8.1f} (+{zp - zb:>6.1f}){zf:>7.1f}"
                      f"{db_:>8.1f} -> {dp:>8.1f} (+{dp - db_:>6.1f}){df:>7.1f}"
                      f"{(zp - zb) / max(dp - db_, 1e-9):>9.2f}x{own:>6.2f}x")
        duck.close()


if __name__ == "__main__":
    main()
