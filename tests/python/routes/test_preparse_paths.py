"""Texts the executor answers before parsing, and short DELETE and UPDATE
texts it rebuilds without the parser: every answer equals the general
road's (the "preparse" family switched off) in every storage state, and the
faults of the literal recipe stay mended."""
import subprocess
import sys

import pytest

from route_checks import (WIDE, answer, assert_same_as_general, fill, normalise, open_db, wide_replacement, wide_rows,
                          with_switch)

SCHEMA = {"k": "int64", "f": "float64", "s": "string", "Mixed": "string"}
BIG = 9007199254740993  # 2^53 + 1: no double holds it


def rows():
    out = []
    for n in range(60):
        out.append({
            "k": BIG if n == 7 else n % 13 - 3,
            "f": float("nan") if n % 17 == 5 else (None if n % 11 == 4 else n * 0.5),
            "s": None if n % 9 == 2 else ("ab" if n % 3 == 0 else "x%d" % (n % 4)),
            "Mixed": "M%d" % (n % 5),
        })
    return out


def replacement(n):
    return {"k": 100 + n, "f": -1.5 * n, "s": "ab" if n % 2 else "new", "Mixed": "R"}


SELECTS = [
    "SELECT COUNT(*) FROM t",
    "select count(*) from t;",
    "SELECT * FROM t",
    "SELECT s, k FROM t",
    "SELECT _id, Mixed FROM t",
    "SELECT t.k FROM t",
    'SELECT "s", k FROM t',
    'SELECT "t"."k", Mixed FROM "t" LIMIT 3',
    "SELECT `s` FROM t WHERE _id = 4",
    'SELECT * FROM t WHERE "s" = \'ab\' LIMIT 2',
    'SELECT "Mixed" FROM t WHERE k >= 5 LIMIT 3',
    "SELECT * FROM t LIMIT 7",
    "SELECT * FROM t LIMIT 5 OFFSET 52",
    "SELECT * FROM t LIMIT 5 OFFSET 1000",
    "SELECT s, _id FROM t LIMIT 4 OFFSET 3",
    "SELECT * FROM t WHERE _id = 9",
    "SELECT * FROM t WHERE _id = 8",
    "SELECT * FROM t WHERE _id = 99999",
    "SELECT k, s FROM t WHERE _id = 15",
    "SELECT * FROM t WHERE _id IN (15, 3, 15, 70, 1)",
    "SELECT _id, k FROM t WHERE _id IN (4, 5, 6, 12)",
    "SELECT s FROM t WHERE _id IN (99998, 99999)",
    "SELECT * FROM t WHERE _id = 9223372036854775808",
    "SELECT * FROM t WHERE _id = 18446744073709551615",
    "SELECT k FROM t WHERE _id IN (3, 9223372036854775808)",
    "SELECT * FROM t WHERE s = 'ab'",
    "SELECT * FROM t WHERE s = 'new'",
    "SELECT * FROM t WHERE s = 'none such'",
    "SELECT k, _id FROM t WHERE s = 'ab'",
    "SELECT * FROM t WHERE s = 'ab' LIMIT 3 OFFSET 2",
    "SELECT f FROM t WHERE s = 'x1' LIMIT 2",
    "SELECT * FROM t WHERE Mixed = 'M2' LIMIT 100 OFFSET 5",
    "SELECT * FROM t WHERE k > 3 LIMIT 10",
    "SELECT * FROM t WHERE k >= -2 LIMIT 5 OFFSET 2",
    "SELECT * FROM t WHERE k < 0 LIMIT 100",
    "SELECT * FROM t WHERE k <= 9007199254740991 LIMIT 100 OFFSET 50",
    "SELECT * FROM t WHERE k = 2 LIMIT 100",
    "SELECT * FROM t WHERE k > 2.5 LIMIT 10",
    "SELECT * FROM t WHERE k = 2.0 LIMIT 10",
    "SELECT * FROM t WHERE f > 10 LIMIT 20",
    "SELECT * FROM t WHERE f < 3.25 LIMIT 20",
    "SELECT * FROM t WHERE f = 2.5 LIMIT 20",
    "SELECT s, f FROM t WHERE f >= 12.5 LIMIT 3 OFFSET 1",
    "SELECT * FROM t WHERE k = 9007199254740993 LIMIT 5",
    "SELECT * FROM t WHERE _id > 50 LIMIT 5",
    "SELECT k FROM t WHERE _id <= 3 LIMIT 5 OFFSET 1",
    "SELECT * FROM t WHERE k > 9007199254740992 LIMIT 5",
    "SELECT * FROM t WHERE s LIKE 'a%'",
    "SELECT * FROM t WHERE s LIKE 'X_'",
    # Texts the shapes leave to the parser, or whose names the general road
    # resolves or refuses.
    "SELECT K FROM t",
    "SELECT mixed FROM t WHERE _id = 3",
    "SELECT * FROM t WHERE S = 'ab'",
    "SELECT nope FROM t",
    "SELECT * FROM missing",
    "SELECT * FROM t WHERE k != 3 LIMIT 5",
    "SELECT * FROM t WHERE k <> 3 LIMIT 5",
    "SELECT * FROM t WHERE f > 'a' LIMIT 5",
    "SELECT * FROM t WHERE k = 'ab'",
]


@pytest.fixture
def db(tmp_path, storage_state):
    db = open_db(tmp_path, storage_state)
    fill(db, "t", SCHEMA, rows(), storage_state, replacement)
    return db


def executor_answer(db, sql):
    """The executor's answer alone, without the Python method's own roads."""
    try:
        return {k: normalise(v) for k, v in db._execute_pylist(sql).items()}
    except RuntimeError as e:
        return ("error", str(e))


@pytest.mark.parametrize("sql", SELECTS)
def test_select_answers_equal_the_general_road(db, sql):
    assert_same_as_general(db, sql, "preparse")
    assert_same_as_general(db, sql, "all")
    routed = executor_answer(db, sql)
    assert routed == with_switch(db, "preparse", "off", lambda: executor_answer(db, sql)), sql


# Some reads hand vector and blob cells back otherwise than the general
# road's read: such tables take those reads only where they agree.
@pytest.mark.parametrize("sql", [
    "SELECT * FROM t WHERE s = 'a'",
    "SELECT * FROM t WHERE s = 'a' LIMIT 2 OFFSET 1",
    "SELECT n, b FROM t WHERE s = 'b' LIMIT 3",
    "SELECT * FROM t WHERE n > 3 LIMIT 4",
    "SELECT v, b, bn FROM t WHERE d >= 2 LIMIT 3",
    "SELECT * FROM t WHERE _id = 3",
    "SELECT b FROM t WHERE _id IN (2, 5)",
    "SELECT * FROM t LIMIT 3 OFFSET 4",
    "SELECT * FROM t",
])
def test_tables_with_vector_and_blob_cells(tmp_path, storage_state, sql):
    db = open_db(tmp_path, storage_state)
    fill(db, "t", WIDE, wide_rows(), storage_state, wide_replacement)
    routed = executor_answer(db, sql)
    assert routed == with_switch(db, "preparse", "off", lambda: executor_answer(db, sql)), sql


def test_count_never_misses_or_resurrects_rows(tmp_path, storage_state):
    db = open_db(tmp_path, storage_state)
    live = fill(db, "t", SCHEMA, rows(), storage_state, replacement)
    assert answer(db, "SELECT COUNT(*) FROM t") == {"COUNT(*)": [len(live)]}
    assert sorted(answer(db, "SELECT * FROM t LIMIT 1000")["_id"]) == sorted(live)


def test_views_and_case_of_table_names(tmp_path):
    db = open_db(tmp_path, "file")
    fill(db, "Sales", {"k": "int64"}, [{"k": n} for n in range(5)], "file")
    db.execute("CREATE VIEW v AS SELECT k FROM Sales WHERE k > 2")
    for sql in ["SELECT * FROM Sales", "SELECT COUNT(*) FROM Sales", "SELECT * FROM sales", "SELECT k FROM v",
                "SELECT * FROM v LIMIT 1", "SELECT COUNT(*) FROM v"]:
        assert_same_as_general(db, sql, "preparse")
    assert answer(db, "SELECT COUNT(*) FROM v") == {"COUNT(*)": [2]}


SHORT_DML = [
    "DELETE FROM t WHERE k = 2",
    "DELETE FROM t WHERE k > 5;;",
    "DELETE FROM t WHERE f <= 3.5",
    "DELETE FROM t WHERE k != 2",
    "DELETE FROM t WHERE k<>2",
    "DELETE FROM t WHERE _id = 5",
    "UPDATE t SET k = 9007199254740993 WHERE _id = 3",
    "UPDATE t SET k = -9007199254740993 WHERE k = 4",
    "UPDATE t SET f = 0.25 WHERE k >= 6",
    "UPDATE t SET k = 1 WHERE k != 2",
    "UPDATE t SET k = 1 WHERE k<>2",
    "UPDATE t SET k = 1 WHERE f > 9007199254740993",
    "UPDATE t SET s = 'x' WHERE _id = 3",
    "UPDATE t SET k = 2.5 WHERE _id = 4",
    "UPDATE t SET nope = 1 WHERE k = 1",
    "UPDATE t SET k = k + 5 WHERE k = 3",
    "UPDATE t SET f = f - -1.5 WHERE _id = 4",
    "UPDATE t SET f = k - 2 WHERE k >= 6",
    "UPDATE t SET k = k + 9223372036854775807 WHERE k = 5",
    "UPDATE t SET s = s + 1 WHERE k = 1",
    "UPDATE t SET k = nope + 1 WHERE k = 1",
    "DELETE FROM missing WHERE k = 1",
]


def final_rows(db):
    return answer(db, "SELECT * FROM t LIMIT 100000")


@pytest.mark.parametrize("sql", SHORT_DML)
def test_short_dml_equals_the_general_road(tmp_path, storage_state, sql):
    results, tables = [], []
    for switch in ("on", "off"):
        db = open_db(tmp_path / switch, storage_state)
        fill(db, "t", SCHEMA, rows(), storage_state, replacement)
        db.execute(f"SET VARIABLE zarn_preparse_routes = '{switch}'")
        results.append(answer(db, sql))
        tables.append(final_rows(db))
    assert results[0] == results[1], sql
    assert tables[0] == tables[1], sql


def test_short_dml_keeps_integers_past_two_to_the_53(tmp_path):
    """Literals past 2^53 pick the rows holding that integer, never those
    holding the nearest double."""
    db = open_db(tmp_path, "file")
    two53 = 9007199254740992  # the double nearest to BIG
    ids = fill(db, "t", {"k": "int64"}, [{"k": n} for n in range(4)] + [{"k": two53}], "file")
    db.execute(f"UPDATE t SET k = 9007199254740993 WHERE _id = {ids[1]}")
    db.execute("UPDATE t SET k = -9007199254740993 WHERE k = 2")
    assert answer(db, "SELECT k FROM t") == {"k": [0, BIG, -BIG, 3, two53]}
    db.execute("UPDATE t SET k = 5 WHERE k = 9007199254740993")
    assert answer(db, "SELECT k FROM t") == {"k": [0, 5, -BIG, 3, two53]}
    db.execute("DELETE FROM t WHERE k = 9007199254740992")
    assert answer(db, "SELECT k FROM t") == {"k": [0, 5, -BIG, 3]}
    db.execute("DELETE FROM t WHERE k < -9007199254740992")
    assert answer(db, "SELECT k FROM t") == {"k": [0, 5, 3]}
    # The same bounds on the parsed road's in-place and range routes.
    fill(db, "u", {"k": "int64"}, [{"k": BIG}, {"k": two53}, {"k": -BIG}], "file")
    db.execute("UPDATE u SET k = 1 WHERE k = 9007199254740993 AND 1 = 1")
    db.execute("DELETE FROM u WHERE k = -9007199254740993 AND 1 = 1")
    assert answer(db, "SELECT k FROM u") == {"k": [1, two53]}


@pytest.mark.parametrize("condition", ["k != 2", "k!=2", "k <> 2", "k<>2"])
def test_not_equal_is_never_read_as_equal_or_greater(tmp_path, condition):
    db = open_db(tmp_path, "file")
    fill(db, "t", {"k": "int64"}, [{"k": n} for n in range(5)], "file")
    db.execute(f"UPDATE t SET k = 7 WHERE {condition}")
    assert answer(db, "SELECT k FROM t") == {"k": [7, 7, 2, 7, 7]}
    db.execute(f"DELETE FROM t WHERE {condition}")
    assert answer(db, "SELECT k FROM t") == {"k": [2]}


KEYED_SELECTS = [
    "SELECT * FROM t WHERE k = 5",
    "SELECT f FROM t WHERE k = 5",
    "SELECT s, _id, k FROM t WHERE k = -3",
    "SELECT Mixed FROM t WHERE k = 9007199254740993",
    "SELECT * FROM t WHERE k = 77",
    "SELECT f FROM t WHERE k = -77;",
    "SELECT s FROM t WHERE k = 2",
    "SELECT s, s FROM t WHERE k = 5",
    "SELECT * FROM t WHERE kk = 5",
    "SELECT * FROM t WHERE g = 5",
    "SELECT * FROM t WHERE K = 5",
    "SELECT mixed FROM t WHERE k = 5",
    "SELECT nope FROM t WHERE k = 5",
    "SELECT t.f FROM t WHERE k = 5",
    "SELECT * FROM T WHERE k = 5",
    "SELECT * FROM missing WHERE k = 5",
    # One row under the key, read for some of its columns: a row with pending
    # cell updates, a deleted one, and columns listed twice or with "_id".
    "SELECT f, s FROM t WHERE k = 15",
    "SELECT k FROM t WHERE k = 16",
    "SELECT _id, g FROM t WHERE k = 30",
    "SELECT s, f, s FROM t WHERE k = 31",
    "SELECT k, Mixed FROM t WHERE k = 12",
]


def keyed_rows():
    """Keys 9 and up and the big one held once, the small keys several times."""
    out = []
    for n, r in enumerate(rows()):
        r = dict(r, kk=n, g=float(n % 7))
        if n >= 12:
            r["k"] = BIG if n == 20 else n
        out.append(r)
    return out


def arrow_answer(db, sql):
    """The executor's answer as Arrow gives it: the schema (types and
    nullability) and the rows."""
    import pyarrow as pa
    try:
        table = pa.ipc.open_stream(db._execute_arrow_ipc(sql)).read_all()
    except RuntimeError as e:
        return ("error", str(e))
    return str(table.schema), {name: normalise(values) for name, values in table.to_pydict().items()}


@pytest.mark.parametrize("reopened", [False, True])
def test_indexed_integer_keys_read_as_the_general_road(tmp_path, storage_state, reopened):
    schema = dict(SCHEMA, kk="int64", g="float64")
    db = open_db(tmp_path, storage_state)
    fill(db, "t", schema, keyed_rows(), storage_state, lambda n: dict(replacement(n), kk=1000 + n, g=0.5))
    db.execute("CREATE INDEX t_k ON t (k)")
    db.execute("CREATE INDEX t_g ON t (g)")
    if storage_state == "updates":
        db.execute("UPDATE t SET f = f + 1, s = 'up' WHERE k = 15")
        db.execute("DELETE FROM t WHERE k = 16")
    if reopened and storage_state != "memory_db":
        db.close()
        db = open_db(tmp_path, storage_state)
    for sql in KEYED_SELECTS:
        routed = arrow_answer(db, sql)
        assert routed == with_switch(db, "preparse", "off", lambda: arrow_answer(db, sql)), sql
        assert executor_answer(db, sql) == with_switch(db, "all", "off", lambda: executor_answer(db, sql)), sql


def test_indexed_integer_keys_see_another_process_write(tmp_path):
    db = open_db(tmp_path, "file")
    fill(db, "t", {"k": "int64", "v": "int64"}, [{"k": n, "v": n * 10} for n in range(50)], "file")
    db.execute("CREATE INDEX t_k ON t (k)")
    assert arrow_answer(db, "SELECT v FROM t WHERE k = 7")[1] == {"v": [70]}
    script = ("import sys; from zarndb._core import ZarnStorage; db = ZarnStorage(sys.argv[1]); "
              "db.execute('UPDATE t SET v = v + 1 WHERE k = 7'); db.execute('UPDATE t SET k = 700 WHERE k = 8'); "
              "db.execute('INSERT INTO t (k, v) VALUES (99, 990)'); db.close()")
    subprocess.run([sys.executable, "-c", script, str(tmp_path / "db")], check=True)
    for sql, want in [("SELECT v FROM t WHERE k = 7", [{"v": 71}]), ("SELECT v FROM t WHERE k = 8", []),
                      ("SELECT v FROM t WHERE k = 700", [{"v": 80}]), ("SELECT k, v FROM t WHERE k = 99",
                                                                      [{"k": 99, "v": 990}])]:
        routed = arrow_answer(db, sql)
        assert routed[1] == {name: [row[name] for row in want] for name in routed[1]}, sql
        assert routed == with_switch(db, "preparse", "off", lambda: arrow_answer(db, sql)), sql


def test_indexed_integer_keys_answer_the_shape_another_process_left(tmp_path):
    """The shape of a keyed answer (found or empty) is learned once per table
    while it stands: a table another process re-created with another column
    kind answers with the new kind, as the general road does."""
    db = open_db(tmp_path, "file")
    fill(db, "t", {"k": "int64", "v": "int64"}, [{"k": n, "v": n * 10} for n in range(50)], "file")
    db.execute("CREATE INDEX t_k ON t (k)")
    asked = ["SELECT v FROM t WHERE k = 999", "SELECT v FROM t WHERE k = 7"]
    before = [arrow_answer(db, sql) for sql in asked]
    assert [b[1] for b in before] == [{"v": []}, {"v": [70]}]
    assert all("v: int64" in b[0] for b in before), before
    script = ("import sys; from zarndb._core import ZarnStorage; db = ZarnStorage(sys.argv[1]); "
              "db.execute('DROP TABLE t'); db.execute('CREATE TABLE t (k BIGINT, v DOUBLE)'); "
              "db.execute('INSERT INTO t VALUES (7, 7.5), (8, 8.5)'); db.execute('CREATE INDEX t_k ON t (k)'); "
              "db.close()")
    subprocess.run([sys.executable, "-c", script, str(tmp_path / "db")], check=True)
    for sql, want in zip(asked, [{"v": []}, {"v": [7.5]}]):
        routed = arrow_answer(db, sql)
        assert routed[1] == want and "v: double" in routed[0], (sql, routed)
        assert routed == with_switch(db, "preparse", "off", lambda: arrow_answer(db, sql)), sql
