"""store_columnar of a float32 vector column in each form a caller may hold
its vectors in: every form stores the bytes the one-row road stores for the
same vectors, and a vector the column cannot take is refused by name and
row with nothing of the call stored."""

import numpy as np
import pytest

from zarndb._core import ZarnStorage

DIM = 4
ROWS = 600
BASE = np.random.default_rng(3).standard_normal((ROWS, DIM)) * 10
BASE[:, 0] = np.round(BASE[:, 0]) + 0.0  # whole (no -0.0), so that a cell may give it as an int


def with_nones(cells):
    return [None if i % 7 == 3 else c for i, c in enumerate(cells)]


FORMS = {
    "lists of floats": lambda: BASE.tolist(),
    "tuples of ints and floats": lambda: [(int(r[0]), *r[1:].tolist()) for r in BASE],
    "float32 arrays": lambda: list(BASE.astype(np.float32)),
    "float64 arrays": lambda: list(BASE),
    "strided float32 arrays": lambda: list(np.repeat(BASE.astype(np.float32), 2, axis=1)[:, ::2]),
    "2-D float32": lambda: BASE.astype(np.float32),
    "2-D float64": lambda: BASE.copy(),
    "2-D Fortran order": lambda: np.asfortranarray(BASE.astype(np.float32)),
    "2-D every other row": lambda: np.repeat(BASE.astype(np.float32), 2, axis=0)[::2],
    "lists with None": lambda: with_nones(BASE.tolist()),
    "arrays with None": lambda: with_nones(list(BASE.astype(np.float32))),
}


def stored(s, ids):
    return [s.retrieve(i)["v"] for i in ids]


@pytest.fixture
def db(tmp_path):
    s = ZarnStorage(str(tmp_path / "db"))
    yield s
    s.close()


@pytest.mark.parametrize("form", FORMS)
def test_every_form_stores_what_the_one_row_road_stores(db, form):
    cells = FORMS[form]()
    db.create_table("bulk", {"k": "int64", "v": "float32_vector"})
    ids = db.store_columnar({"k": list(range(ROWS)), "v": cells})
    got = stored(db, ids)
    db.create_table("one", {"k": "int64", "v": "float32_vector"})
    expected = stored(db, [db.store({"k": k, "v": c}) for k, c in enumerate(cells)])
    assert got == expected
    nulls = [i for i, c in enumerate(cells) if c is None]
    assert [i for i, g in enumerate(got) if g is None] == nulls
    for i, g in enumerate(got):
        if g is not None:
            assert g == BASE[i].astype("<f4").tobytes()


def test_a_later_call_keeps_the_column_dimension_and_none_only_rows(db):
    db.create_table("t", {"k": "int64", "v": "float32_vector"})
    first = db.store_columnar({"k": [0, 1], "v": np.ones((2, DIM), np.float32)})
    later = db.store_columnar({"k": [2, 3, 4], "v": [None, [1.0, 2.0, 3.0, 4.0], None]})
    only_none = db.store_columnar({"k": [5, 6], "v": [None, None]})
    assert stored(db, first + later + only_none) == (
        [np.ones(DIM, "<f4").tobytes()] * 2 + [None, np.arange(1, 5, dtype="<f4").tobytes(), None] + [None, None])


GOOD = [[1.0, 2.0, 3.0, 4.0]] * 5
NOT_FINITE = "vector must be non-empty and contain only finite values"
REFUSED = [
    ("short list", GOOD + [[1.0, 2.0, 3.0]], "Vector column 'v' dimension mismatch: expected 4, got 3 at row 5"),
    ("short array", GOOD + [np.ones(3, np.float32)], "Vector column 'v' dimension mismatch: expected 4, got 3 at row 5"),
    ("2-D, other width", np.ones((6, 3), np.float32), "Vector column 'v' dimension mismatch: expected 4, got 3 at row 0"),
    ("2-D float64, other width", np.ones((6, 5)), "Vector column 'v' dimension mismatch: expected 4, got 5 at row 0"),
    ("infinity", GOOD + [[1.0, 2.0, 3.0, float("inf")]],
     f"Cannot store a value of type 'list' in column 'v' at row 5: {NOT_FINITE}"),
    ("beyond float32", GOOD + [[1.0, 2.0, 3.0, 1e39]],
     f"Cannot store a value of type 'list' in column 'v' at row 5: {NOT_FINITE}"),
    ("2-D beyond float32", np.full((6, 4), 1e39),
     f"Cannot store a value of type 'list' in column 'v' at row 0: {NOT_FINITE}"),
    ("2-D NaN", np.array([[1, 2, 3, float("nan")]] * 6, np.float32),
     f"Cannot store a value of type 'ndarray' in column 'v' at row 0: {NOT_FINITE}"),
    ("NaN in a float32 array cell", [np.ones(4, np.float32)] * 5 + [np.array([1, float("nan"), 3, 4], np.float32)],
     f"Cannot store a value of type 'ndarray' in column 'v' at row 5: {NOT_FINITE}"),
    ("infinity in a strided float32 cell", [np.ones(4, np.float32)] * 5 + [np.full(8, np.inf, np.float32)[::2]],
     f"Cannot store a value of type 'ndarray' in column 'v' at row 5: {NOT_FINITE}"),
    ("empty", GOOD + [[]], f"Cannot store a value of type 'list' in column 'v' at row 5: {NOT_FINITE}"),
    ("text item", GOOD + [[1.0, "a", 3.0, 4.0]],
     "Cannot store a value of type 'list' in column 'v' at row 5: a vector holds numbers only, item 1 is a 'str'"),
    ("bool item", GOOD + [[1.0, True, 3.0, 4.0]],
     "Cannot store a value of type 'list' in column 'v' at row 5: a vector holds numbers only, item 1 is a 'bool'"),
    ("text cell", GOOD + ["nope"], "Cannot store str value 'nope' in column 'v' (float32 vector) at row 5"),
    ("3-D", np.ones((6, 4, 1), np.float32),
     "Cannot store a value of type 'list' in column 'v' at row 0: a vector holds numbers only, item 0 is a 'list'"),
]


@pytest.mark.parametrize("label,column,message", REFUSED, ids=[c[0] for c in REFUSED])
def test_a_vector_the_column_cannot_take_is_refused_by_name(db, label, column, message):
    db.create_table("t", {"k": "int64", "v": "float32_vector"})
    db.store_columnar({"k": [0], "v": [[0.5] * DIM]})
    with pytest.raises(ValueError) as err:
        db.store_columnar({"k": list(range(6)), "v": column})
    assert str(err.value) == message
    assert db.row_count() == 1


# Vectors long enough to be checked several elements at a time, with a
# remainder: a value that is not finite is found at every position, in each
# form read from a buffer, and the largest, smallest and signed finite values
# are stored as they are.
WIDE = 19
ODD_VALUES = [np.finfo(np.float32).max, -np.finfo(np.float32).max, np.finfo(np.float32).tiny,
              np.float32(1e-45), -0.0, 0.0]


def wide_rows(value=None, at=None):
    rows = np.tile(np.array(ODD_VALUES * 4, np.float32)[:WIDE], (4, 1))
    if value is not None:
        rows[2, at] = value
    return rows


WIDE_FORMS = {
    "2-D float32": lambda rows: rows,
    "float32 arrays": lambda rows: list(rows),
    "lists of floats": lambda rows: rows.tolist(),
}


@pytest.mark.parametrize("form", WIDE_FORMS)
def test_a_value_that_is_not_finite_is_refused_wherever_it_lies(db, form):
    db.create_table("t", {"k": "int64", "v": "float32_vector"})
    ids = db.store_columnar({"k": [0, 1, 2, 3], "v": WIDE_FORMS[form](wide_rows())})
    assert stored(db, ids) == [r.tobytes() for r in wide_rows()]
    kind = "list" if form == "lists of floats" else "ndarray"
    for at in range(WIDE):
        for value in (np.inf, -np.inf, np.nan):
            with pytest.raises(ValueError) as err:
                db.store_columnar({"k": [0, 1, 2, 3], "v": WIDE_FORMS[form](wide_rows(value, at))})
            assert str(err.value) == f"Cannot store a value of type '{kind}' in column 'v' at row 2: {NOT_FINITE}"
    assert db.row_count() == 4
