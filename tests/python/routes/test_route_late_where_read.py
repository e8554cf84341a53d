"""A WHERE no scan answers, under a LIMIT: evaluated over slices of a narrow
read, stopping once LIMIT + OFFSET rows matched.

Each statement must answer as the general road does (the "late" family
switched off) over every storage state and over tables with rows deleted
from the file; matches lie in several slices (the first is 1,000 rows). A
WHERE that could fail at a row past the last match is left to the general
road, which reads every row and reports the failure.
"""
import pytest

from route_checks import STORAGE_STATES, assert_route_answers, assert_route_declines, fill, open_db
from test_route_deleted_rows import FILE_STATES, route_taken, table_in_state

ROUTE = "late_materialized_where_read"
SCHEMA = {"x": "int64", "s": "string", "f": "float64", "n": "float64"}
ROWS = 5000


def row(i):
    return {"x": i, "s": f"v{i % 23}", "f": (i * 7 % 101) * 0.5, "n": None if i % 6 == 0 else i * 0.25}


@pytest.fixture(params=STORAGE_STATES + FILE_STATES)
def table(request, tmp_path):
    state = request.param
    rows = [row(i) for i in range(ROWS)]
    db = table_in_state(tmp_path, state, SCHEMA, rows, lambda n: row(ROWS + 3 * n), 1500)
    yield db, state
    db.close()


ANSWERED = [
    "SELECT * FROM t WHERE x % 7 = 3 LIMIT 10",
    "SELECT s, x FROM t WHERE UPPER(s) = 'V5' LIMIT 3 OFFSET 2",
    "SELECT * FROM t WHERE s LIKE 'v1%' OR x % 100 = 0 LIMIT 1500",
    "SELECT x FROM t WHERE n IS NULL AND x % 3 = 0 LIMIT 5 OFFSET 700",
    "SELECT x, n FROM t WHERE COALESCE(n, 0) / 2 > 600 LIMIT 7",
    "SELECT _id, f FROM t WHERE CASE WHEN x % 2 = 0 THEN f ELSE 0 END > 40 LIMIT 20",
    "SELECT * FROM t WHERE NOT (LOWER(s) = 'v4') AND n > 1200 LIMIT 4",
    "SELECT * FROM t WHERE LOWER(s) = 'nothing' LIMIT 5",
    "SELECT x FROM t WHERE x % 7 = 3 LIMIT 0",
    "SELECT x FROM t WHERE x % 1000 = 999 LIMIT 100",
]

DECLINED = [
    "SELECT * FROM t WHERE x + 1 > 4990 LIMIT 3",  # integer arithmetic may overflow
    "SELECT * FROM t WHERE 10 / (x - 4000) > 0 LIMIT 1",  # fails at x = 4000, past the first match
    "SELECT * FROM t WHERE x % 7 = 3 ORDER BY f LIMIT 3",
    "SELECT * FROM t WHERE x % 7 = 3",
    "SELECT * FROM t WHERE x IN (SELECT x FROM t WHERE x % 500 = 1) LIMIT 3",
    "SELECT COUNT(*) FROM t WHERE x % 7 = 3 LIMIT 3",
    "SELECT DISTINCT s FROM t WHERE x % 7 = 3 LIMIT 3",
]


def test_the_route_answers_as_the_general_road(table):
    db, state = table
    assert_route_answers(db, state, ANSWERED, "late", ROUTE, route_taken)


def test_shapes_beside_the_route_decline(table):
    db, state = table
    assert_route_declines(db, state, DECLINED, "late", ROUTE, route_taken)


# A WHERE over one text column once the table keeps that column's group
# codes: judged per distinct text, the rows found in the codes, and only
# they read (float columns of few values and with NULLs among them).
OVER_KEPT_CODES = [
    "SELECT * FROM t WHERE UPPER(s) = 'V5' LIMIT 30 OFFSET 4",
    "SELECT x, n, f FROM t WHERE s LIKE 'v1%' AND LENGTH(s) = 3 LIMIT 200",
    "SELECT _id, s FROM t WHERE LOWER(s) IN ('v2', 'v22') LIMIT 2000",
    "SELECT f, x FROM t WHERE NOT (UPPER(s) <> 'V9') LIMIT 100 OFFSET 150",
    "SELECT * FROM t WHERE LOWER(s) = 'nothing' LIMIT 5",
]


def test_text_wheres_over_kept_group_codes(table):
    db, state = table
    db.execute("SELECT s, COUNT(*) FROM t GROUP BY s")
    assert_route_answers(db, state, OVER_KEPT_CODES, "late", ROUTE, route_taken)


def test_a_row_failing_past_the_matches_fails_the_statement(tmp_path):
    db = open_db(tmp_path, "file")
    fill(db, "t", SCHEMA, [row(i) for i in range(ROWS)], "file")
    with pytest.raises(RuntimeError, match="divide by zero"):
        db.execute("SELECT * FROM t WHERE 10 / (x - 4000) > 0 LIMIT 1")
    db.close()


# A row group large enough for the dictionary layouts of numbers and texts
# (floats of few values in one- and two-byte codes, texts as codes), its
# first rows read whole and, with rows deleted from the file among them,
# the deleted ones passed over.
BIG_GROUP = 40000
BIG_SCHEMA = {"x": "int64", "s": "string", "few": "float64", "many": "float64", "t": "string", "ok": "bool"}


@pytest.mark.parametrize("deleted", [[], [0, 1, 2, 3, 4], list(range(3, BIG_GROUP, 10)), list(range(0, 30000))])
def test_first_rows_of_dictionary_columns_with_deleted_rows(tmp_path, deleted):
    db = open_db(tmp_path, "file")
    db.create_table("t", BIG_SCHEMA)
    db.use_table("t")
    n = BIG_GROUP
    ids = db.store_columnar({
        "x": list(range(n)),
        "s": [None if i % 9 == 0 else f"v{i % 37}" for i in range(n)],
        "few": [None if i % 11 == 0 else (i % 13) * 0.5 for i in range(n)],
        "many": [(i * 7919 % 1000) * 0.01 for i in range(n)],
        "t": [f"text {i}" for i in range(n)],
        "ok": [i % 3 == 0 for i in range(n)],
    })
    db.flush()
    if deleted:
        from test_route_deleted_rows import delete_from_file
        delete_from_file(db, [ids[i] for i in deleted])
    statements = [
        "SELECT * FROM t WHERE x % 7 = 3 LIMIT 10",
        "SELECT * FROM t WHERE x % 3 = 1 LIMIT 2000",
        "SELECT s, few, many FROM t WHERE x % 5 = 0 LIMIT 6000",
    ]
    assert_route_answers(db, "file", statements, "late", ROUTE, route_taken)
    db.close()


# Six row groups of 2,000 rows whose text column is kept as a dictionary:
# the narrow read walks the row groups in order, judging each group's
# dictionary once per entry (NULL included) and its rows by code. Texts met
# in one row group only tell whether a match is looked for in the right one.
OVER_ROW_GROUPS = [
    "SELECT * FROM t WHERE UPPER(s) = 'FIRST' LIMIT 3",
    "SELECT x, s FROM t WHERE UPPER(s) = 'MID' LIMIT 4 OFFSET 1",
    "SELECT * FROM t WHERE LOWER(s) = 'last' LIMIT 100000",
    "SELECT t, x FROM t WHERE UPPER(s) IN ('LAST', 'FIRST') LIMIT 9",
    "SELECT _id, x FROM t WHERE COALESCE(s, 'none') = 'none' LIMIT 300",
    "SELECT f, s FROM t WHERE LENGTH(s) = 3 AND s <> 'mid' LIMIT 2500",
    "SELECT x FROM t WHERE NOT (UPPER(s) <> 'W7') LIMIT 1000 OFFSET 20",
    "SELECT * FROM t WHERE UPPER(s) = 'NOWHERE' LIMIT 5",
    "SELECT x, s FROM t WHERE UPPER(s) = 'LAST' OR x = 4321 LIMIT 10",
]
GROUPED_ROWS = 2000
GROUPED_SCHEMA = {"x": "int64", "s": "string", "f": "float64", "t": "string"}


def grouped_row(i):
    g = i // GROUPED_ROWS
    if i % 17 == 0:
        s = None
    elif g == 0 and i % 500 == 1:
        s = "first"
    elif g == 3 and i % 400 == 7:
        s = "mid"
    elif g == 5 and i % 300 == 11:
        s = "last"
    else:
        s = f"w{i % 29}"
    return {"x": i, "s": s, "f": (i % 53) * 0.25, "t": f"text {i}"}


@pytest.mark.parametrize("state", STORAGE_STATES + FILE_STATES)
def test_text_wheres_over_dictionary_row_groups(tmp_path, state):
    rows = [grouped_row(i) for i in range(6 * GROUPED_ROWS)]
    db = table_in_state(tmp_path, state, GROUPED_SCHEMA, rows, lambda n: grouped_row(7 * n + 5), GROUPED_ROWS)
    try:
        assert_route_answers(db, state, OVER_ROW_GROUPS, "late", ROUTE, route_taken)
    finally:
        db.close()


@pytest.mark.parametrize("codes_first", [False, True])
def test_rows_found_in_kept_codes_pass_over_deleted_rows(tmp_path, codes_first):
    """Rows found through kept group codes, where rows deleted from the file
    keep their positions and codes: the deleted matches (the first ones of
    the value, and one in every row group) are never answered."""
    db = open_db(tmp_path, "file")
    db.create_table("t", SCHEMA)
    db.use_table("t")
    for start in range(0, ROWS, 1500):
        db.store_batch([row(i) for i in range(start, min(ROWS, start + 1500))])
        db.flush()
    if codes_first:
        db.execute("SELECT s, COUNT(*) FROM t GROUP BY s")
    db.execute("DELETE FROM t WHERE (x % 23 = 5 AND x < 700) OR x % 1500 = 5 + 23 * 3")
    db.execute("SELECT s, COUNT(*) FROM t GROUP BY s")
    statements = ["SELECT x, s FROM t WHERE UPPER(s) = 'V5' LIMIT 10",
                  "SELECT * FROM t WHERE LOWER(s) IN ('v5', 'v7') LIMIT 60 OFFSET 3"]
    assert_route_answers(db, "file", statements, "late", ROUTE, route_taken)
    got = db.execute(statements[0])["columns_dict"]["x"]
    assert got[0] >= 700 and all(x % 23 == 5 for x in got)
    db.close()
