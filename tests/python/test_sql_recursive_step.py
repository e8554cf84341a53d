"""The step of WITH RECURSIVE prepared once for every iteration (family
"recursivestep"): each statement's rows and errors are those of the same
statement with the family switched off, where every iteration runs the step
as a whole statement, over tables in memory, flushed and half pending."""

import pytest

from sql_rows import general_road, join_engines_fixture, route_taken, zarn_rows

SWITCH = "zarn_recursivestep_routes"

EDGES = [(1, 2), (2, 3), (3, 1), (3, 4), (5, 6), (4, 4), (6, 7), (7, 8)]

engines = join_engines_fixture("recursive_step", {
    "e": ({"src": "int64", "dst": "int64"}, lambda: {"src": [a for a, _ in EDGES], "dst": [b for _, b in EDGES]}),
    "w": ({"k": "int64", "label": "string"}, lambda: {"k": list(range(10)), "label": [f"n{i % 3}" for i in range(10)]}),
}, ["UPDATE e SET dst = 9 WHERE src = 7", "DELETE FROM w WHERE k = 8"])


@pytest.fixture(scope="module")
def db(engines):
    zarn, _ = engines
    zarn.execute("CREATE VIEW far AS SELECT src, dst FROM e WHERE dst > src")
    return zarn


# (statement, whether sqlite3 takes it as written)
STATEMENTS = [
    ("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 300) SELECT COUNT(*), SUM(n) FROM c",
     True),
    # Two columns, a running total, the names of the anchor kept.
    ("WITH RECURSIVE c(n, t) AS (SELECT 1, 1 UNION ALL SELECT n + 1, t + n + 1 FROM c WHERE n < 40) "
     "SELECT n, t FROM c", True),
    # A stored table read by every step through the new rows.
    ("WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT dst FROM e WHERE src IN (SELECT n FROM r)) SELECT n FROM r",
     False),
    ("WITH RECURSIVE r(n) AS (SELECT 5 UNION ALL SELECT dst FROM e, r WHERE src = n) SELECT n FROM r", True),
    ("WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT e.dst FROM r JOIN e ON e.src = r.n) SELECT n FROM r", True),
    # The stored table held for the recursion: through an alias, by _id, by
    # a star (_id among its columns); named twice it is read by every step instead.
    ("WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT x.dst FROM e x WHERE x.src IN (SELECT n FROM r)) "
     "SELECT n FROM r", False),
    ("WITH RECURSIVE r(n, i) AS (SELECT 1, 0 UNION SELECT dst, _id FROM e WHERE src IN (SELECT n FROM r)) "
     "SELECT n, i FROM r", False),
    ("WITH RECURSIVE r(a, b, c) AS (SELECT 1, 2, 3 UNION SELECT * FROM e WHERE src IN (SELECT b FROM r)) "
     "SELECT a, b, c FROM r", False),
    ("WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT dst FROM e WHERE src IN (SELECT n FROM r) "
     "AND dst IN (SELECT src FROM e)) SELECT n FROM r", False),
    # A view inside the step, and a view as the step's source.
    ("WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT dst FROM far WHERE src IN (SELECT n FROM r)) SELECT n FROM r",
     False),
    ("WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT n + 1 FROM r WHERE n IN (SELECT src FROM far)) SELECT n FROM r",
     False),
    # The step's own subqueries over stored tables; an alias of the CTE.
    ("WITH RECURSIVE r(n) AS (SELECT 0 UNION ALL SELECT x.n + 1 FROM r x WHERE x.n < (SELECT MAX(k) FROM w)) "
     "SELECT n FROM r", True),
    ("WITH RECURSIVE r(n, l) AS (SELECT 0, 'n0' UNION SELECT (n + 1) % 10, "
     "(SELECT label FROM w WHERE k = (n + 1) % 10) FROM r) SELECT n, l FROM r", True),
    # Grouping, ordering and a limit inside the step.
    ("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT MAX(n) + 1 FROM r GROUP BY n % 1 HAVING MAX(n) < 20) "
     "SELECT n FROM r", False),
    ("WITH RECURSIVE r(n) AS (SELECT k FROM w WHERE k < 3 UNION ALL "
     "SELECT n + 10 FROM r WHERE n < 60 ORDER BY n DESC LIMIT 2) SELECT n FROM r", False),
    # An empty anchor never runs the step, however wrong the step is.
    ("WITH RECURSIVE r(n) AS (SELECT k FROM w WHERE k < 0 UNION ALL SELECT nope FROM r) SELECT n FROM r", False),
]


@pytest.mark.parametrize("sql,lite_takes_it", STATEMENTS)
def test_rows_are_those_of_the_step_run_as_a_statement(engines, db, sql, lite_takes_it):
    _, lite = engines
    got = zarn_rows(db, sql)
    assert repr(got) == repr(general_road(db, sql, SWITCH)), sql
    if lite_takes_it:
        assert sorted(got) == sorted(tuple(r) for r in lite.execute(sql).fetchall()), sql


ERRORS = [
    ("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT nope + 1 FROM r WHERE n < 3) SELECT n FROM r", "nope"),
    ("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1, 2 FROM r WHERE n < 3) SELECT n FROM r",
     "the step returns 2 columns, the anchor 1"),
    ("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT COUNT(*) FROM r",
     "did not finish within 1000 iterations"),
    ("WITH RECURSIVE r(a, b) AS (SELECT 1, 2 UNION SELECT * FROM e WHERE src IN (SELECT b FROM r)) "
     "SELECT a, b FROM r", "the step returns 3 columns, the anchor 2"),
    ("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT dst FROM nowhere WHERE src IN (SELECT n FROM r)) "
     "SELECT n FROM r", "does not exist"),
    ("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT dst FROM e WHERE src = 'x' AND dst IN (SELECT n FROM r)) "
     "SELECT n FROM r", None),
]


@pytest.mark.parametrize("sql,message", ERRORS)
def test_errors_are_those_of_the_step_run_as_a_statement(db, sql, message):
    def outcome():
        try:
            return ("rows", zarn_rows(db, sql))
        except Exception as e:  # noqa: BLE001 - the message is what is compared
            return ("error", type(e).__name__, str(e))

    got = outcome()
    db.execute(f"SET VARIABLE {SWITCH} = 'off'")
    try:
        assert got == outcome(), sql
    finally:
        db.execute(f"SET VARIABLE {SWITCH} = 'on'")
    if message is not None:
        assert got[0] == "error" and message in got[2], got


@pytest.mark.parametrize("sql,detail", [
    (STATEMENTS[0][0], "step prepared once"),
    (STATEMENTS[2][0], "(e held)"),
])
def test_switch_sends_each_step_back_to_the_statement_road(db, sql, detail):
    assert detail in route_taken(db, sql)
    db.execute(f"SET VARIABLE {SWITCH} = 'off'")
    try:
        assert "step prepared once" not in route_taken(db, sql)
    finally:
        db.execute(f"SET VARIABLE {SWITCH} = 'on'")
