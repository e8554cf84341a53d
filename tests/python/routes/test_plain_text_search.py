"""Text equality over a text column stored plain (too many values for a
dictionary), whose rows are found by searching the row group's packed text
bytes for the value and mapping each place found to the row that starts
there. The answers must be the general road's (the scan routes off) in every
place the rows can be, with and without LIMIT and OFFSET: multibyte UTF-8,
the empty text (rows of length zero share their start with the next row),
NULLs, the value as the beginning or end of longer texts or spread over two
neighbouring rows, and a value held only in the last row group. Over a
dictionary column, entries that share their length or first 8 bytes with the
value sought."""
import pytest

from route_checks import answer, assert_same_as_general, open_db, routes_taken, store_groups

GROUP_ROWS, GROUPS = 8000, 8  # enough rows for the groups to be scanned side by side
ROWS = GROUP_ROWS * GROUPS
NEEDLE = "ké€-7"
MATCHES = {3, 4, 8002, 23999, 40000, 55555, ROWS - 1}
EMPTY = {8000, 8001}  # right before a match: three rows start at one place


def text(i):
    if i in MATCHES:
        return NEEDLE
    if i in EMPTY or i % 89 == 0:
        return ""
    if i == ROWS - 2:
        return "only-last"
    if i % 97 == 5:
        return None
    return {10: NEEDLE + "x", 20: "x" + NEEDLE, 30: "ké", 31: "€-7"}.get(i % 1000, f"r{i}-" + "ü" * (i % 3))


def columns(start, end):
    ks = list(range(start, end))
    return {"k": ks, "s": [text(k) for k in ks]}


STATES = ["file", "file_deletes", "deletes", "updates", "updates_flushed", "log_rows", "pending_rows", "memory_db"]


def table(tmp_path, state):
    db = open_db(tmp_path, state)
    store_groups(db, {"k": "int64", "s": "string"}, columns, GROUPS, GROUP_ROWS, state, 2, 30)
    if state == "pending_rows":
        db.store({"k": -1, "s": NEEDLE})
    # Matches and their neighbours, the last row among them.
    picked = sorted({i + 1 for m in MATCHES for i in (m - 1, m)} | {i + 1 for i in range(1, ROWS, 4000)})
    if state == "file_deletes":
        db.execute(f"DELETE FROM t WHERE _id IN ({', '.join(map(str, picked[::2]))})")
    if state == "deletes":
        for rid in picked[::2]:
            db.delete(rid)
    if state in ("updates", "updates_flushed"):
        for n, rid in enumerate(picked):
            db.replace(rid, {"k": -rid, "s": [NEEDLE, "", None, "only-last"][n % 4]})
        if state == "updates_flushed":
            db.flush()
    return db


@pytest.fixture(params=STATES, scope="module")
def state_table(request, tmp_path_factory):
    db = table(tmp_path_factory.mktemp(request.param), request.param)
    yield request.param, db
    db.close()


VALUES = [NEEDLE, "", "only-last", "absent", "ké", "€-7", NEEDLE + "x", "x" + NEEDLE, "r12345-"]
WINDOWS = ["", " LIMIT 1", " LIMIT 3", " LIMIT 2 OFFSET 3", " LIMIT 100", " LIMIT 5 OFFSET 100"]


@pytest.mark.parametrize("family", ["scan", "all"])
@pytest.mark.parametrize("value", VALUES)
def test_plain_text_equality_answers_as_the_general_road(state_table, value, family):
    state, db = state_table
    for window in WINDOWS:
        for sql in (f"SELECT * FROM t WHERE s = '{value}'{window}", f"SELECT k FROM t WHERE s LIKE '{value}'{window}"):
            got = assert_same_as_general(db, sql, family)
            assert not isinstance(got, tuple), (sql, got)
    if state == "file":
        # The general road itself holds the rows the data holds.
        want = sorted(i for i in range(ROWS) if text(i) == value)
        assert answer(db, f"SELECT k FROM t WHERE s = '{value}'")["k"] == want
        assert routes_taken(db, f"SELECT * FROM t WHERE s = '{value}' LIMIT 100") == ["scan_filter_read"]


def test_delete_by_plain_text_equality(tmp_path):
    db = table(tmp_path, "file")
    db.execute(f"DELETE FROM t WHERE s = '{NEEDLE}'")
    assert answer(db, f"SELECT COUNT(*) AS n FROM t WHERE s = '{NEEDLE}'")["n"] == [0]
    assert answer(db, "SELECT COUNT(*) AS n FROM t")["n"] == [ROWS - len(MATCHES)]
    assert answer(db, "SELECT k FROM t WHERE s = 'only-last'")["k"] == [ROWS - 2]
    db.close()


# A text column of few values (kept as a dictionary), whose entries share
# their first 8 bytes or their length with the value sought.
DICT_VALUES = ["prefix-A1", "prefix-A2", "prefix-B1", "prefix-A10", "pre", "", None, "ké€-7", "ké€-8"]


@pytest.mark.parametrize("state", ["file", "deletes", "updates"])
def test_dictionary_text_equality_answers_as_the_general_road(tmp_path, state):
    db = open_db(tmp_path, "file")
    columns = lambda a, b: {"k": list(range(a, b)), "s": [DICT_VALUES[i * 7 % len(DICT_VALUES)] for i in range(a, b)]}
    store_groups(db, {"k": "int64", "s": "string"}, columns, 4, 3000, "file", 0, 0)
    if state == "deletes":
        for rid in range(1, 12000, 5):
            db.delete(rid)
    if state == "updates":
        for rid in range(1, 12000, 50):
            db.replace(rid, {"k": -rid, "s": "prefix-A3"})
    for value in ["prefix-A1", "prefix-A3", "prefix-A10", "pre", "", "ké€-7", "ké€-9", "prefix-"]:
        for window in ["", " LIMIT 1", " LIMIT 4 OFFSET 2"]:
            sql = f"SELECT * FROM t WHERE s = '{value}'{window}"
            got = assert_same_as_general(db, sql, "all")
            assert not isinstance(got, tuple), (sql, got)
        if state == "file":
            want = [i for i in range(12000) if DICT_VALUES[i * 7 % len(DICT_VALUES)] == value]
            assert answer(db, f"SELECT k FROM t WHERE s = '{value}'")["k"] == want
    db.close()
