"""One conversion rule for every write road: a value goes in only when its
column holds it exactly; anything else is a ValueError naming the column, the
row and both kinds, and nothing of the call is stored."""

import datetime
import math

import numpy as np
import pytest

from zarndb._core import ZarnStorage

REFUSED = object()
UTC = datetime.timezone.utc


def f32(values):
    return np.asarray(values, dtype="<f4").tobytes()


# value given -> what each column kind reads back (REFUSED: a ValueError).
KINDS = ["int64", "uint8", "uint64", "float32", "float64", "string", "bool", "binary", "timestamp", "date", "float32_vector"]
VALUES = [
    ("int 5", 5, {"int64": 5, "uint8": 5, "uint64": 5, "float32": 5.0, "float64": 5.0, "timestamp": 5, "date": 5}),
    ("integral float", 2.0, {"int64": 2, "uint8": 2, "uint64": 2, "float32": 2.0, "float64": 2.0, "timestamp": 2, "date": 2}),
    ("fraction", 1.5, {"float32": 1.5, "float64": 1.5}),
    # Finite, but beyond the largest float32.
    ("1e39", 1e39, {"float64": 1e39}),
    ("2**53+1", 2**53 + 1, {"int64": 2**53 + 1, "uint64": 2**53 + 1, "timestamp": 2**53 + 1}),
    ("2**63", 2**63, {"uint64": 2**63, "float32": 2.0**63, "float64": 2.0**63}),
    ("float 2**63", 2.0**63, {"uint64": 2**63, "float32": 2.0**63, "float64": 2.0**63}),
    ("2**64-1", 2**64 - 1, {"uint64": 2**64 - 1}),
    ("2**64", 2**64, {"float32": 2.0**64, "float64": 2.0**64}),
    ("300", 300, {"int64": 300, "uint64": 300, "float32": 300.0, "float64": 300.0, "timestamp": 300, "date": 300}),
    ("-1", -1, {"int64": -1, "float32": -1.0, "float64": -1.0, "timestamp": -1, "date": -1}),
    ("nan", math.nan, {"float32": "nan", "float64": "nan"}),
    ("inf", math.inf, {"float32": math.inf, "float64": math.inf}),
    ("text", "5", {"string": "5"}),
    ("bool", True, {"bool": True}),
    ("bytes", b"xy", {"binary": b"xy"}),
    # Byte-string columns take byte strings only, never a vector's float32 bytes.
    ("vector", [1.0, 2.0], {"float32_vector": f32([1.0, 2.0])}),
    ("tuple vector", (1.0, 2.0), {"float32_vector": f32([1.0, 2.0])}),
    ("numpy vector", np.array([1.0, 2.0]), {"float32_vector": f32([1.0, 2.0])}),
    ("numpy float32 vector", np.array([1.0, 2.0], dtype=np.float32), {"float32_vector": f32([1.0, 2.0])}),
    ("2-D array", np.ones((1, 2)), {}),
    ("naive datetime", datetime.datetime(2024, 1, 1, 0, 0, 0, 7), {"timestamp": 1704067200000007}),
    ("aware datetime", datetime.datetime(2024, 1, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=1))),
     {"timestamp": 1704067200000000}),
    ("date", datetime.date(1970, 1, 3), {"date": 2}),
    ("dict", {"a": 1}, {}),
    ("None", None, {kind: None for kind in KINDS}),
]

# Roads that store rows, and roads that change one cell of an existing row.
ROADS = ["store", "store_batch", "store_columnar", "store_one", "store_one_delta", "store_rows_delta",
         "store_one_delta_durable", "store_one_memtable", "replace", "update_numeric_by_id_inplace", "update_numeric_by_id_batch"]
LOG_ROADS = {"store_one_delta", "store_rows_delta", "store_one_delta_durable", "store_one_memtable"}
NUMERIC_ROADS = {"update_numeric_by_id_inplace", "update_numeric_by_id_batch"}
# The first row: a value of the column's own kind.
FIRST = {"int64": 1, "uint8": 1, "uint64": 1, "float32": 1.0, "float64": 1.0, "string": "a", "bool": False, "binary": f32([9.0, 9.0]),
         "timestamp": 1, "date": 1, "float32_vector": [9.0, 9.0]}


def write(s, road, first_id, value):
    """The road's write of `value` into column c; the id that holds it, or
    None when the road does not take such a row."""
    row = {"c": value, "k": 7}
    if road == "store":
        return s.store(row)
    if road == "store_batch":
        return s.store_batch([row])[0]
    if road == "store_columnar":
        return s.store_columnar({"c": [value], "k": [7]})[0]
    if road == "store_one":
        return s.store_one(row)[0]
    if road == "store_rows_delta":
        ids = s.store_rows_delta([row])
    elif road in LOG_ROADS:
        ids = getattr(s, road)(row)
    elif road == "replace":
        return first_id if s.replace(first_id, row) else None
    elif road == "update_numeric_by_id_inplace":
        return first_id if s.update_numeric_by_id_inplace(first_id, "c", value) == 1 else None
    else:
        answers = s.update_numeric_by_id_batch([first_id], "c", [value])
        return first_id if answers == [1] else None
    return ids[0] if ids else None


def applicable(road, kind, value):
    if road in LOG_ROADS:
        # The pending-row log carries booleans, numbers and texts only, and
        # no nulls.
        return kind not in ("binary", "float32_vector") and value is not None
    if road in NUMERIC_ROADS:
        return kind in ("int64", "uint8", "uint64", "float32", "float64") and value is not None
    return True


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("road", ROADS)
def test_one_rule_for_every_road(tmp_path, road, kind):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t", {"c": kind, "k": "int64"})
    first_id = s.store({"c": FIRST[kind], "k": 0})
    before = s.retrieve(first_id)
    for label, value, expected in VALUES:
        if not applicable(road, kind, value):
            continue
        want = expected.get(kind, REFUSED)
        rows = s.row_count()
        if want is REFUSED:
            with pytest.raises(ValueError, match="^Cannot store ") as err:
                write(s, road, first_id, value)
            assert "column 'c'" in str(err.value) and "at row 0" in str(err.value), (label, str(err.value))
            # Nothing of the call is stored.
            assert s.row_count() == rows, label
            assert s.retrieve(first_id) == before, label
            continue
        got_id = write(s, road, first_id, value)
        assert got_id is not None, (label, road, kind)
        got = s.retrieve(got_id)["c"]
        if want == "nan":
            assert math.isnan(got), label
        else:
            assert got == want and type(got) is type(want), (label, got, want)
        if road in ("replace",) or road in NUMERIC_ROADS:
            s.replace(first_id, {"c": FIRST[kind], "k": 0})
            before = s.retrieve(first_id)


@pytest.mark.parametrize("road", ["store_batch", "store_columnar", "store_rows_delta", "update_numeric_by_id_batch"])
def test_a_refused_value_later_in_the_call_stores_nothing_of_it(tmp_path, road):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t", {"c": "int64", "k": "int64"})
    first = s.store({"c": 1, "k": 0})
    calls = {
        "store_batch": lambda: s.store_batch([{"c": 2, "k": 0}, {"c": 3, "k": 0}, {"c": 1.5, "k": 0}]),
        "store_columnar": lambda: s.store_columnar({"c": [2, 3, 1.5], "k": [0, 0, 0]}),
        "store_rows_delta": lambda: s.store_rows_delta([{"c": 2, "k": 0}, {"c": 3, "k": 0}, {"c": "x", "k": 0}]),
        "update_numeric_by_id_batch": lambda: s.update_numeric_by_id_batch([first, first, first], "c", [5, 6, 2**63]),
    }
    with pytest.raises(ValueError, match="at row 2"):
        calls[road]()
    assert s.row_count() == 1
    assert s.retrieve(first) == {"_id": first, "c": 1, "k": 0}
    s.close()
    s = ZarnStorage(str(tmp_path / "db"))
    s.use_table("t")
    assert s.row_count() == 1 and s.retrieve(first)["c"] == 1


def test_a_new_column_takes_its_first_values_kind(tmp_path):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t")
    with pytest.raises(ValueError, match=r"^Cannot store float value 2.5 in column 'n' \(int64\) at row 1$"):
        s.store_batch([{"n": 1}, {"n": 2.5}])
    with pytest.raises(ValueError, match="^Cannot store int value 5 in column 's' \\(str\\) at row 1$"):
        s.store_columnar({"s": ["a", 5]})
    assert s.row_count() == 0


COLUMN_ARRAYS = [
    np.array([1, -2, 3], dtype=np.int64),
    np.array([0, 255, 7], dtype=np.uint8),
    np.array([2**64 - 1, 0, 1], dtype=np.uint64),
    np.array([0.5, 1e38, -0.0], dtype=np.float32),
    np.array([1.5, 2.0, math.nan], dtype=np.float64),
    np.array([1.0, 2.0, 3.0]),
    np.array([True, False, True]),
    np.arange(6, dtype=np.int32)[::2],  # strided
    np.array(["a", "b", "c"], dtype=object),
    np.arange(6, dtype=np.float32).reshape(3, 2),
    np.arange(6, dtype=np.float64).reshape(3, 2),
    np.array([[1.0, math.inf], [1.0, 2.0], [3.0, 4.0]], dtype=np.float32),
    np.zeros((3, 0), dtype=np.float32),
]


def stored_or_error(s, table, kind, column):
    s.create_table(table, {"c": kind, "k": "int64"} if kind else {"k": "int64"})
    try:
        ids = s.store_columnar({"c": column, "k": [0, 1, 2]})
    except ValueError as e:
        return ("refused", str(e), s.row_count())
    return [repr(s.retrieve(i)["c"]) for i in ids]


@pytest.mark.parametrize("kind", ["int64", "uint8", "uint64", "float32", "float64", "bool", "string", "float32_vector",
                                  "binary", None])
def test_numpy_columns_store_what_their_lists_store(tmp_path, kind):
    s = ZarnStorage(str(tmp_path / "db"))
    for n, array in enumerate(COLUMN_ARRAYS):
        given = stored_or_error(s, f"a{n}", kind, array)
        listed = stored_or_error(s, f"l{n}", kind, list(array) if array.ndim == 2 else array.tolist())
        assert given == listed, (array, kind)
    s.close()


NOT_BYTES = [[1.0, 2.0], (1.0, 2.0), [1, 2], np.array([1.0, 2.0], dtype=np.float32), np.array([1, 2], dtype=np.uint8)]


@pytest.mark.parametrize("kind", ["binary", "blob"])
def test_byte_columns_take_only_byte_strings(tmp_path, kind):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t", {"b": kind, "k": "int64"})
    first = s.store({"b": b"\x01\x02", "k": 0})
    roads = [
        lambda v: s.store({"b": v, "k": 1}),
        lambda v: s.store_batch([{"b": b"ok", "k": 1}, {"b": v, "k": 1}]),
        lambda v: s.store_columnar({"b": [b"ok", v], "k": [1, 1]}),
        lambda v: s.store_one({"b": v, "k": 1}),
        lambda v: s.replace(first, {"b": v, "k": 1}),
    ]
    for value in NOT_BYTES:
        for road in roads:
            with pytest.raises(ValueError, match=r"^Cannot store vector value .* in column 'b' \((bytes|blob)\)"):
                road(value)
    assert s.row_count() == 1 and s.retrieve(first)["b"] == b"\x01\x02"
    for value in (b"\x00\xff", bytearray(b"ab")):
        got = s.retrieve(s.store({"b": value, "k": 2}))["b"]
        assert got == bytes(value) and type(got) is bytes
    if kind == "blob":
        return
    # SQL, which has no byte literal, still writes a vector's text into a
    # binary column as its float32 bytes.
    s.execute("INSERT INTO t (b, k) VALUES ('[1, 2]', 3)")
    assert s.execute("SELECT b FROM t WHERE k = 3")["columns_dict"]["b"] == [f32([1.0, 2.0])]


# Long lists whose cells leave the common kinds part-way: the whole column
# then converts cell by cell, as one-cell lists of the same values do.
MIXED_COLUMNS = [
    ("int64", [1, None, 2**63]),
    ("int64", [1, 2, True]),
    ("int64", [1, 2, 3.0]),
    ("float64", [1.5, 2**53, 2**53 + 1]),
    ("float64", [1.5, -(2**53) - 2, 7]),
    ("float64", [0.5, None, np.float32(0.25)]),
    ("string", ["a", None, "\ud800"]),
    ("string", ["a", "b", 5]),
]


@pytest.mark.parametrize("kind,cells", MIXED_COLUMNS)
def test_a_column_of_mixed_cells_stores_what_each_cell_stores(tmp_path, kind, cells):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t", {"c": kind})
    s.store({"c": None})
    column = cells * 400
    expected = []
    for value in cells:
        try:
            expected.append(s.retrieve(s.store_columnar({"c": [value]})[0])["c"])
        except ValueError as e:
            expected.append(("refused", str(e)))
    rows = s.row_count()
    refused = [i for i, e in enumerate(expected) if isinstance(e, tuple)]
    if refused:
        with pytest.raises(ValueError) as err:
            s.store_columnar({"c": column})
        assert str(err.value) == expected[refused[0]][1].replace("at row 0", f"at row {refused[0]}")
        assert s.row_count() == rows
    else:
        ids = s.store_columnar({"c": column})
        got = [s.retrieve(i)["c"] for i in ids[: len(cells)]]
        assert got == expected and [type(g) for g in got] == [type(e) for e in expected]
    s.close()


# NumPy arrays of each dtype into each plain column kind store what the same
# values stored as a list store, or are refused with the list's error.
NAN = float("nan")
ARRAY_COLUMNS = [
    ("int64", np.array([1, -2, 2**62], dtype=np.int64)),
    ("int64", np.array([1, -2, 7], dtype=np.int32)),
    ("int64", np.array([0, 255, 3], dtype=np.uint8)),
    ("int64", np.array([2**63 + 5, 1, 2], dtype=np.uint64)),
    ("int64", np.array([1.0, 2.5, NAN], dtype=np.float64)),
    ("int64", np.array([True, False, True])),
    ("float64", np.array([1.5, NAN, -0.0], dtype=np.float64)),
    ("float64", np.array([0.1, NAN, 3.0], dtype=np.float32)),
    ("float64", np.array([2**53 + 1, 1, -3], dtype=np.int64)),
    ("float64", np.array([1, -2, 2**31 - 1], dtype=np.int32)),
    ("float64", np.array([True, False, True])),
    ("bool", np.array([True, False, True])),
    ("bool", np.array([1, 0, 1], dtype=np.int64)),
    ("bool", np.array([1.0, 0.0, NAN])),
    ("string", np.array([1, 2, 3], dtype=np.int64)),
    ("string", np.array([1.5, NAN, 2.0])),
]


def stored_or_refused(s, column):
    try:
        ids = s.store_columnar({"c": column})
    except (ValueError, TypeError) as e:
        return ("refused", type(e).__name__, str(e))
    return [repr(s.retrieve(i)["c"]) for i in ids]


@pytest.mark.parametrize("kind,array", ARRAY_COLUMNS, ids=lambda v: getattr(v, "dtype", v))
def test_an_array_column_stores_what_its_list_stores(tmp_path, kind, array):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t", {"c": kind})
    column = np.tile(array, 400)
    assert stored_or_refused(s, column) == stored_or_refused(s, column.tolist())
    # Views whose elements do not lie end to end store alike.
    for view in (column[::2], column[::-1]):
        assert stored_or_refused(s, view) == stored_or_refused(s, view.tolist())
    s.close()


def test_array_columns_of_other_lengths_are_refused_by_name(tmp_path):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t", {"a": "int64", "b": "float64"})
    with pytest.raises(ValueError, match="All columns must have the same length: '.' has . rows, expected ."):
        s.store_columnar({"a": np.arange(3), "b": np.arange(4, dtype=np.float64)})
    assert s.row_count() == 0
    s.close()
