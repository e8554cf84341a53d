"""The filtered retrieval methods answer exactly what the equivalent SELECT
answers (run with every fast route off), wherever the table's rows are, or
None; in a table held whole in its file they always answer."""
import pytest

from route_checks import answer, fill, normalise, open_db, with_switch

BIG = 2 ** 60
SCHEMA = {"k": "int64", "f": "float64", "s": "string", "n": "int32"}


def row(i):
    return {"k": BIG + i if i % 10 == 9 else i - 20, "f": float("nan") if i % 17 == 5 else i / 4 - 3, "s": None if i % 13 == 0 else f"v{i % 4}",
            "n": i % 5}


def changed(n):
    return {"k": 100 + n, "f": -n / 2, "s": "v1" if n % 2 else "it's", "n": 7}


def quoted(text):
    return "'" + text.replace("'", "''") + "'"


def sql_number(v):
    return repr(v) if isinstance(v, float) else str(v)


# (method, arguments, equivalent SELECT, None expected for an empty answer)
STRING_REQUESTS = [
    ("retrieve_first_by_string_eq_limit1", ("s", "v2"), "SELECT * FROM t WHERE s = 'v2' LIMIT 1", True),
    ("retrieve_first_by_string_eq_limit1", ("s", "it's"), "SELECT * FROM t WHERE s = 'it''s' LIMIT 1", True),
    ("retrieve_first_by_string_eq_limit1", ("s", "absent"), "SELECT * FROM t WHERE s = 'absent' LIMIT 1", True),
    ("retrieve_projected_first_by_string_eq_limit1", ("s", "v3", ["f", "_id", "k"]),
     "SELECT f, _id, k FROM t WHERE s = 'v3' LIMIT 1", True),
    ("retrieve_projected_by_string_eq_limit", ("s", "v1", ["k", "s"], 4, 2),
     "SELECT k, s FROM t WHERE s = 'v1' LIMIT 4 OFFSET 2", False),
    ("retrieve_projected_by_string_eq_limit", ("s", "v1", ["n", "_id"], 1000, 0),
     "SELECT n, _id FROM t WHERE s = 'v1' LIMIT 1000", False),
    ("retrieve_projected_by_string_eq_limit", ("s", "v0", ["k"], 0, 0), "SELECT k FROM t WHERE s = 'v0' LIMIT 0", False),
    ("retrieve_projected_by_string_eq_limit", ("s", "v0", ["f"], 5, 10 ** 6),
     "SELECT f FROM t WHERE s = 'v0' LIMIT 5 OFFSET 1000000", False),
]

RANGE_REQUESTS = [
    ("k", "<", 10, 1000, 0), ("k", "<=", -5, 3, 1), ("k", ">", 40, 1000, 0), ("k", ">=", 12.5, 1000, 2),
    ("k", "=", 7, 1000, 0), ("k", "=", 7.5, 1000, 0), ("k", "<", 12.0, 1000, 0),
    # Bounds beyond 2^53 compare as integers: neighbours of a bound are told apart.
    ("k", "<", BIG + 29, 1000, 0), ("k", ">=", BIG + 29, 1000, 0), ("k", "=", BIG + 39, 1000, 0),
    ("k", ">", BIG + 38, 2, 0),
    ("f", ">", 2.5, 1000, 0), ("f", "<=", -1.25, 1000, 0), ("f", ">=", 0, 4, 3), ("f", "=", 1.5, 1000, 0),
    ("n", "<", 2, 1000, 0), ("n", ">=", 3, 0, 0),
]

AGG_SELECTS = ["SELECT COUNT(*), COUNT(s) AS c, SUM(n), AVG(f), MIN(k), MAX(f) AS top FROM t",
               "SELECT SUM(k), MAX(k) FROM t"]  # the SUM overflows unless the filter keeps small keys
AGG_REQUESTS = [("k", ">=", 10), ("k", "<", 0), ("f", ">", 100.0), ("n", "=", 3), ("k", ">", BIG + 30),
                ("f", "<=", 2)]


@pytest.fixture
def db(tmp_path, storage_state):
    db = open_db(tmp_path, storage_state)
    fill(db, "t", SCHEMA, [row(i) for i in range(80)], storage_state, replacement=changed)
    return db


def general(db, sql):
    return with_switch(db, "all", "off", lambda: answer(db, sql))


def check(db, storage_state, got, sql, none_when_empty=False):
    expected = general(db, sql)
    if isinstance(expected, tuple):  # the SELECT fails: the method leaves it to the caller
        assert got is None, (sql, expected)
        return
    empty = not any(expected.values())
    if got is None:
        assert storage_state != "file" or (none_when_empty and empty), sql
        return
    assert got["rows_affected"] == 0
    got = {name: normalise(values) for name, values in got["columns_dict"].items()}
    assert got == expected, sql
    assert list(got) == list(expected), sql


@pytest.mark.parametrize("method,args,sql,none_when_empty", STRING_REQUESTS)
def test_string_equality_methods(db, storage_state, method, args, sql, none_when_empty):
    got = getattr(db, method)(*args)
    check(db, storage_state, got, sql, none_when_empty)
    if none_when_empty and not any(general(db, sql).values()):  # no row
        assert got is None


def test_numeric_range_method(db, storage_state):
    for column, op, value, limit, offset in RANGE_REQUESTS:
        got = db.retrieve_by_numeric_range_limit(column, op, value, limit, offset)
        sql = f"SELECT * FROM t WHERE {column} {op} {sql_number(value)} LIMIT {limit}" + (
            f" OFFSET {offset}" if offset else "")
        check(db, storage_state, got, sql)


def test_filtered_aggregates(db, storage_state):
    for select in AGG_SELECTS:
        for column, op, value in AGG_REQUESTS:
            for table in ("t", "default", '"t"'):
                got = db.execute_filtered_numeric_agg(select, table, column, op, value)
                check(db, storage_state, got, f"{select} WHERE {column} {op} {sql_number(value)}")


@pytest.mark.parametrize("call", [
    lambda db: db.retrieve_first_by_string_eq_limit1("k", "1"),  # not a text column
    lambda db: db.retrieve_first_by_string_eq_limit1("nope", "1"),
    lambda db: db.retrieve_first_by_string_eq_limit1("", "v1"),
    lambda db: db.retrieve_projected_first_by_string_eq_limit1("s", "v1", []),
    lambda db: db.retrieve_projected_first_by_string_eq_limit1("s", "v1", ["k", "missing"]),
    lambda db: db.retrieve_projected_by_string_eq_limit("s", "v1", ["k", "k"], 5, 0),
    lambda db: db.retrieve_by_numeric_range_limit("k", "!=", 3, 5, 0),
    lambda db: db.retrieve_by_numeric_range_limit("k", "<>", 3, 5, 0),
    lambda db: db.retrieve_by_numeric_range_limit("k", "==", 3, 5, 0),
    lambda db: db.retrieve_by_numeric_range_limit("s", "<", 3, 5, 0),
    lambda db: db.retrieve_by_numeric_range_limit("k", "<", float("nan"), 5, 0),
    lambda db: db.retrieve_by_numeric_range_limit("k", "<", 2 ** 70, 5, 0),
    lambda db: db.execute_filtered_numeric_agg("SELECT k, COUNT(*) FROM t", "t", "k", "<", 3),
    lambda db: db.execute_filtered_numeric_agg("SELECT COUNT(*) FROM t WHERE n = 1", "t", "k", "<", 3),
    lambda db: db.execute_filtered_numeric_agg("SELECT SUM(s) FROM t", "t", "k", "<", 3),
    lambda db: db.execute_filtered_numeric_agg("not sql", "t", "k", "<", 3),
    lambda db: db.execute_filtered_numeric_agg("SELECT COUNT(*) FROM t", "", "k", "<", 3),
])
def test_requests_not_answered_give_none(tmp_path, call):
    db = open_db(tmp_path, "file")
    fill(db, "t", SCHEMA, [row(i) for i in range(20)], "file")
    assert call(db) is None


def test_arguments_are_checked(tmp_path):
    db = open_db(tmp_path, "file")
    fill(db, "t", SCHEMA, [row(i) for i in range(5)], "file")
    with pytest.raises((TypeError, OverflowError)):
        db.retrieve_by_numeric_range_limit("k", "<", 3, -1, 0)
    with pytest.raises(TypeError, match="columns"):
        db.retrieve_projected_by_string_eq_limit("s", "v1", "k", 1, 0)
    with pytest.raises(TypeError, match="value"):
        db.retrieve_by_numeric_range_limit("k", "<", "3", 1, 0)


def test_open_transaction_gives_none(tmp_path):
    db = open_db(tmp_path, "file")
    fill(db, "t", SCHEMA, [row(i) for i in range(20)], "file")
    db.execute("BEGIN")
    db.execute("INSERT INTO t (k, f, s, n) VALUES (5, 1.0, 'v1', 1)")
    assert db.retrieve_projected_by_string_eq_limit("s", "v1", ["k"], 100, 0) is None
    assert db.execute_filtered_numeric_agg("SELECT COUNT(*) FROM t", "t", "k", "=", 5) is None
    db.execute("COMMIT")
    got = db.retrieve_projected_by_string_eq_limit("s", "v1", ["k"], 100, 0)
    assert got["columns_dict"] == answer(db, "SELECT k FROM t WHERE s = 'v1'")


def test_tables_with_vector_and_blob_cells(tmp_path, storage_state):
    db = open_db(tmp_path, storage_state)
    fill(db, "t", {"n": "int64", "s": "string", "v": "float32_vector", "b": "blob", "d": "float64"},
         [{"n": i, "s": "a" if i % 2 else "b", "v": [float(i), 1.0], "b": bytes([i, 0, 255]), "d": i * 0.5}
          for i in range(12)], storage_state)
    for got, sql in [
        (db.retrieve_first_by_string_eq_limit1("s", "a"), "SELECT * FROM t WHERE s = 'a' LIMIT 1"),
        (db.retrieve_projected_by_string_eq_limit("s", "b", ["b", "n"], 3, 1),
         "SELECT b, n FROM t WHERE s = 'b' LIMIT 3 OFFSET 1"),
        (db.retrieve_by_numeric_range_limit("n", ">", 4, 3, 0), "SELECT * FROM t WHERE n > 4 LIMIT 3"),
        (db.retrieve_by_numeric_range_limit("d", "<=", 3, 100, 0), "SELECT * FROM t WHERE d <= 3 LIMIT 100"),
    ]:
        if got is not None:
            assert {k: normalise(v) for k, v in got["columns_dict"].items()} == general(db, sql), sql
