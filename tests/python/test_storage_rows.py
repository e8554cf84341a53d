"""Storing, reading back, changing and deleting rows through the storage class."""

import subprocess
import sys

import numpy as np
import pytest

from zarndb._core import ZarnStorage

VEC = [0.5, -1.0, 2.0]


def f32(values):
    return np.asarray(values, dtype="<f4").tobytes()


@pytest.fixture
def db(storage):
    storage.create_table("t")
    return storage
    # An in-memory database never writes a file, also not relative to the
    # working directory.
    assert not any(p.name.startswith("zarndb_memory") for p in tmp_path.iterdir())


ROW = {"i": 7, "f": 1.5, "s": "seven", "b": b"\x00\x01", "ok": True, "v": VEC}


def test_every_store_method_reads_back(db):
    a = db.store(ROW)
    batch = db.store_batch([dict(ROW, i=8), dict(ROW, i=9, v=np.array(VEC))])
    cols = db.store_columnar(
        {"i": [10, 11], "f": [2.5, 3.5], "s": ["x", "y"], "b": [b"a", b"b"], "ok": [False, True],
         "v": [np.array(VEC, dtype=np.float32), VEC]}
    )
    ids = [a, *batch, *cols]
    assert len(set(ids)) == 5
    assert db.row_count() == db.count_rows() == 5
    row = db.retrieve(a)
    assert list(row)[0] == "_id" and row["_id"] == a
    assert {k: row[k] for k in ["i", "f", "s", "b", "ok"]} == {"i": 7, "f": 1.5, "s": "seven", "b": b"\x00\x01", "ok": True}
    assert row["v"] == f32(VEC)
    many = db.retrieve_many(ids)
    assert many["rows_affected"] == 5
    assert many["columns_dict"]["i"] == [7, 8, 9, 10, 11]
    assert many["columns_dict"]["v"] == [f32(VEC)] * 5
    assert db.retrieve_projected(ids[3], ["s", "i"]) == {"columns_dict": {"s": ["x"], "i": [10]}, "rows_affected": 0}
    assert db.retrieve_projected_row(ids[4], ["ok", "missing"]) == {"ok": True, "missing": None}
    assert db.retrieve_many_projected([ids[2], -1, ids[2], ids[0]], ["i"]) == {
        "columns_dict": {"i": [7, 9]}, "rows_affected": 2}
    assert db.retrieve_many_projected([ids[0], 999], ["i"]) is None
    assert db.retrieve(-1) is None and db.retrieve(999) is None


def test_none_values_and_missing_columns(db):
    a = db.store({"i": 1, "s": "x"})
    b = db.store({"i": None, "s": None})
    c = db.store_columnar({"i": [1, None, 3], "s": [None, "y", None]})
    assert db.retrieve(b)["i"] is None and db.retrieve(b)["s"] is None
    assert db.retrieve_many(c)["columns_dict"]["i"] == [1, None, 3]
    assert db.retrieve(a)["s"] == "x"


def test_replace_delete_and_numeric_updates(db):
    ids = db.store_batch([{"n": i, "s": str(i)} for i in range(5)])
    assert db.replace(ids[1], {"n": 100, "s": "hundred"}) is True
    assert db.retrieve(ids[1])["n"] == 100
    epoch = db._table_epoch()
    assert db.replace(ids[1], {"_id": 77, "n": 100, "s": "hundred"}) is True
    assert db._table_epoch() == epoch
    assert db.replace(999, {"n": 1, "s": "x"}) is False
    assert db.replace(-3, {"n": 1}) is False
    with pytest.raises(ValueError, match=r"^Cannot store float value 2.9 in column 'n' \(int64\) at row 0$"):
        db.update_numeric_by_id_inplace(ids[2], "n", 2.9)
    assert db.update_numeric_by_id_inplace(ids[2], "n", 2.0) == 1
    assert db.retrieve(ids[2])["n"] == 2
    assert db.update_numeric_by_id_inplace(999, "n", 1.0) == 0
    assert db.update_numeric_by_id_inplace(ids[2], "s", 1.0) is None
    assert db.update_numeric_by_id_inplace(ids[2], "_id", 1.0) is None
    assert db.update_numeric_by_id_batch([ids[3], 999, ids[4]], "n", [-2.0, 1, 40]) == [1, 0, 1]
    assert [db.retrieve(i)["n"] for i in ids[3:]] == [-2, 40]
    with pytest.raises(ValueError, match="ids and values must have the same length"):
        db.update_numeric_by_id_batch([1, 2], "n", [1.0])
    assert db.update_numeric_by_id_batch([], "n", []) == []
    assert db.delete(ids[0]) is True
    assert db.delete(ids[0]) is False
    assert db.delete(-5) is False
    assert db.retrieve(ids[0]) is None
    assert db.delete_batch([ids[3], ids[3], 999]) is True
    assert db.delete_batch([999]) is False
    assert db.delete_batch([]) is True
    assert db.row_count() == 3
    assert db.retrieve_many(ids)["columns_dict"]["n"] == [100, 2, 40]


def test_updates_of_rows_not_yet_in_the_file_are_kept(db):
    # Rows still in the pending-row log or in memory must take updates and
    # deletes like stored rows (never "not found").
    first = db.store({"n": 1})
    second = db.store({"n": 2})
    assert db.update_numeric_by_id_inplace(second, "n", 20.0) == 1
    assert db.delete(first) is True
    assert db.retrieve(second)["n"] == 20
    assert db.retrieve(first) is None
    assert db.row_count() == 1


def test_columns(db):
    db.create_table("c", {"x": "int64", "y": "string"})
    a = db.store({"x": 1, "y": "a"})
    db.add_column("z", "Text")
    assert db.list_fields() == ["x", "y", "z"]
    assert db.get_column_dtype("z") == "String"
    assert db.get_column_dtype("nope") is None
    assert db.retrieve(a)["z"] is None
    with pytest.raises(ValueError, match="Unknown column type 'vector' for column 'w'"):
        db.add_column("w", "vector")
    with pytest.raises(IOError, match="Column 'z' already exists"):
        db.add_column("z", "int")
    with pytest.raises(IOError, match="Column 'y' already exists"):
        db.rename_column("x", "y")
    db.rename_column("x", "xx")
    with pytest.raises(IOError, match="Column 'x' not found"):
        db.rename_column("x", "q")
    db.drop_column("y")
    with pytest.raises(IOError, match="Column 'y' not found"):
        db.drop_column("y")
    assert db.list_fields() == ["xx", "z"]
    row = db.retrieve(a)
    assert row["xx"] == 1 and "y" not in row and "x" not in row


def test_epoch_and_pending_state(db):
    before = db._table_epoch()
    db.store({"n": 1})
    after = db._table_epoch()
    assert after > before
    assert db._stable_table_epoch() == after
    assert db.has_pending_memtable_rows() is False
    assert db.has_pending_overlay_writes() is False
    assert db.get_durability() == "fast"
    db.set_auto_flush(rows=1000)
    assert db.get_auto_flush() == (1000, 0)
    with pytest.raises(OverflowError):
        db.set_auto_flush(rows=-1)
    with pytest.raises(TypeError, match="argument 'rows'"):
        db.set_auto_flush(rows="x")
    assert db.fast_row_count() == 1
    assert db.fast_row_count_for('"t"') == 1
    with pytest.raises(ValueError, match="^Table not found: nope$"):
        db.fast_row_count_for("nope")


def test_compression_only_changes_an_empty_table(tmp_path):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t")
    assert s.get_compression() == "none"
    assert s.set_compression("ZSTD") is True
    assert s.get_compression() == "zstd"
    with pytest.raises(ValueError, match=r"^Invalid compression type 'Gzip'. Use 'none', 'lz4', or 'zstd'.$"):
        s.set_compression("Gzip")
    s.store_batch([{"n": i} for i in range(3)])
    assert s.set_compression("lz4") is False
    assert s.get_compression() == "zstd"
    assert s.retrieve_many([1, 2, 3])["columns_dict"]["n"] == [0, 1, 2]


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda s: s.store(42), TypeError, "argument 'data': 'int' object cannot be converted to 'PyDict'"),
        (lambda s: s.store_batch({"a": 1}), TypeError, "argument 'data': 'dict' object cannot be converted to 'PyList'"),
        (lambda s: s.store_batch([{"a": 1}, 5]), TypeError, "'int' object cannot be converted to 'PyDict'"),
        (lambda s: s.store({"a": []}), ValueError,
         "Cannot store a value of type 'list' in column 'a' at row 0: vector must be non-empty and contain only finite values"),
        (lambda s: s.store({1: 2}), TypeError, "'int' object cannot be converted to 'PyString'"),
        (lambda s: s.store_columnar({"a": 1}), ValueError, "Column 'a' must be a list"),
        (lambda s: s.store_columnar({"a": [1, 2], "b": [1]}), ValueError,
         "All columns must have the same length: 'b' has 1 rows, expected 2"),
        (lambda s: s.store_columnar({"v": [[1, 2], [3]]}), ValueError,
         "Vector column 'v' dimension mismatch: expected 2, got 1 at row 1"),
        (lambda s: s.store_columnar({"v": [[1.0], []]}), ValueError,
         "Cannot store a value of type 'list' in column 'v' at row 1: vector must be non-empty"),
        (lambda s: s.store_columnar({"v": [[1.0, float("inf")]]}), ValueError,
         "Cannot store a value of type 'list' in column 'v' at row 0: vector must be non-empty and contain only finite"),
        (lambda s: s.store_columnar({"v": [[1.0, 2.0], "nope"]}), ValueError,
         "Cannot store str value 'nope' in column 'v' (float32 vector) at row 1"),
        (lambda s: s.retrieve_many("12"), TypeError, "argument 'ids': "),
        (lambda s: s.retrieve_many({1, 2}), TypeError, "argument 'ids': 'set' object cannot be converted to 'Sequence'"),
        (lambda s: s.retrieve_many([1.5]), TypeError, "argument 'ids': "),
        (lambda s: s.retrieve_many([2**63]), OverflowError, ""),
        (lambda s: s.retrieve(1.0), TypeError, "argument 'id': "),
        (lambda s: ZarnStorage.row_count(42), TypeError, ""),
    ],
)
def test_bad_input_writes_nothing(db, call, exc, text):
    db.store({"a": 0})
    with pytest.raises(exc) as err:
        call(db)
    assert not isinstance(err.value, OverflowError) or not str(err.value).startswith("argument")
    assert str(err.value).startswith(text)
    assert db.row_count() == 1


def test_id_sequences_accepted(db):
    ids = db.store_batch([{"n": i} for i in range(3)])
    for seq in [tuple(ids), range(ids[0], ids[0] + 3), np.array(ids, dtype=np.int64)]:
        assert db.retrieve_many(seq)["rows_affected"] == 3


def test_session_survives_reopen_in_new_process(tmp_path):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t", {"n": "int64", "s": "string", "v": "float32_vector"})
    ids = s.store_batch([{"n": i, "s": f"r{i}", "v": [float(i), 1.0]} for i in range(20)])
    s.store({"n": 100, "s": "one", "v": [5.0, 6.0]})
    s.store_columnar({"n": [200, 201], "s": ["a", "b"], "v": [[1.0, 2.0], [3.0, 4.0]]})
    s.replace(ids[0], {"n": -1, "s": "replaced", "v": [0.0, 0.0]})
    s.delete(ids[1])
    s.update_numeric_by_id_inplace(ids[2], "n", 42)
    s.flush()
    s.close()
    code = f"""
from zarndb._core import ZarnStorage
s = ZarnStorage({str(tmp_path / 'db')!r})
s.use_table("t")
print(s.row_count(), s.retrieve({ids[0]})["s"], s.retrieve({ids[1]}), s.retrieve({ids[2]})["n"])
print(sorted(s.retrieve_many(list(range(1, 30)))["columns_dict"]["n"]))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split("\n")
    assert out[0] == f"22 replaced None 42"
    assert out[1] == str(sorted([-1, 42] + list(range(3, 20)) + [100, 200, 201]))


def test_log_stores_take_only_exact_rows(tmp_path):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t", {"n": "int64", "x": "float64", "s": "string"})
    assert s.store_one_delta({"n": 1, "x": 1.0, "s": "a"}) is None  # no table file yet
    s.store({"n": 0, "x": 0.0, "s": "first"})
    assert s.store_one_delta({}) == []
    assert s.store_one_delta({"_id": 3}) == []
    assert s.store_rows_delta([{"_id": 3}]) is None
    refused = [
        {"n": 1, "x": 1.0},                          # a column missing
        {"n": 1, "x": 1.0, "s": "a", "extra": 1},    # one too many
        {"n": 1, "x": 1.0, "z": "a"},                # misspelt
        {"n": None, "x": 1.0, "s": "a"},             # None
    ]
    for row in refused:
        assert s.store_one_delta(row) is None, row
    # A value its column cannot hold is the error of every store.
    for row in [
        {"n": "1", "x": 1.0, "s": "a"},              # text for an integer column
        {"n": 1, "x": 1.0, "s": b"a"},               # bytes
        {"n": 1, "x": np.array([1.0]), "s": "a"},    # an array
    ]:
        with pytest.raises(ValueError, match="^Cannot store "):
            s.store_one_delta(row)
    assert s.store_rows_delta([{"n": 1, "x": 1, "s": "a"}, refused[0]]) is None
    assert s.row_count() == 1
    one = s.store_one_delta({"n": 1, "x": 2, "s": "b"})
    two = s.store_rows_delta([{"n": 2, "x": 2.5, "s": "c"}, {"n": 3, "x": 3.5, "s": "d"}])
    three = s.store_one_delta_durable({"n": 4, "x": 4.5, "s": "e"})
    ids = one + two + three
    assert len(set(ids)) == 4
    assert s.row_count() == 5
    assert s.retrieve_many(ids)["columns_dict"]["s"] == ["b", "c", "d", "e"]
    assert s.retrieve(one[0])["x"] == 2.0
    with pytest.raises(TypeError, match="argument 'row': 'list' object cannot be converted to 'PyDict'"):
        s.store_one_delta([1])
    with pytest.raises(TypeError, match="^'int' object cannot be converted to 'PyDict'$"):
        s.store_rows_delta([{"n": 1, "x": 1.0, "s": "a"}, 5])


def test_declared_vector_columns_and_quantized_accelerators(tmp_path):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t", {"n": "int64", "v": "float32_vector"})
    ids = s.store_batch([{"n": i, "v": [float(i), 1.0, 2.0, 3.0]} for i in range(4)])
    ids += s.store_columnar({"n": [4, 5], "v": [np.arange(4, dtype=np.float32), None]})
    s.flush()
    got = s.retrieve_many(ids)["columns_dict"]["v"]
    assert got[:5] == [f32([i, 1, 2, 3]) for i in range(4)] + [f32([0, 1, 2, 3])]
    assert got[5] is None
    s.delete(ids[5])
    s.create_quantized_column("v", "vq", "TurboQuant-2")
    assert s.get_column_dtype("vq") == "TurboQuant2Vector"
    assert s.retrieve(ids[1])["v"] == f32([1, 1, 2, 3])
    for call, text in [
        (lambda: s.create_quantized_column("n", "x", "tq_2"), "column 'n' is not a rescore-capable vector source"),
        (lambda: s.create_quantized_column("nope", "x", "int8"), "source vector column 'nope' not found"),
        (lambda: s.create_quantized_column("v", "n", "int8"), "Column 'n' already exists"),
        (lambda: s.drop_column("v"), "Cannot drop source vector column 'v'; quantized columns depend on it: vq"),
        (lambda: s.drop_quantized_column("v"), "column 'v' is not a registered quantized accelerator"),
        (lambda: s.store({"n": 1, "v": [1.0, 2, 3, 4], "vq": b"x"}),
         "quantized vector column 'vq' is system-maintained and cannot be written directly"),
    ]:
        with pytest.raises(IOError, match=text):
            call()
    with pytest.raises(ValueError, match="^Unsupported vector codec 'float32'"):
        s.create_quantized_column("v", "x", "float32")
    s.drop_quantized_column("vq")
    assert s.list_fields() == ["n", "v"]


@pytest.mark.parametrize("compression", ["none", "zstd"])
def test_stored_vectors_read_back_by_id_with_pending_changes(tmp_path, compression):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t", {"n": "int64", "s": "string", "v": "float32_vector"})
    s.set_compression(compression)
    vectors = np.random.default_rng(5).random((300, 8), dtype=np.float32)
    ids = s.store_columnar({"n": list(range(300)), "s": [f"s{i}" for i in range(300)], "v": list(vectors)})
    s.flush()
    for i in (0, 7, 299, 7):
        assert s.retrieve(ids[i]) == {"_id": ids[i], "n": i, "s": f"s{i}", "v": vectors[i].tobytes()}
    assert s.update_numeric_by_id_inplace(ids[7], "n", -1.0) == 1
    s.delete(ids[8])
    assert s.retrieve(ids[7])["n"] == -1 and s.retrieve(ids[7])["v"] == vectors[7].tobytes()
    assert s.retrieve(ids[8]) is None


# Every log store refuses a value its column cannot hold with the error of
# every store and writes nothing; what it can hold, such as an integer for a
# float column, goes in.
@pytest.mark.parametrize("method", ["store_one_delta", "store_rows_delta", "store_one_delta_durable"])
def test_log_stores_refuse_values_their_columns_cannot_hold(tmp_path, method):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t", {"n": "int64", "x": "float64", "s": "string", "ok": "bool", "v": "float32_vector"})
    s.store({"n": 0, "x": 0.0, "s": "first", "ok": False, "v": VEC})
    s.create_table("u", {"n": "int64", "x": "float64", "s": "string", "ok": "bool"})
    s.store({"n": 0, "x": 0.0, "s": "first", "ok": False})
    store = getattr(s, method)
    refused = [
        ("t", {"n": 1, "x": 1.0, "s": "a", "ok": True, "v": "text"}),  # text for a vector column
        ("t", {"n": 1, "x": 1.0, "s": "a", "ok": True, "v": 1.5}),     # a number for a vector column
        ("u", {"n": "1", "x": 1.0, "s": "a", "ok": True}),             # text for an integer column
        ("u", {"n": 1.5, "x": 1.0, "s": "a", "ok": True}),             # a float for an integer column
        ("u", {"n": 1, "x": "1", "s": "a", "ok": True}),               # text for a float column
        ("u", {"n": 1, "x": 1.0, "s": 7, "ok": True}),                 # a number for a string column
        ("u", {"n": 1, "x": 1.0, "s": "a", "ok": 1}),                  # an integer for a bool column
        ("u", {"n": True, "x": 1.0, "s": "a", "ok": True}),            # a bool for an integer column
    ]
    for table, row in refused:
        s.use_table(table)
        with pytest.raises(ValueError, match="^Cannot store "):
            store([row] if method == "store_rows_delta" else row)
        assert s.row_count() == 1
    s.use_table("u")
    row = {"n": 2, "x": 3, "s": "b", "ok": True}
    ids = store([row] if method == "store_rows_delta" else row)
    assert s.retrieve(ids[0]) == {"_id": ids[0], "n": 2, "x": 3.0, "s": "b", "ok": True}
    assert s.row_count() == 2


SCHEMA = {"i": "int64", "f": "float64", "s": "string", "b": "binary", "ok": "bool", "v": "float32_vector",
          "d": "date", "u": "uint8"}


def mixed_rows(n):
    import datetime
    rows = []
    for k in range(n):
        row = {"i": k, "f": k / 4, "s": f"s{k % 7}", "b": bytes([k % 256]), "ok": k % 2 == 0,
               "v": np.full(3, k, dtype=np.float32) if k % 3 else [k, 1.0, 2.0], "d": datetime.date(2020, 1, 1),
               "u": k % 200, "_id": 999999}
        for key in list(row)[: k % 5]:  # some rows lack some columns
            del row[key]
        if k % 11 == 0:
            row["s"] = None
        rows.append(row)
    return rows


# A batch long enough goes column-wise into the file; a short one goes row
# by row: both store the same rows, refuse the same values and leave nothing
# of a refused batch.
def test_long_batches_store_what_short_ones_store(tmp_path):
    rows = mixed_rows(2500)
    stored = {}
    for way in ["long", "short"]:
        s = ZarnStorage(str(tmp_path / way / "db"))
        s.create_table("t", SCHEMA)
        ids = s.store_batch(rows) if way == "long" else [i for b in range(0, 2500, 500)
                                                         for i in s.store_batch(rows[b:b + 500])]
        assert ids == list(range(1, 2501))
        bad = mixed_rows(1200)
        bad[1100]["u"] = 300
        with pytest.raises(ValueError, match="in column 'u' .* at row 1100"):
            s.store_batch(bad)
        assert s.row_count() == 2500
        s.flush()
        stored[way] = (s.retrieve_many(ids)["columns_dict"], {c: s.get_column_dtype(c) for c in SCHEMA})
        s.close()
    assert stored["long"] == stored["short"]


# Many ids are read column-wise in one read of the table, few one by one:
# both answer the same, with rows in memory, in the row log, in the file,
# deleted and updated.
@pytest.mark.parametrize("durability", ["fast", "safe"])
def test_many_ids_read_what_few_ids_read(tmp_path, durability):
    s = ZarnStorage(str(tmp_path / "db"), durability=durability)
    import datetime
    s.create_table("t", {"i": "int64", "j": "int32", "f": "float64", "s": "string", "ok": "bool", "u": "uint16",
                         "h": "float32", "b": "binary", "d": "date", "ts": "timestamp", "v": "float32_vector"})
    s.store_columnar({"i": list(range(1500)), "j": [k % 7 for k in range(1500)], "f": [k / 3 for k in range(1500)],
                      "s": [f"é{k % 13}" for k in range(1500)], "ok": [k % 2 == 0 for k in range(1500)],
                      "u": [k % 60000 for k in range(1500)], "h": [k / 7 for k in range(1500)],
                      "b": [bytes([k % 256]) * (k % 3) for k in range(1500)],
                      "d": [datetime.date(2020, 1, 1 + k % 28) for k in range(1500)],
                      "ts": [datetime.datetime(2020, 1, 1, 0, 0, k % 60) for k in range(1500)],
                      "v": [None if k % 5 == 0 else [k, -k, 0.5] for k in range(1500)]})
    s.flush()
    for k in range(30):
        s.store({"i": -k, "s": None, "ok": None, "v": [1.0, 2.0, float(k)]})
    s.delete(7)
    s.update_numeric_by_id_inplace(9, "f", 0.25)
    s.replace(11, {"i": 5, "s": "new"})
    ids = [3, 3, 7, 1531, 10 ** 9, -4] + list(range(1, 1540))
    many = s.retrieve_many(ids)
    few = [s.retrieve_many(ids[b:b + 300]) for b in range(0, len(ids), 300)]
    assert many["rows_affected"] == sum(f["rows_affected"] for f in few)
    assert many["columns_dict"] == {c: [v for f in few for v in f["columns_dict"][c]] for c in few[0]["columns_dict"]}
    live = [k for k in range(1, 1531) if k != 7]
    for columns in [["s", "i"], ["_id", "ok", "u"], ["v", "d", "ts", "h", "b"]]:
        projected = s.retrieve_many_projected(live, columns)["columns_dict"]
        one_by_one = [s.retrieve_many_projected(live[b:b + 500], columns)["columns_dict"] for b in range(0, 1529, 500)]
        assert projected == {c: [v for p in one_by_one for v in p[c]] for c in columns}
    assert s.retrieve_many_projected(live + [7], ["i"]) is None
    s.close()
