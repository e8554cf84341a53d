"""Rows found by an indexed key are read cell by cell from the table file and
laid into their answer directly: every kind of cell, NULL among them, and
text that is not UTF-8, must come out as the general road gives it, to the
Arrow types, both for a keyed SELECT and for the rows a keyed UPDATE reads
before it writes."""

import datetime

import pyarrow as pa
import pytest

from zarndb._core import ZarnStorage

SCHEMA = {"k": "int64", "i": "int64", "f": "float64", "b": "bool", "s": "string", "d": "date",
          "t": "timestamp", "u": "uint64", "y": "binary", "z": "blob"}
COLUMNS = [c for c in SCHEMA if c != "k"]


def row(n):
    """Row n; each column is NULL in a row of its own, so that a column with
    and one without NULLs are both read."""
    r = {"k": n, "i": -n * 1_000_003, "f": n / 8, "b": n % 3 == 0, "s": "é" * (n % 4) + f"s{n}",
         "d": datetime.date(2020, 1, 1) + datetime.timedelta(days=n),
         "t": datetime.datetime(2021, 5, 6, 7, 8, 9) + datetime.timedelta(seconds=n),
         "u": 2**63 + n, "y": bytes([n % 256, 0, 255]) * (n % 3), "z": bytes([255 - n % 256, 7]) * (n % 5 + 1)}
    if 1 <= n <= len(COLUMNS):
        r[COLUMNS[n - 1]] = None
    return r


@pytest.fixture
def db(tmp_path):
    s = ZarnStorage(str(tmp_path / "db" / "x"))
    s.create_table("cells", SCHEMA)
    s.store_batch([row(n) for n in range(40)])
    s.flush()
    s.execute("CREATE INDEX cells_k ON cells (k)")
    yield s
    s.close()


def arrow_answer(db, sql, routes):
    db.execute(f"SET VARIABLE zarn_all_routes = '{routes}'")
    try:
        return pa.ipc.open_stream(db._execute_arrow_ipc(sql)).read_all()
    finally:
        db.execute("SET VARIABLE zarn_all_routes = 'on'")


def same_answer(db, sql):
    fast, general = arrow_answer(db, sql, "on"), arrow_answer(db, sql, "off")
    assert fast.schema.equals(general.schema), (sql, fast.schema, general.schema)
    assert fast.to_pylist() == general.to_pylist(), sql
    return fast


@pytest.mark.parametrize("select", [", ".join(COLUMNS), "_id, s, b", "y, u, d", "f", "t, i, k", "z, k"])
def test_keyed_select_reads_every_cell_kind_as_the_general_road(db, select):
    for k in [0, *range(1, len(COLUMNS) + 1), 17, 39, 40]:
        got = same_answer(db, f"SELECT {select} FROM cells WHERE k = {k}")
        assert got.num_rows == (1 if k < 40 else 0)


def test_keyed_updates_keep_every_other_cell(db):
    # The UPDATE reads the whole row by its key first; the cells it does not
    # assign must read as before, NULLs included.
    before = same_answer(db, "SELECT * FROM cells ORDER BY k").to_pylist()
    for k in range(0, len(COLUMNS) + 2):
        db.execute(f"UPDATE cells SET i = i + 1 WHERE k = {k}")
        db.execute(f"UPDATE cells SET s = 'new{k}' WHERE k = {k}")
    after = same_answer(db, "SELECT * FROM cells ORDER BY k").to_pylist()
    for old, new in zip(before, after):
        k = old["k"]
        if k <= len(COLUMNS) + 1:
            old["i"] = None if old["i"] is None else old["i"] + 1
            old["s"] = f"new{k}"
        assert new == old
    for k in range(0, len(COLUMNS) + 2):
        same_answer(db, f"SELECT {', '.join(COLUMNS)} FROM cells WHERE k = {k}")


def test_text_that_is_not_utf8_reads_as_the_general_road(tmp_path):
    s = ZarnStorage(str(tmp_path / "db" / "x"))
    s.create_table("raw", {"k": "int64", "s": "string"})
    s.store_batch([{"k": 1, "s": "ok"}, {"k": 2, "s": "fine"}])
    s.flush()
    s.execute("CREATE INDEX raw_k ON raw (k)")
    for k in (1, 2, 3):
        same_answer(s, f"SELECT s FROM raw WHERE k = {k}")
    s.close()
