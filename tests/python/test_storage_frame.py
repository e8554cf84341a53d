"""The storage class's frame: construction, argument errors and the row conversion."""

import datetime
import os
import re

import numpy as np
import pytest

import zarndb._core as core
from zarndb._core import ZarnStorage


def test_class_shape():
    assert ZarnStorage.__module__ == "builtins"
    assert ZarnStorage.__text_signature__ == '(path, drop_if_exists=False, durability="fast")'
    assert ZarnStorage.__doc__.startswith("ZarnStorage - On-demand columnar storage engine")
    with pytest.raises(TypeError):

        class Derived(ZarnStorage):
            pass


@pytest.mark.parametrize(
    "args, kwargs, exc, text",
    [
        ((), {}, TypeError, "ZarnStorage() missing 1 required positional argument: 'path'"),
        (("a", False, "fast", 1), {}, TypeError, "ZarnStorage() takes from 1 to 3 positional arguments but 4 were given"),
        (("a",), {"path": "b"}, TypeError, "ZarnStorage() got multiple values for argument 'path'"),
        (("a",), {"foo": 1}, TypeError, "ZarnStorage() got an unexpected keyword argument 'foo'"),
        ((1,), {}, TypeError, "argument 'path': 'int' object cannot be converted to 'PyString'"),
        (("a", 1), {}, TypeError, "argument 'drop_if_exists': 'int' object cannot be converted to 'PyBool'"),
        (("a",), {"durability": " fast"}, ValueError, "Invalid durability level ' fast'. Must be 'fast', 'safe', or 'max'"),
        (("a",), {"durability": ""}, ValueError, "Invalid durability level ''. Must be 'fast', 'safe', or 'max'"),
        (("a",), {"durability": "fastest"}, ValueError, "Invalid durability level 'fastest'"),
    ],
)
def test_constructor_argument_errors(tmp_path, args, kwargs, exc, text):
    args = tuple(str(tmp_path / a) if isinstance(a, str) and i == 0 else a for i, a in enumerate(args))
    with pytest.raises(exc) as err:
        ZarnStorage(*args, **kwargs)
    assert str(err.value).startswith(text)


def test_durability_names_and_temp_dir(tmp_path):
    for name in ["SAFE", "Max", "fast", None]:
        ZarnStorage(str(tmp_path / "db"), durability=name)
    assert (tmp_path / ".zarn_tmp").is_dir()
    s = ZarnStorage("zarndb_memory:mem", drop_if_exists=True)
    assert s.save() is None and s.close() is None and s.close() is None


def test_relative_path_opens_under_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ZarnStorage("db/main")
    assert (tmp_path / "db" / ".zarn_tmp").is_dir()


def test_drop_if_exists_removes_only_root_tables(tmp_path):
    root = tmp_path
    for name in ["t.zarn", "t.zarn.delta", "t.zarn.wal", "u.ZARN", ".zarn_tables", ".zarn_schemas"]:
        (root / name).write_bytes(b"x")
    (root / "sales").mkdir()
    (root / "sales" / "s.zarn").write_bytes(b"x")
    (root / "fts_indexes").mkdir()
    ZarnStorage(str(root / "db"), drop_if_exists=True)
    assert sorted(os.listdir(root)) == [".zarn_tmp", "sales", "t.zarn.delta", "t.zarn.wal", "u.ZARN"]
    assert (root / "sales" / "s.zarn").exists()


def test_method_without_parameters_refuses_arguments(tmp_path):
    s = ZarnStorage(str(tmp_path / "db"))
    with pytest.raises(TypeError):
        s.save(1)
    assert ZarnStorage.close.__text_signature__ == "($self)"


def test_row_conversion_rules():
    row = core._convert_row(
        {
            "_id": 5,
            "int": -1,
            "bool": True,
            "np_bool": np.bool_(False),
            "np_int": np.int64(7),
            "float": 1.0,
            "np_float32": np.float32(0.5),
            "big": 2**70,
            "uint": 2**64 - 1,
            "text": "12",
            "bytes": b"xy",
            "bytearray": bytearray(b"ab"),
            "list": [1, 2.5],
            "one": np.array([0.5]),
            "when": datetime.datetime(1970, 1, 2, 0, 0, 1, 5),
            "aware": datetime.datetime(1970, 1, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=1))),
            "day": datetime.date(1969, 12, 31),
            "none": None,
        }
    )
    assert "_id" not in row
    kinds = {k: v[0] for k, v in row.items()}
    assert kinds == {
        "int": "Int64", "bool": "Bool", "np_bool": "Bool", "np_int": "Int64", "float": "Float64",
        "np_float32": "Float64", "big": "Float64", "uint": "UInt64", "text": "String", "bytes": "Binary",
        "bytearray": "Binary", "list": "FixedList", "one": "FixedList", "when": "Timestamp", "aware": "Timestamp",
        "day": "Date", "none": "Null",
    }
    assert row["list"][1] == np.array([1, 2.5], dtype="<f4").tobytes()
    assert row["bytearray"][1] == b"ab"
    assert row["big"][1] == 2.0**70
    assert row["when"][1] == 86_401_000_005
    assert row["aware"][1] == 0
    assert row["day"][1] == -1


# A value no column kind holds, or one that would lose something on the way,
# is refused with the column and row named; nothing becomes None silently.
@pytest.mark.parametrize(
    "row, exc, text",
    [
        ({"a": []}, ValueError, "vector must be non-empty and contain only finite values"),
        ({"a": [1.0, float("nan")]}, ValueError, "vector must be non-empty and contain only finite values"),
        ({"a": np.array([np.inf])}, ValueError, "vector must be non-empty and contain only finite values"),
        ({"a": np.array([], dtype=np.float32)}, ValueError, "vector must be non-empty"),
        ({"a": np.arange(6, dtype=np.float64).reshape(2, 3)}, ValueError, "a vector must be one-dimensional"),
        ({"a": ["x"]}, ValueError, "a vector holds numbers only, item 0 is a 'str'"),
        ({"a": [True]}, ValueError, "a vector holds numbers only, item 0 is a 'bool'"),
        ({"a": 2**70 + 1}, ValueError, "the integer is too large to be stored exactly"),
        ({"a": 10**400}, ValueError, "the integer is too large"),
        ({"a": object()}, ValueError, "no column kind holds it"),
        ({"a": {"b": 1}}, ValueError, "no column kind holds it"),
        ({"a": {1, 2}}, ValueError, "no column kind holds it"),
        ({1: "x"}, TypeError, "'int' object cannot be converted to 'PyString'"),
    ],
)
def test_row_conversion_errors(row, exc, text):
    with pytest.raises(exc, match=re.escape(text)) as err:
        core._convert_row(row)
    if exc is ValueError:
        assert str(err.value).startswith(f"Cannot store a value of type '{type(row['a']).__name__}' in column 'a' at row 0")


def test_arrow_lists_share_objects_of_repeated_values():
    ints, texts = core._arrow_to_pylist(1000, True)
    assert ints[:3] == [1000, 2000, 1000]
    assert all(x is ints[0] for x in ints[::2])
    assert texts[0] is None and texts[1:] == ["t"] * 999
    few, _ = core._arrow_to_pylist(63, False)
    assert few == list(range(63))
