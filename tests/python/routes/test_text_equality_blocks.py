"""Text equality over a column large enough that a table never saved reads it
by blocks of 8192 rows, only where a block's Bloom filter may hold the value:
every statement answers as the general road does over every place the rows
can be in."""
import pytest

from route_checks import STORAGE_STATES, assert_same_as_general, fill, open_db

ROWS = 17000  # three blocks
LONG = "long-" + "x" * 300


def row(i):
    s = None if i % 101 == 3 else "" if i == 9000 else LONG if i in (5, 16999) else "needle" if i == 12345 else f"t{i % 4000}"
    return {"k": i, "s": s}


def replacement(m):
    return {"k": 100000 + m, "s": "needle"}


@pytest.fixture(scope="module", params=STORAGE_STATES)
def table(request, tmp_path_factory):
    db = open_db(tmp_path_factory.mktemp(f"blocks_{request.param}"), request.param)
    fill(db, "t", {"k": "int64", "s": "string"}, [row(i) for i in range(ROWS)], request.param, replacement)
    yield db
    db.close()


@pytest.mark.parametrize("value", ["needle", "absent", "", LONG, "t17"])
@pytest.mark.parametrize("window", ["", " LIMIT 1", " LIMIT 3 OFFSET 1"])
@pytest.mark.parametrize("family", ["python", "preparse", "all"])
def test_text_equality_answers_as_the_general_road(table, value, window, family):
    got = assert_same_as_general(table, f"SELECT * FROM t WHERE s = '{value}'{window}", family)
    assert not isinstance(got, tuple), got
    assert_same_as_general(table, f"SELECT k FROM t WHERE s = '{value}' ORDER BY k{window}", family)

