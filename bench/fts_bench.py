"""Full-text search on ZarnDB and SQLite FTS5 (and Tantivy when installed) in one run.

Documents: ~50 words each from a Zipf-distributed vocabulary of 100,000 terms.
Measured: indexing time, top-10 BM25 latency (p50, p99) over one-word and
three-word queries (every word required), and the index size on disk after a
flush. ZarnDB's rows
are stored in a table first (not timed) and indexed by CREATE FTS INDEX;
its ranked page is timed through search_text and through SQL
(SELECT _id, FTS_SCORE() AS s ... WHERE MATCH(q) ORDER BY s DESC LIMIT 10),
and the closing lines print the ratios between them and to the peers.
Run: .venv/bin/python bench/fts_bench.py [documents]   (default 1,000,000)
"""

import os
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from zarndb._core import ZarnStorage

DOCS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
VOCAB = 100_000
WORDS = 50
QUERIES = 300
BATCH = 50_000


def corpus(rng):
    vocab = np.array([f"w{i}" for i in range(VOCAB)])
    for start in range(0, DOCS, BATCH):
        n = min(BATCH, DOCS - start)
        ranks = np.minimum(rng.zipf(1.1, size=(n, WORDS)), VOCAB) - 1
        yield start, [" ".join(row) for row in vocab[ranks]]


def queries(rng):
    out = {"1 term": [], "3 terms": []}
    for _ in range(QUERIES // 2):
        ranks = np.minimum(rng.zipf(1.3, size=3), 5000) + 10
        out["1 term"].append(f"w{ranks[0]}")
        out["3 terms"].append(" ".join(f"w{r}" for r in ranks))
    return out


def dir_size(path):
    return sum(f.stat().st_size for f in Path(path).rglob("*") if f.is_file())


def latencies(search, sets):
    return {name: latency(search, qs) for name, qs in sets.items()}


def latency(search, qs):
    times = []
    for q in qs:
        t = time.perf_counter()
        search(q)
        times.append(time.perf_counter() - t)
    return np.percentile(times, 50) * 1e3, np.percentile(times, 99) * 1e3


def bench_zarndb(tmp, qs):
    root = os.path.join(tmp, "zarn")
    s = ZarnStorage(root)
    s.create_table("docs", {"body": "Text"})
    for _, texts in corpus(np.random.default_rng(1)):
        s.store_columnar({"body": texts})
    s.flush()
    t = time.perf_counter()
    s.execute("CREATE FTS INDEX ON docs")
    s._init_fts()
    s._fts_flush()
    build = time.perf_counter() - t
    lat = latencies(lambda q: s.search_text(q, 10), qs)
    sql = "SELECT _id, FTS_SCORE() AS s FROM docs WHERE MATCH('{}') ORDER BY s DESC LIMIT 10"
    for q in qs["1 term"][:10] + qs["3 terms"][:10]:
        got = s.execute(sql.format(q))["columns_dict"]
        assert [s_ for s_ in got.get("s", [])] == [v for _, v in s.search_text(q, 10)], q
    sql_lat = latencies(lambda q: s.execute(sql.format(q)), qs)
    size = dir_size(next(Path(tmp).rglob("fts_indexes")))
    s.close()
    return build, lat, size, sql_lat


def bench_sqlite(tmp, qs):
    path = os.path.join(tmp, "fts.sqlite")
    con = sqlite3.connect(path)
    con.execute("CREATE VIRTUAL TABLE docs USING fts5(body)")
    t = time.perf_counter()
    for start, texts in corpus(np.random.default_rng(1)):
        con.executemany("INSERT INTO docs(rowid, body) VALUES (?, ?)",
                        zip(range(start + 1, start + 1 + len(texts)), texts))
    con.commit()
    build = time.perf_counter() - t
    sql = "SELECT rowid, bm25(docs) FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT 10"
    lat = latencies(lambda q: con.execute(sql, (q,)).fetchall(), qs)
    con.close()
    return build, lat, os.path.getsize(path)


def bench_tantivy(tmp, qs):
    import tantivy

    builder = tantivy.SchemaBuilder()
    builder.add_integer_field("id", stored=True)
    builder.add_text_field("body")
    schema = builder.build()
    path = os.path.join(tmp, "tantivy")
    os.makedirs(path)
    index = tantivy.Index(schema, path=path)
    writer = index.writer()
    t = time.perf_counter()
    for start, texts in corpus(np.random.default_rng(1)):
        for i, text in enumerate(texts):
            writer.add_document(tantivy.Document(id=start + 1 + i, body=text))
    writer.commit()
    build = time.perf_counter() - t
    index.reload()
    searcher = index.searcher()
    lat = latencies(lambda q: searcher.search(index.parse_query(" AND ".join(q.split()), ["body"]), 10), qs)
    return build, lat, dir_size(path)


def main():
    qs = queries(np.random.default_rng(2))
    engines = [("ZarnDB", bench_zarndb), ("SQLite FTS5", bench_sqlite)]
    try:
        import tantivy  # noqa: F401
        engines.append(("Tantivy", bench_tantivy))
    except ImportError:
        print("Tantivy: not installed, skipped")
    print(f"{DOCS:,} documents of {WORDS} words, vocabulary {VOCAB:,}, {QUERIES // 2} queries per set, top 10")
    print(f"{'engine':<12} {'index s':>9} {'size MB':>9}  " + "  ".join(f"{n + ' p50/p99 ms':>22}" for n in qs))
    p50s = {}
    for name, run in engines:
        with tempfile.TemporaryDirectory() as tmp:
            build, lat, size, *more = run(tmp, qs)
        rows = [(name, lat)] + ([("ZarnDB SQL", more[0])] if more else [])
        for i, (label, l) in enumerate(rows):
            head = f"{build:>9.2f} {size / 1e6:>9.1f}" if i == 0 else f"{'':>9} {'':>9}"
            cells = "  ".join(f"{l[n][0]:>10.3f}/{l[n][1]:<11.3f}" for n in qs)
            print(f"{label:<12} {head}  {cells}")
            p50s[label] = {n: l[n][0] for n in qs}
    for n in qs:
        z = p50s["ZarnDB"][n]
        print(f"[{n}] SQL MATCH / search_text (p50): {p50s['ZarnDB SQL'][n] / z:.2f}x")
        for peer in ("SQLite FTS5", "Tantivy"):
            if peer in p50s:
                print(f"[{n}] search_text vs {peer} (p50): {p50s[peer][n] / z:.2f}x as fast")


if __name__ == "__main__":
    main()
