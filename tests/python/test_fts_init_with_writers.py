"""Turning a table's full-text index on while other threads store rows: every
row stored before or after the index starts is found by its word, none is
left between the fill of the index and its record."""

import threading

from zarndb._core import ZarnStorage


def test_rows_stored_while_the_index_starts_are_all_found(tmp_path):
    root = str(tmp_path / "db")
    db = ZarnStorage(root)
    db.create_table("docs", {"body": "Text"})
    db.store_batch([{"body": "seed common"} for _ in range(20_000)])
    stop = threading.Event()
    stored = []

    def writer():
        w = ZarnStorage(root)
        w.use_table("docs")
        n = 0
        while not stop.is_set():
            w.store({"body": "late common"})
            n += 1
        stored.append(n)

    threads = [threading.Thread(target=writer) for _ in range(2)]
    for t in threads:
        t.start()
    try:
        db.use_table("docs")
        db._init_fts(index_fields=["body"])
    finally:
        stop.set()
        for t in threads:
            t.join()
    db.use_table("docs")
    live = db.execute("SELECT COUNT(*) AS n FROM docs WHERE body = 'late common'")["columns_dict"]["n"][0]
    assert live == sum(stored)
    assert len(db.search_text("late", limit=1_000_000)) == live
    assert len(db.search_text("common", limit=1_000_000)) == 20_000 + live
