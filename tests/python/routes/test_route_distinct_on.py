"""SELECT DISTINCT ON (key) ... ORDER BY key[, v] answered from the key's
group codes (route "fast_distinct_on", family "group"): only the row each
key keeps, and under a second key its first row with v NULL, are read and
sorted by the general road. Ties of v must keep the earlier row, NULLs
must fall where the clause puts them, across row groups and with rows
deleted from the file; every statement answers as with the family off."""
import pytest

from route_checks import STORAGE_STATES, assert_same_as_general, filled_db, open_db, routes_taken
from test_route_deleted_rows import DELETED

ROUTE = "fast_distinct_on"
SCHEMA = {"s": "string", "g": "int64", "v": "int64", "k": "int64", "f": "float64"}


def row(i):
    # v of few values: ties inside every key; NULLs in s, g and v.
    return {"s": None if i % 13 == 4 else ["b", "a", "A", "", "a b"][i % 5], "g": None if i % 11 == 6 else i % 4,
            "v": None if i % 7 == 3 else (i * 7) % 9 - 4, "k": i, "f": (i % 10) * 0.5}


def replacement(n):
    return {"s": "a", "g": 1, "v": 100 + n, "k": 5000 + n, "f": 0.0}


ANSWERED = [
    "SELECT DISTINCT ON (s) s, k, v FROM t ORDER BY s, v DESC",
    "SELECT DISTINCT ON (s) s, k, v FROM t ORDER BY s DESC NULLS LAST, v",
    "SELECT DISTINCT ON (s) s, k FROM t ORDER BY s, v DESC NULLS LAST",
    "SELECT DISTINCT ON (s) s, k FROM t ORDER BY s NULLS FIRST, v NULLS FIRST",
    "SELECT DISTINCT ON (g) * FROM t ORDER BY g, v DESC LIMIT 3 OFFSET 1",
    "SELECT DISTINCT ON (g) g, k FROM t ORDER BY g DESC",
    "SELECT DISTINCT ON (s) k + 1 AS next, UPPER(s) AS up FROM t ORDER BY s, k DESC",
]
DECLINED = [
    "SELECT DISTINCT ON (s) s, k FROM t ORDER BY s, f DESC",  # a float second key
    "SELECT DISTINCT ON (s) s, k FROM t ORDER BY v, s",  # the key not first
    "SELECT DISTINCT ON (s) s, k FROM t WHERE g > 1 ORDER BY s, v",
    "SELECT DISTINCT ON (s) s, k FROM t ORDER BY s, v, k",
    "SELECT DISTINCT ON (s) s, k FROM t ORDER BY s, -v",
]


@pytest.fixture(scope="module", params=STORAGE_STATES)
def table(request, tmp_path_factory):
    db = filled_db(tmp_path_factory, request.param, SCHEMA, [row(i) for i in range(600)], replacement)
    yield db, request.param
    db.close()


@pytest.mark.parametrize("sql", ANSWERED)
def test_answers_as_the_general_road(table, sql):
    db, state = table
    got = assert_same_as_general(db, sql, "group")
    assert not isinstance(got, tuple), got
    if state == "file":
        assert routes_taken(db, sql) == [ROUTE], sql
    elif state in ("log_rows", "pending_rows", "memory_db"):
        # Rows outside the file's row groups are the general road's.
        assert ROUTE not in routes_taken(db, sql), (state, sql)


@pytest.mark.parametrize("sql", DECLINED)
def test_other_shapes_take_the_general_road(table, sql):
    db, state = table
    assert_same_as_general(db, sql, "group")
    assert ROUTE not in routes_taken(db, sql)


@pytest.mark.parametrize("deleted", ["none"] + list(DELETED))
def test_row_groups_and_rows_deleted_from_the_file(tmp_path, deleted):
    """Ties of v across row groups keep the earliest row; rows deleted from
    the file are never kept, also when they held a key's best v."""
    db = open_db(tmp_path, "file")
    db.create_table("t", SCHEMA)
    db.use_table("t")
    ids = []
    for start in range(0, 450, 150):
        # Every group holds each key's greatest v (4) and least (-4).
        ids += db.store_batch([row(i) for i in range(start, start + 150)])
        db.flush()
    if deleted != "none":
        gone = DELETED[deleted](ids)
        for at in range(0, len(gone), 200):
            db.execute(f"DELETE FROM t WHERE _id IN ({', '.join(map(str, gone[at:at + 200]))})")
    for sql in ANSWERED:
        got = assert_same_as_general(db, sql, "group")
        assert not isinstance(got, tuple), got
        if deleted != "all_rows":
            assert routes_taken(db, sql) == [ROUTE], sql
    db.close()
