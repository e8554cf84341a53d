"""A WHERE read under LIMIT without ORDER BY stops the file's scan at the
first rows that pass: the scan walks the row groups a window at a time
(side by side) and stops after the window where LIMIT + OFFSET candidates
are found; when candidates fail the rest of the WHERE, or pending changes
drop them, the scan is asked again for more, past the rows already read.
The answers must be the general road's (the scan routes off) in every place
the rows can be: over text kept as a dictionary (few values) and plain
(many), IN lists and numeric ranges, with LIMIT and OFFSET at and past the
row groups' edges, and with rows deleted and updated.
"""
import pytest

from route_checks import answer, assert_same_as_general, open_db, store_groups

SCHEMA = {"k": "int64", "d": "string", "s": "string", "f": "float64"}
# Enough rows for the scans to walk the groups side by side.
GROUP_ROWS, GROUPS = 2500, 24
ROWS = GROUP_ROWS * GROUPS


def columns(start, end):
    ks = list(range(start, end))
    return {"k": ks, "d": [f"tag{k * 7 % 5}" if k % 11 else None for k in ks],
            "s": [f"name-{k * 7919 % 20011:05d}" for k in ks], "f": [k / 4 for k in ks]}


STATES = ["file", "file_deletes", "deletes", "updates", "log_rows", "pending_rows"]


def table(tmp_path, state):
    """Table t in `state`: file (row groups only), file_deletes (rows deleted
    from the groups), deletes and updates (pending), log_rows (the last
    groups' rows in the pending-row log), pending_rows (rows held in memory
    after the groups)."""
    db = open_db(tmp_path, "file")
    store_groups(db, SCHEMA, columns, GROUPS, GROUP_ROWS, state, 3, 40)
    # Rows near the start, where the first rows come from, and at group edges.
    picked = [i for i in range(1, ROWS, 3) if i < 400 or i % GROUP_ROWS in (0, 1, GROUP_ROWS - 1)]
    if state == "file_deletes":
        db.execute(f"DELETE FROM t WHERE _id IN ({', '.join(map(str, picked))})")
    if state == "deletes":
        for rid in picked:
            db.delete(rid)
    if state == "updates":
        for n, rid in enumerate(picked):
            db.replace(rid, {"k": -rid, "d": "tag3" if n % 2 else "tagX", "s": "name-00007", "f": 0.5})
    return db


@pytest.fixture(params=STATES, scope="module")
def state_table(request, tmp_path_factory):
    db = table(tmp_path_factory.mktemp(request.param), request.param)
    yield db
    db.close()


WHERES = [
    "d = 'tag3'",
    "d = 'tag-none'",
    "s = 'name-00007'",
    "s = 'name-19999'",
    "d IN ('tag1', 'tag4')",
    "k BETWEEN 30000 AND 31000",
    # The text side gives the candidates; most fail the other side, so the
    # scan is asked again for more, several times.
    "d = 'tag3' AND k > 52000",
    "s = 'name-00007' AND f >= 0",
    "d = 'tag2' OR k = 7",
]
# (LIMIT, OFFSET): the first row, a few, a group's worth, across group edges, past every match.
WINDOWS = [(1, 0), (7, 0), (GROUP_ROWS // 5, 0), (GROUP_ROWS, 3), (40, GROUP_ROWS // 5 - 20), (5000, 0),
           (10, 50000)]


@pytest.mark.parametrize("where", WHERES)
def test_limited_reads_answer_as_the_general_road(state_table, where):
    for limit, offset in WINDOWS:
        sql = f"SELECT * FROM t WHERE {where} LIMIT {limit}" + (f" OFFSET {offset}" if offset else "")
        got = assert_same_as_general(state_table, sql, "scan")
        assert not isinstance(got, tuple), (sql, got)


def test_the_first_rows_are_the_first_in_table_order(tmp_path):
    db = table(tmp_path, "file")
    whole = answer(db, "SELECT _id, k FROM t WHERE d = 'tag3' AND k > 52000")
    for limit in (1, 3, 100):
        got = answer(db, f"SELECT _id, k FROM t WHERE d = 'tag3' AND k > 52000 LIMIT {limit}")
        assert got == {name: values[:limit] for name, values in whole.items()}
    db.close()
