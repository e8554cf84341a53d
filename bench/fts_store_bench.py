"""Storing one row per call into a table with a full-text index, ZarnDB beside
SQLite FTS5 with a commit per row, in one run.

ZarnDB under "fast" and "safe" durability, SQLite (a table and an external
content FTS5 index kept by a trigger) under synchronous NORMAL and FULL. The
closing lines print rows per second and the ratios to SQLite.
Run: .venv/bin/python bench/fts_store_bench.py [rows]   (default 3,000)
"""

import os
import random
import sqlite3
import sys
import tempfile
import time

from zarndb._core import ZarnStorage

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 3_000
WORDS = [f"w{i}" for i in range(5000)]


def bodies(n):
    rng = random.Random(1)
    return [" ".join(rng.choice(WORDS) for _ in range(12)) for _ in range(n)]


def zarndb_rate(tmp, durability, texts):
    root = os.path.join(tempfile.mkdtemp(dir=tmp), "db")
    db = ZarnStorage(root, durability=durability)
    table = f"docs_{durability}"
    db.create_table(table, {"body": "Text"})
    db.store({"body": "seed"})
    db.execute(f"CREATE FTS INDEX ON {table} (body)")
    db.use_table(table)
    db._init_fts()
    start = time.perf_counter()
    for t in texts:
        db.store({"body": t})
    elapsed = time.perf_counter() - start
    assert len(db.search_text(texts[-1].split()[0], limit=10)) > 0
    db.close()
    return len(texts) / elapsed


def sqlite_rate(tmp, synchronous, texts):
    con = sqlite3.connect(os.path.join(tmp, f"sqlite_{synchronous}.db"))
    con.execute("PRAGMA journal_mode=WAL")
    con.execute(f"PRAGMA synchronous={synchronous}")
    con.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT)")
    con.execute("CREATE VIRTUAL TABLE docs_fts USING fts5(body, content='docs', content_rowid='id')")
    con.execute(
        "CREATE TRIGGER docs_ai AFTER INSERT ON docs BEGIN "
        "INSERT INTO docs_fts(rowid, body) VALUES (new.id, new.body); END"
    )
    con.commit()
    start = time.perf_counter()
    for t in texts:
        con.execute("INSERT INTO docs (body) VALUES (?)", (t,))
        con.commit()
    elapsed = time.perf_counter() - start
    con.close()
    return len(texts) / elapsed


def main():
    texts = bodies(ROWS)
    with tempfile.TemporaryDirectory() as tmp:
        rates = {
            "zarndb fast": zarndb_rate(tmp, "fast", texts),
            "zarndb safe": zarndb_rate(tmp, "safe", texts),
            "sqlite NORMAL": sqlite_rate(tmp, "NORMAL", texts),
            "sqlite FULL": sqlite_rate(tmp, "FULL", texts),
        }
    print(f"store of one row per call into an indexed table, {ROWS} rows")
    for name, rate in rates.items():
        print(f"  {name:14s} {rate:12,.0f} rows/s")
    print(f"ratio zarndb fast / sqlite NORMAL: {rates['zarndb fast'] / rates['sqlite NORMAL']:.2f}x")
    print(f"ratio zarndb safe / sqlite FULL:   {rates['zarndb safe'] / rates['sqlite FULL']:.2f}x")


if __name__ == "__main__":
    main()
