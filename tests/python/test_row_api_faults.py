"""Inputs that once crashed the row API or lost rows without a word."""

import os

import numpy as np
import pytest

from zarndb._core import ZarnStorage


def f32(values):
    return np.asarray(values, dtype="<f4").tobytes()


@pytest.fixture
def db(tmp_path):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t")
    yield s
    s.close()


BAD_COLUMN_NAMES = ["_id", "", "a\x00b"]


@pytest.mark.parametrize("name", BAD_COLUMN_NAMES)
def test_reserved_and_broken_column_names_are_refused_on_every_road(db, name):
    db.store({"x": 1, "v": [1.0, 2.0]})
    calls = [
        lambda: db.create_table("u", {name: "int64"}),
        lambda: db.add_column(name, "int64"),
        lambda: db.rename_column("x", name),
        lambda: db.create_quantized_column("v", name, "int8"),
    ]
    if name != "_id":  # a store skips the row id it is given
        calls += [lambda: db.store({name: 1}), lambda: db.store_columnar({name: [1]}), lambda: db.store_one({name: 1})]
    for call in calls:
        with pytest.raises(ValueError, match="^Invalid column name '"):
            call()
    assert sorted(db.list_fields()) == ["v", "x"]
    assert db.row_count() == 1
    assert db.retrieve_many([1])["columns_dict"]["_id"] == [1]


def test_a_table_of_one_vector_column_keeps_null_rows(db):
    assert [db.store({"v": [1.0, 2.0]}), db.store({"v": None}), db.store({"v": [3.0, 4.0]})] == [1, 2, 3]
    assert db.row_count() == 3
    assert db.retrieve(2) == {"_id": 2, "v": None}
    assert db.retrieve(3)["v"] == f32([3.0, 4.0])
    with pytest.raises(ValueError):
        db.store({"v": "text"})
    assert db.store_batch([{"v": None}]) == [4]
    assert db.row_count() == 4 and db.retrieve(3)["v"] == f32([3.0, 4.0])


@pytest.mark.parametrize("declared", [None, "float32_vector"])
def test_a_vector_column_keeps_one_dimension_on_every_road(tmp_path, declared):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t", {"n": "int64", "v": declared} if declared else None)
    first = s.store({"n": 0, "v": [1.0, 2.0, 3.0]})
    for call in [
        lambda: s.store({"n": 1, "v": [1.0, 2.0]}),
        lambda: s.store_batch([{"n": 1, "v": [1.0, 2.0, 3.0]}, {"n": 2, "v": [1.0] * 5}]),
        lambda: s.store_columnar({"n": [1], "v": [[1.0, 2.0, 3.0, 4.0]]}),
        lambda: s.store_one({"n": 1, "v": np.ones(2, dtype=np.float32)}),
        lambda: s.replace(first, {"n": 1, "v": [1.0] * 100_000}),
        lambda: s.store({"n": 1, "v": np.ones((1, 3))}),  # a 2-D array is not flattened
    ]:
        with pytest.raises(ValueError, match="dimension|one-dimensional"):
            call()
    assert s.row_count() == 1 and s.retrieve(first)["v"] == f32([1.0, 2.0, 3.0])
    s.store_columnar({"n": [1], "v": [[4.0, 5.0, 6.0]]})
    s.flush()
    if declared:
        s.create_quantized_column("v", "vq", "int8")
    assert s.retrieve_many([1, 2])["columns_dict"]["v"] == [f32([1.0, 2.0, 3.0]), f32([4.0, 5.0, 6.0])]


def stores(s):
    return {
        "store": lambda row: [s.store(row)],
        "store_batch": lambda row: s.store_batch([row]),
        "store_columnar": lambda row: s.store_columnar({k: [v] for k, v in row.items()}),
    }


@pytest.mark.parametrize("road", ["store", "store_batch", "store_columnar"])
def test_vectors_moved_into_row_groups_keep_fixing_the_dimension(tmp_path, road):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t", {"n": "int64", "v": "float32_vector"})
    s.store_batch([{"n": i, "v": None} for i in range(70)])  # more NULL rows than a look at the first rows sees
    s.store_batch([{"n": i, "v": [1.0, 2.0]} for i in range(3)])
    s.flush()
    store = stores(s)[road]
    with pytest.raises(ValueError, match="dimension"):
        store({"n": 1, "v": [1.0, 2.0, 3.0]})
    [null_row] = store({"n": 9, "v": None})
    s.flush()
    assert s.row_count() == 74
    assert s.retrieve(null_row) == {"_id": null_row, "n": 9, "v": None}
    assert s.retrieve(73)["v"] == f32([1.0, 2.0])


@pytest.mark.parametrize("road", ["store", "store_batch", "store_columnar"])
@pytest.mark.parametrize("vector", [[1.0, 2.0, 3.0], np.ones(3, dtype=np.float32), np.ones(3)])
def test_vectors_into_a_new_column_make_a_vector_column(db, road, vector):
    stores(db)[road]({"n": 1, "v": vector})
    assert db.get_column_dtype("v") == "Float32Vector"
    with pytest.raises(ValueError, match="dimension"):
        stores(db)[road]({"n": 2, "v": [1.0, 2.0]})
    db.flush()
    assert db.retrieve(1)["v"] == f32(vector)


@pytest.mark.parametrize("name", [".zarn_tmp", ".zarn_tables", ".zarn_schemas", "t.zarn", "t.blobs"])
def test_the_engines_own_names_are_no_database_names(tmp_path, name):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t")
    s.store({"a": 1})
    with pytest.raises(ValueError, match="reserved for the engine's own files"):
        s.use_database_(name)
    s.close()
    s = ZarnStorage(str(tmp_path / "db"))
    s.use_table("t")
    assert s.row_count() == 1


def test_table_names_are_checked_once_and_clearly(tmp_path):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("x" * 128)
    for name in ["x" * 129, "y" * 200, ".zarn_tables"]:
        with pytest.raises(ValueError, match="^Invalid table name '"):
            s.create_table(name)
    with pytest.raises(ValueError) as err:
        s.create_table("z" * 10_000_000)
    assert len(str(err.value)) < 300


def test_unclear_inputs_get_clear_errors(tmp_path, db):
    db.store_batch([{"a": i} for i in range(130)])
    with pytest.raises(TypeError):
        db.delete_batch(b"x")  # bytes are no ids
    assert db.row_count() == 130
    with pytest.raises(TypeError):
        db.add_column("c", None)
    with pytest.raises(ValueError, match="^Cannot store a value of type 'list' in column 'a'|^Cannot store vector"):
        db.store({"a": [1.0, 2.0]})
    with pytest.raises(ValueError, match="NUL"):
        ZarnStorage(str(tmp_path / "nul\x00rest"))
    assert not os.path.exists(tmp_path / "nul")


def test_declared_types_are_kept_and_range_checked(tmp_path):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t", {"a": "uint8", "b": "int8", "f": "float32", "v": "float32_vector", "i": "int", "x": "float"})
    s.add_column("j", "int")
    s.store({"a": 255, "b": -128, "f": 0.5, "v": [1.0, 2.0], "i": 2**40, "x": 0.1, "j": 2**40})
    types = {c: s.get_column_dtype(c) for c in ["a", "b", "f", "v", "i", "x", "j"]}
    assert types == {"a": "UInt8", "b": "Int8", "f": "Float32", "v": "Float32Vector", "i": "Int64", "x": "Float64",
                     "j": "Int64"}
    for column, value in [("a", 256), ("a", -1), ("b", 128), ("b", -129)]:
        with pytest.raises(ValueError, match=f"in column '{column}' .* at row 0: out of the column's range"):
            s.store({"a": 1, "b": 1, "f": 0.5, "v": [1.0, 2.0], "i": 1, "x": 1.0, "j": 1, column: value})
    assert s.row_count() == 1


@pytest.mark.parametrize("made_by", ["sql", "sql emptied", "row api"])
def test_the_schema_of_a_table_without_rows_answers_at_once(tmp_path, made_by):
    s = ZarnStorage(str(tmp_path / "db"))
    if made_by == "row api":
        s.create_table("e", {"a": "int8", "b": "string", "v": "float32_vector"})
    else:
        s.execute("CREATE TABLE e (a TINYINT, b TEXT, v FLOAT32_VECTOR)")
        if made_by == "sql emptied":
            s.execute("INSERT INTO e (a, b) VALUES (1, 'x')")
            s.execute("DELETE FROM e")
    s.use_table("e")
    assert s.list_fields() == ["a", "b", "v"]
    types = {c: s.get_column_dtype(c) for c in ("a", "b", "v", "missing")}
    assert types["b"] == "String" and types["v"] == "Float32Vector" and types["missing"] is None
    assert types["a"] in ("Int8", "Int64")  # the SQL type's width is another item's
    # The answer is the same once the table has rows.
    s.execute("INSERT INTO e (a, b) VALUES (2, 'y')")
    assert s.list_fields() == ["a", "b", "v"]
    assert {c: s.get_column_dtype(c) for c in ("a", "b", "v", "missing")} == types
