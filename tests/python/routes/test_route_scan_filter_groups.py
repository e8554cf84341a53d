"""Aggregating statements whose WHERE the table's scans answer exactly and
whose scan names few rows: only those rows, with only the columns the
aggregation reads, go to the general aggregation.

Each statement must answer as the general road does (the "scan" family
switched off) over every storage state and over tables with rows deleted
from the file; where every row lies in the file EXPLAIN ANALYZE shows the
route, and the shapes beside it decline.
"""
import pytest

from route_checks import STORAGE_STATES, assert_route_answers, assert_route_declines
from test_route_deleted_rows import FILE_STATES, route_taken, table_in_state

ROUTE = "scan_filter_groups"
SCHEMA = {"k": "string", "u": "string", "x": "int64", "f": "float64"}
ROWS = 3000


def row(i):
    return {"k": None if i % 29 == 0 else f"k{i % 31}", "u": f"user-{(i * 7) % 2500}", "x": (i * 13) % 1000,
            "f": None if i % 9 == 0 else i * 0.25}


@pytest.fixture(params=STORAGE_STATES + FILE_STATES)
def table(request, tmp_path):
    state = request.param
    rows = [row(i) for i in range(ROWS)]
    db = table_in_state(tmp_path, state, SCHEMA, rows, lambda n: row(ROWS + 3 * n), 600)
    yield db, state
    db.close()


ANSWERED = [
    "SELECT f, COUNT(*) AS c FROM t WHERE k = 'k7' GROUP BY f ORDER BY c DESC, f LIMIT 3 OFFSET 1",
    "SELECT u, SUM(f), AVG(x), MIN(k) FROM t WHERE x BETWEEN 10 AND 14 GROUP BY u",
    "SELECT f, COUNT(k) FROM t WHERE u IN ('user-7', 'user-14', 'user-2499') GROUP BY f HAVING COUNT(*) > 0",
    "SELECT MAX(u), SUM(f) FROM t WHERE x = 999 AND k = 'k5'",
    "SELECT k, MAX(u) FROM t WHERE x = 999 GROUP BY k",
    "SELECT DISTINCT u FROM t WHERE x = 3",
    "SELECT f, MIN(u) FROM t WHERE k = 'none' GROUP BY f",
]

DECLINED = [
    "SELECT u, COUNT(*) FROM t WHERE UPPER(k) = 'K7' GROUP BY u",  # no scan answers it exactly
    "SELECT k, ROW_NUMBER() OVER (ORDER BY x) FROM t WHERE x = 3",
]


def test_the_route_answers_as_the_general_road(table):
    db, state = table
    assert_route_answers(db, state, ANSWERED, "scan", ROUTE, route_taken)


def test_shapes_beside_the_route_decline(table):
    db, state = table
    assert_route_declines(db, state, DECLINED, "scan", ROUTE, route_taken)
