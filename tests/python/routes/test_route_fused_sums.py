"""The fused filtered aggregate ("fast_fused_filtered_aggregate", family
"fused"): COUNT(*) and SUM, AVG and COUNT of a float column or of the
product of two, under a WHERE whose leaves (text ranges among them) are
tested on the stored codes, in one pass over the mapped row groups.
Checked against the general road (every route off) and the other routes
(the fused family off) over every place a table's rows can be in; shown to
answer while every row lies in the file and to decline otherwise. The values
are chosen so that float sums added out of row order come out otherwise."""
import pytest

from route_checks import (SETTLED_STATES, answer, fill, open_db, routed_and_general, routes_taken, store_groups,
                          with_switch)

ROUTE = "fast_fused_filtered_aggregate"
SCHEMA = {"day": "string", "price": "float64", "disc": "float64", "qty": "float64", "n": "int64", "tag": "string"}
# Magnitudes far apart: a sum's last bits tell the order of its additions.
PRICES = [1e16, 1.0, -1e16, 3.25, 0.1, -0.0, 7e15, 2.5]


def row(k):
    return {
        "day": None if k % 23 == 7 else f"199{k % 8}-{1 + k % 12:02d}-{1 + k % 28:02d}",
        "price": None if k % 19 == 4 else (float("nan") if k % 97 == 50 else PRICES[k % 8] * (1 + k % 5)),
        "disc": None if k % 29 == 11 else (k % 11) / 100,
        "qty": float(k % 50),
        "n": k % 7,
        "tag": ["a", "b", "", "ab"][k % 4],
    }


def replacement(n):
    return {"day": "1994-06-01", "price": 1e15 + n, "disc": 0.06, "qty": 3.0, "n": 1, "tag": "b"}


# What the route covers: text ranges of every inclusiveness and a text
# equality, float ranges and equalities, AND, OR and NOT, NULL tests; COUNT(*),
# SUM, AVG and COUNT of a column or a product; HAVING and expressions over
# the aggregates.
COVERED = [
    "SELECT SUM(price * disc) AS revenue FROM t WHERE day >= '1994-01-01' AND day < '1995-01-01' "
    "AND disc BETWEEN 0.06 - 0.01 AND 0.06 + 0.01 AND qty < 24",
    "SELECT SUM(price), COUNT(*), AVG(price * disc), COUNT(price * disc) FROM t WHERE day > '1993-05' AND day <= "
    "'1996-02-14'",
    "SELECT SUM(disc * price), SUM(price * price) FROM t WHERE qty >= 10 OR day IS NULL",
    "SELECT COUNT(*), SUM(price) FROM t WHERE NOT (day < '1995') AND tag = 'ab'",
    "SELECT SUM(price) / COUNT(*) AS mean, SUM(qty * qty) FROM t WHERE day >= '1991-03-01' AND day <= '1992-12-31' "
    "AND disc <> 0.03",
    "SELECT SUM(price * disc) FROM t WHERE day > '2000-01-01'",
    "SELECT AVG(disc * qty), COUNT(disc) FROM t WHERE day < '1990' OR qty = 7 OR price IS NULL",
    "SELECT SUM(price * disc) AS s FROM t WHERE tag >= 'a' AND tag < 'b' HAVING COUNT(*) > 1",
    "SELECT SUM(price * disc) FROM t WHERE price > 1e15 AND n = 3",
    # Bounds of one column joined into one range: equal bounds keep the
    # exclusive one; a negated bound stays apart.
    "SELECT SUM(price * disc), COUNT(*) FROM t WHERE day >= '1994-01-01' AND qty < 40 AND day > '1994-01-01' "
    "AND day <= '1995-06-01' AND day < '1995-06-01'",
    "SELECT COUNT(*), SUM(price * disc) FROM t WHERE day < '1996' AND NOT (day < '1993-02-03') AND day >= '1993'",
    # Bounds whose first eight bytes equal the texts' (and texts shorter than that).
    "SELECT COUNT(*), SUM(disc * qty) FROM t WHERE (day >= '1994-01-1' AND day <= '1994-01-2') OR (tag > 'a' AND tag <= 'ab')",
    "SELECT COUNT(*), SUM(qty * qty) FROM t WHERE tag < 'a' OR tag >= 'b'",
]

# Shapes the route leaves to others: an integer factor, MIN, a sum of a sum,
# a GROUP BY, a product of three.
DECLINED = [
    "SELECT SUM(price * n) FROM t WHERE day >= '1994-01-01'",
    "SELECT MIN(price), SUM(price) FROM t WHERE day >= '1994-01-01'",
    "SELECT SUM(price + disc) FROM t WHERE qty < 24",
    "SELECT tag, SUM(price * disc) FROM t WHERE qty < 24 GROUP BY tag",
    "SELECT SUM(price * disc * qty) FROM t WHERE qty < 24",
    # A range of texts (BETWEEN, a prefix) is left to the prefix routes.
    "SELECT SUM(price * disc) FROM t WHERE day BETWEEN '1994-01-01' AND '1994-12-31'",
    "SELECT SUM(price * disc) FROM t WHERE day LIKE '1994%'",
]


def same_as_general(db, sql):
    routed, general = routed_and_general(db, sql, "all")
    assert routed == general, sql
    assert with_switch(db, "fused", "off", lambda: answer(db, sql)) == general, sql
    assert not isinstance(routed, tuple), (sql, routed)
    return routed


# 300 rows keep their texts plain; 3,000 as dictionaries.
@pytest.fixture(params=[300, 3000])
def table(request, tmp_path, storage_state):
    db = open_db(tmp_path, storage_state)
    fill(db, "t", SCHEMA, [row(k) for k in range(request.param)], storage_state, replacement)
    yield db, storage_state
    db.close()


@pytest.mark.parametrize("sql", COVERED + DECLINED)
def test_answers_as_the_general_road(table, sql):
    db, state = table
    same_as_general(db, sql)
    taken = routes_taken(db, sql)
    if state in SETTLED_STATES:
        assert (taken == [ROUTE]) == (sql in COVERED), (state, sql, taken)
    elif state in ("log_rows", "pending_rows", "memory_db"):
        # Rows in memory or in the row log: never read from the file alone.
        assert ROUTE not in taken, (state, sql, taken)


def columns(start, end):
    rows = [row(k) for k in range(start, end)]
    return {c: [r[c] for r in rows] for c in SCHEMA}


@pytest.mark.parametrize("state", ["file", "log_rows", "pending_rows"])
def test_many_row_groups_add_in_row_order(tmp_path, state):
    """Forty row groups, more than one window of groups folded side by
    side: the sums are the general road's bit for bit."""
    db = open_db(tmp_path, state)
    store_groups(db, SCHEMA, columns, 40, 500, state, log_groups=3, pending_rows=50)
    for sql in COVERED[:3]:
        got = same_as_general(db, sql)
        if state != "log_rows":  # a long log may be folded into the file as it is written
            assert (routes_taken(db, sql) == [ROUTE]) == (state == "file"), (state, sql)
        assert all(v != [None] for v in got.values()), sql
    db.close()


def test_the_switch_turns_the_route_off(tmp_path):
    db = open_db(tmp_path, "file")
    fill(db, "t", SCHEMA, [row(k) for k in range(3000)], "file")
    assert routes_taken(db, COVERED[0]) == [ROUTE]
    assert with_switch(db, "fused", "off", lambda: routes_taken(db, COVERED[0])) != [ROUTE]
    db.close()
