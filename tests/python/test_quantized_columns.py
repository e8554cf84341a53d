"""Quantized columns derived from a float vector column: every row gets its
derived cell, wherever the row sits, and later stores keep deriving it."""

import numpy as np
import pytest

from zarndb._core import ZarnStorage

DIM = 4


def vec(i):
    return [float(i % 7) / 7.0, 0.5, -0.25, float(i % 3)]


def check_derived(s, ids):
    """`vq` is NULL exactly where `v` is, else a close copy of `v`."""
    got = s.retrieve_many(ids)["columns_dict"]
    assert got["_id"] == ids
    for v, vq in zip(got["v"], got["vq"]):
        assert (v is None) == (vq is None)
        if v is not None:
            np.testing.assert_allclose(np.frombuffer(vq, "<f4"), np.frombuffer(v, "<f4"), atol=0.02)
    return got


@pytest.fixture(params=["file", "memory"])
def db(request, tmp_path):
    if request.param == "file":
        s = ZarnStorage(str(tmp_path / "db"))
    else:
        s = ZarnStorage(f"zarndb_memory:{tmp_path.name}/db", drop_if_exists=True)
    s.create_table("t", {"n": "int64", "v": "float32_vector"})
    yield s
    s.close()


FLUSH = "flush"  # closes a row group
NULLS = [None, None, None]
VECTORS = [vec(0), vec(1), vec(2)]

# Rows stored before the column is created: lists of `v` values stored with
# store_batch, and flushes.
LAYOUTS = {
    "empty table": [],
    "group of only NULL vectors": [NULLS, FLUSH],
    "NULL group then vectors": [NULLS, FLUSH, VECTORS, FLUSH],
    "vectors then NULL group": [VECTORS, FLUSH, NULLS, FLUSH],
    "some NULL rows": [[vec(0), None, vec(2), None, vec(4)]],
    "stored group and unsaved rows": [[vec(0), None], FLUSH, [vec(2), None]],
    "only NULL rows unsaved": [NULLS],
}


def store_layout(s, steps):
    ids = []
    for step in steps:
        if step == FLUSH:
            s.flush()
        else:
            ids += s.store_batch([{"n": len(ids) + i, "v": v} for i, v in enumerate(step)])
    return ids


@pytest.mark.parametrize("layout", LAYOUTS)
def test_create_derives_every_row_and_later_stores_keep_it(db, layout):
    ids = store_layout(db, LAYOUTS[layout])
    db.create_quantized_column("v", "vq", "int8")
    assert db.list_fields() == ["n", "v", "vq"]
    check_derived(db, ids)
    for store in [
        lambda: [db.store({"n": 10, "v": vec(10)})],
        lambda: [db.store({"n": 11, "v": None})],
        lambda: db.store_batch([{"n": 12, "v": vec(12)}, {"n": 13, "v": None}]),
        lambda: db.store_columnar({"n": [14, 15], "v": [vec(14), None]}),
        lambda: db.store_columnar({"n": [16], "v": [np.array(vec(16), dtype=np.float32)]}),
        lambda: db.store_one({"n": 17, "v": np.array(vec(17), dtype=np.float32)}),
        lambda: db.store_one({"n": 18, "v": None}),
    ]:
        ids += store()
    db.flush()
    got = check_derived(db, ids)
    assert sum(v is not None for v in got["vq"]) == sum(v is not None for v in got["v"]) > 0
    assert got["n"][-9:] == [10, 11, 12, 13, 14, 15, 16, 17, 18]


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
    assert db.store_one_delta_durable({"n": 1, "v": "x", "vq": "y"}) is None
    assert db.store_rows_delta([{"n": 1, "v": "x", "vq": "y"}]) is None
    assert db.row_count() == 1
