"""Quantized columns derived from a float vector column: every row gets its
derived cell, wherever the row sits, and later stores keep deriving it."""

import subprocess
import sys

import numpy as np
import pytest

from zarndb._core import ZarnStorage


def vec(n):
    return [float(n % 7) / 7.0, 0.5, -0.25, float(n % 3)]


def f32(values):
    return np.asarray(values, dtype="<f4").tobytes()


def check_rows(s, ids, vector_rows):
    """Row n holds vec(n) in `v` when n is in `vector_rows`, else NULL; `vq`
    is NULL exactly where `v` is, else a close copy of it."""
    if not ids:
        return
    got = s.retrieve_many(ids)["columns_dict"]
    assert got["_id"] == ids
    for n, v, vq in zip(got["n"], got["v"], got["vq"]):
        assert v == (f32(vec(n)) if n in vector_rows else None), n
        assert (vq is None) == (v is None), n
        if v is not None:
            np.testing.assert_allclose(np.frombuffer(vq, "<f4"), np.frombuffer(v, "<f4"), atol=0.02)


@pytest.fixture(params=["file", "memory"])
def db(request, tmp_path):
    if request.param == "file":
        s = ZarnStorage(str(tmp_path / "db"))
    else:
        s = ZarnStorage(f"zarndb_memory:{tmp_path.name}/db", drop_if_exists=True)
    s.create_table("t", {"n": "int64", "v": "float32_vector"})
    yield s
    s.close()


# Rows stored before the column is created: each group of letters is one
# store_batch call, "V" a row with a vector and "-" a NULL one; "|" flushes
# (closing a row group).
LAYOUTS = [
    "",
    "--- |",
    "--- | VVV |",
    "VVV | --- |",
    "-VV V-V",
    "V- | V-",
    "---",
]


def store_layout(s, layout):
    ids, vector_rows = [], set()
    for step in layout.split():
        if step == "|":
            s.flush()
            continue
        rows = []
        for flag in step:
            n = len(ids) + len(rows)
            rows.append({"n": n, "v": vec(n) if flag == "V" else None})
            if flag == "V":
                vector_rows.add(n)
        ids += s.store_batch(rows)
    return ids, vector_rows


@pytest.mark.parametrize("layout", LAYOUTS)
def test_create_derives_every_row_and_later_stores_keep_it(db, layout):
    ids, vector_rows = store_layout(db, layout)
    db.create_quantized_column("v", "vq", "int8")
    assert db.list_fields() == ["n", "v", "vq"]
    check_rows(db, ids, vector_rows)
    for store in [
        lambda: [db.store({"n": 10, "v": vec(10)})],
        lambda: [db.store({"n": 11, "v": None})],
        lambda: db.store_batch([{"n": 12, "v": None}, {"n": 13, "v": vec(13)}]),
        lambda: db.store_columnar({"n": [14, 15], "v": [None, vec(15)]}),
        lambda: db.store_columnar({"n": [16], "v": [np.array(vec(16), dtype=np.float32)]}),
        lambda: db.store_one({"n": 17, "v": np.array(vec(17), dtype=np.float32)}),
        lambda: db.store_one({"n": 18, "v": None}),
    ]:
        ids += store()
    vector_rows |= {10, 13, 15, 16, 17}
    check_rows(db, ids, vector_rows)
    db.flush()
    check_rows(db, ids, vector_rows)


def test_derived_column_cannot_be_written_by_any_store(db):
    db.store_batch([{"n": 0, "v": vec(0)}])
    db.flush()
    db.create_quantized_column("v", "vq", "uint8")
    refused = "quantized vector column 'vq' is system-maintained and cannot be written directly"
    for store in [
        lambda: db.store({"n": 1, "v": vec(1), "vq": vec(1)}),
        lambda: db.store_columnar({"n": [1], "v": [vec(1)], "vq": [vec(1)]}),
        lambda: db.store_one({"n": 1, "v": np.array(vec(1), dtype=np.float32),
                              "vq": np.array(vec(1), dtype=np.float32)}),
    ]:
        with pytest.raises(IOError, match=refused):
            store()
    # The fast log stores take no table that derives columns.
    assert db.store_one_delta_durable({"n": 1, "v": vec(1), "vq": vec(1)}) is None
    assert db.store_rows_delta([{"n": 1, "v": vec(1), "vq": vec(1)}]) is None
    assert db.row_count() == 1


def test_leading_null_vectors_keep_later_vectors_on_their_rows(db):
    ids = db.store_batch([{"n": 0, "v": None}, {"n": 1, "v": vec(1)}, {"n": 2, "v": vec(2)}])
    ids += db.store_batch([{"n": 3, "v": vec(3)}])
    for _ in range(2):
        assert db.retrieve_many(ids)["columns_dict"]["v"] == [None, f32(vec(1)), f32(vec(2)), f32(vec(3))]
        db.flush()


def test_replace_refreshes_the_derived_column(db):
    ids = db.store_batch([{"n": 0, "v": vec(0)}, {"n": 1, "v": vec(1)}])
    db.flush()
    db.create_quantized_column("v", "vq", "int8")
    assert db.replace(ids[0], {"n": 5, "v": vec(5)})
    assert db.replace(ids[1], {"n": 6, "v": None})
    check_rows(db, ids, {5})
    with pytest.raises(IOError, match="quantized vector column 'vq' is system-maintained"):
        db.replace(ids[0], {"n": 5, "v": vec(5), "vq": vec(5)})


def test_a_committed_transaction_derives_the_rows_it_inserts(db):
    ids = db.store_batch([{"n": 0, "v": vec(0)}, {"n": 1, "v": vec(1)}])
    db.flush()
    db.create_quantized_column("v", "vq", "int8")
    db.execute("BEGIN")
    db.execute(f"INSERT INTO t (n, v) VALUES (2, '{vec(2)}'), (3, NULL)")
    db.execute("DELETE FROM t WHERE n = 0")
    db.execute("UPDATE t SET n = 4 WHERE n = 1")
    assert db.execute("COMMIT")["rows"] == [[4]]
    got = db.execute("SELECT _id, n FROM t")["columns_dict"]
    assert sorted(got["n"]) == [2, 3, 4]
    # Row 4 keeps row 1's vector.
    by_n = dict(zip(got["n"], got["_id"]))
    check_rows(db, [by_n[2], by_n[3]], {2})
    stored = db.retrieve_many([ids[1]])["columns_dict"]
    assert stored["n"] == [4] and stored["v"] == [f32(vec(1))]


def sql_vectors(db):
    got = db.execute("SELECT n, v, vq FROM t")["columns_dict"]
    return {n: (v, vq) for n, v, vq in zip(got["n"], got["v"], got["vq"])}


@pytest.mark.parametrize("in_transaction", [False, True])
@pytest.mark.parametrize("flushed", [False, True])
def test_an_updated_source_vector_carries_its_quantized_column(db, in_transaction, flushed):
    ids = db.store_batch([{"n": 0, "v": vec(0)}, {"n": 1, "v": vec(1)}, {"n": 2, "v": vec(2)}])
    db.flush()
    db.create_quantized_column("v", "vq", "int8")
    if in_transaction:
        db.execute("BEGIN")
    db.execute(f"UPDATE t SET v = '{vec(5)}', n = 5 WHERE n = 0")
    db.execute("UPDATE t SET v = NULL, n = 6 WHERE n = 1")
    if in_transaction:
        db.execute("COMMIT")
    if flushed:
        db.flush()
    check_rows(db, ids, {2, 5})
    # SQL reads show the same cells.
    for n, (v, vq) in sql_vectors(db).items():
        if n == 6:
            assert v is None and vq is None
        else:
            assert v == pytest.approx(vec(n)) and vq == pytest.approx(vec(n), abs=0.02)


def test_a_quantized_column_takes_no_assignment_in_or_out_of_a_transaction(db):
    db.store_batch([{"n": 0, "v": vec(0)}])
    db.flush()
    db.create_quantized_column("v", "vq", "int8")
    refused = "quantized vector column 'vq' is system-maintained and cannot be written directly"
    with pytest.raises(Exception, match=refused):
        db.execute(f"UPDATE t SET vq = '{vec(1)}'")
    db.execute("BEGIN")
    with pytest.raises(Exception, match=refused):
        db.execute(f"UPDATE t SET vq = '{vec(1)}'")
    db.execute("COMMIT")
    check_rows(db, db.execute("SELECT _id FROM t")["columns_dict"]["_id"], {0})


def test_sql_inserts_derive_the_quantized_column_and_take_no_value_for_it(db):
    ids = db.store_batch([{"n": 0, "v": vec(0)}])
    db.flush()
    db.create_quantized_column("v", "vq", "int8")
    db.execute(f"INSERT INTO t (n, v) VALUES (1, '{vec(1)}')")
    db.execute(f"INSERT INTO t VALUES (2, '{vec(2)}'), (3, NULL)")
    db.execute("INSERT INTO t (n) VALUES (4)")
    with pytest.raises(Exception, match="quantized vector column 'vq' is system-maintained"):
        db.execute(f"INSERT INTO t (n, v, vq) VALUES (5, '{vec(5)}', '{vec(5)}')")
    got = db.execute("SELECT _id, n FROM t")["columns_dict"]
    by_n = dict(zip(got["n"], got["_id"]))
    assert sorted(by_n) == [0, 1, 2, 3, 4]
    check_rows(db, [by_n[n] for n in range(5)], {0, 1, 2})


OTHER_PROCESS_DELETES = """
import sys
from zarndb._core import ZarnStorage
s = ZarnStorage(sys.argv[1])
s.execute(f"DELETE FROM t WHERE n = {sys.argv[2]}")
s.close()
"""

# Changes of columns that rewrite the whole table file in this process.
REWRITES = {
    "create_quantized_column": lambda s: s.create_quantized_column("v", "vq", "int8"),
    "drop_column": lambda s: s.drop_column("w"),
    "alter_table_drop_column": lambda s: s.execute("ALTER TABLE t DROP COLUMN w"),
}


@pytest.mark.parametrize("then", ["flush", "reopen"])
@pytest.mark.parametrize("rewrite", sorted(REWRITES))
def test_a_process_that_rewrote_the_file_sees_another_process_delete(tmp_path, rewrite, then):
    path = str(tmp_path / "db")
    s = ZarnStorage(path)
    s.create_table("t", {"n": "int64", "v": "float32_vector", "w": "int64"})
    s.store_batch([{"n": n, "v": vec(n), "w": n} for n in range(4)])
    s.flush()
    REWRITES[rewrite](s)
    if then == "flush":
        s.flush()
    else:
        s.close()
        s = ZarnStorage(path)
        s.use_table("t")
    for gone, left in [(0, [1, 2, 3]), (2, [1, 3])]:
        subprocess.run([sys.executable, "-c", OTHER_PROCESS_DELETES, path, str(gone)], check=True)
        assert sorted(s.execute("SELECT n FROM t")["columns_dict"]["n"]) == left
    s.close()


def test_a_transaction_reads_the_quantized_cells_its_commit_stores(db):
    # Vectors whose int8 codes are exact, so that the derived cells read the
    # same before and after they are encoded.
    db.store_batch([{"n": n, "v": [127.0, float(n), 0.0, -1.0]} for n in range(3)])
    db.flush()
    db.create_quantized_column("v", "vq", "int8")
    db.execute("BEGIN")
    db.execute("INSERT INTO t (n, v) VALUES (3, '[-127, 3, 1, 0]'), (4, NULL)")
    db.execute("INSERT INTO t (n) VALUES (5)")
    db.execute("UPDATE t SET v = '[127, 0, 5, 1]' WHERE n = 0")
    db.execute("UPDATE t SET v = NULL WHERE n = 1")
    seen = sql_vectors(db)
    db.execute("COMMIT")
    assert seen == sql_vectors(db)
    assert seen[0] == ([127.0, 0.0, 5.0, 1.0],) * 2 and seen[3] == ([-127.0, 3.0, 1.0, 0.0],) * 2
    assert seen[1] == seen[4] == seen[5] == (None, None)
