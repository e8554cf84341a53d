"""Expressions and SQL functions end to end through `execute`: the values of
the select list and the rows a WHERE clause keeps, NULL handling, and the
errors of hostile inputs; the same answers whether the rows are held in
memory or read from the table file."""

import re

import pyarrow as pa
import pytest

from zarndb._core import ZarnStorage


@pytest.fixture(params=["unwritten", "table_file"])
def db(request, tmp_path):
    d = ZarnStorage(str(tmp_path / "db"))
    d.create_table("t", {"i": "int64", "f": "float64", "s": "string"})
    for row in [
        {"i": 1, "f": 2.5, "s": "apple"},
        {"i": -7, "f": None, "s": "Banana"},
        {"i": None, "f": -0.5, "s": None},
        {"i": -9223372036854775808, "f": 1.0, "s": "a%b"},
    ]:
        d.store(row)
    if request.param == "table_file":
        d.flush()
    yield d
    d.close()


def column(db, sql):
    cols = db.execute(sql)["columns_dict"]
    assert len(cols) == 1, cols
    return next(iter(cols.values()))


@pytest.mark.parametrize("expr,want", [
    ("i + 1", [2, -6, None, -9223372036854775807]),
    ("ABS(i + 1)", [2, 6, None, 9223372036854775807]),
    ("MOD(i, -1)", [0, 0, None, 0]),
    ("UPPER(s)", ["APPLE", "BANANA", None, "A%B"]),
    ("COALESCE(s, 'none')", ["apple", "Banana", "none", "a%b"]),
    ("CASE WHEN f > 0 THEN 'pos' ELSE 'other' END", ["pos", "other", "other", "pos"]),
    # Branches that are conditions: the CASE is one, NULL branches aside.
    ("CASE WHEN i > 0 THEN f > 2 ELSE s LIKE 'a%' END", [True, False, None, True]),
    ("CASE WHEN f < 0 THEN NULL WHEN i < 0 THEN TRUE END", [None, True, None, True]),
    # A NULL branch beside text gives NULL, not the ELSE; numbers beside text
    # are rendered as text, as COALESCE renders them.
    ("CASE WHEN i < 0 THEN NULL ELSE s END", ["apple", None, None, None]),
    ("CASE i WHEN 1 THEN NULL WHEN -7 THEN 'seven' ELSE s END", [None, "seven", None, "a%b"]),
    ("CASE WHEN i > 0 THEN i WHEN f < 0 THEN f ELSE s END", ["1", "Banana", "-0.5", "a%b"]),
    ("CAST(i AS VARCHAR)", ["1", "-7", None, "-9223372036854775808"]),
    ("JSON_OBJECT(s, i)", ['{"apple":1}', '{"Banana":-7}', '{null:null}', '{"a%b":-9223372036854775808}']),
    ("LENGTH(s)", [5, 6, None, 3]),
    # Number literals are exact decimals: their arithmetic rounds once.
    ("0.06 - 0.01 + f * 0", [0.05, None, 0.05, 0.05]),
    ("(0.1 + 0.2) * 3", [0.9, 0.9, 0.9, 0.9]),
    # A number literal beside a float column, on either side; NULL stays NULL.
    ("1 - f", [-1.5, None, 1.5, 0.0]),
    ("f * -2", [-5.0, None, 1.0, -2.0]),
    ("f % 2", [0.5, None, -0.5, 1.0]),
    ("f - i", [1.5, None, None, 9.223372036854776e18]),
    # A NULL row's divisor is never divided by.
    ("10 / i", [10, -1, None, 0]),
    ("MOD(10, i)", [0, 3, None, 10]),
    # IS NULL after an expression is never NULL itself.
    ("(i + f IS NULL)", [False, True, True, False]),
    ("(UPPER(s) IS NOT NULL)", [True, True, False, True]),
])
def test_select_list_values(db, expr, want):
    assert column(db, f"SELECT {expr} AS v FROM t ORDER BY _id") == want


@pytest.mark.parametrize("where,want", [
    ("s LIKE 'a%'", [1, -9223372036854775808]),
    ("s LIKE 'a\\%b'", [-9223372036854775808]),
    ("NOT (s = 'apple')", [-7, -9223372036854775808]),
    ("i IN (1, 5)", [1]),
    ("i NOT IN (1, 5)", [-7, -9223372036854775808]),
    ("i IN (-7, -9223372036854775808)", [-7, -9223372036854775808]),
    ("i NOT IN (-7, 1)", [-9223372036854775808]),
    ("f IN (-0.5, 1.0)", [None, -9223372036854775808]),
    # An integer in a float column's list matches as `f = 1` does.
    ("f IN (-0.5, 1)", [None, -9223372036854775808]),
    ("f NOT IN (1, 2)", [1, None]),
    ("i IN (1.0, -7.5)", [1]),
    # An integer against a float no integer equals: compared as numbers.
    ("i > -7.5", [1, -7]),
    ("i <= -6.5", [-7, -9223372036854775808]),
    ("i = 0.5 OR i <> 0.5", [1, -7, -9223372036854775808]),
    ("i < 1e300 AND -1e300 < i", [1, -7, -9223372036854775808]),
    ("i < f", [1, -9223372036854775808]),
    # IN after an expression: three-valued as the equalities are.
    ("i + 1 IN (2, -6)", [1, -7]),
    ("(i < 0) NOT IN (TRUE, NULL)", []),
    ("i * 0 NOT IN ()", [1, -7, None, -9223372036854775808]),
    # A column's list with other items than literals: the same equalities.
    ("i IN (f, 1)", [1]),
    ("i NOT IN ((-7), f)", [1, -9223372036854775808]),
    ("i IS NULL OR f < 0", [None]),
    ("i * f IS NULL", [-7, None]),
    ("NOT - f IS NOT NULL", [-7]),
    ("LOWER(s) IS NOT NULL AND f IS NOT NULL", [1, -9223372036854775808]),
    ("UPPER(s) = 'BANANA'", [-7]),
    ("s REGEXP '^[ab]'", [1, -9223372036854775808]),
    ("f BETWEEN 2.5 - 1.5 AND 2.6 - 0.1", [1, -9223372036854775808]),
    ("f = 0.1 + 0.2 - 0.8", [None]),
    ("CASE WHEN i > 0 THEN f > 2 ELSE s LIKE 'a%' END", [1, -9223372036854775808]),
    ("NOT CASE WHEN f IS NULL THEN FALSE ELSE f < 2 END", [1, -7]),
])
def test_where_keeps_true_rows(db, where, want):
    assert column(db, f"SELECT i FROM t WHERE {where} ORDER BY _id") == want


# (start, length or None for none): literal bounds are read once, the pieces
# as when every row's bounds come from columns.
SUBSTR_BOUNDS = [(1, 2), (2, 3), (0, 2), (-3, 2), (9, 4), (3, 0), (2, -1), (4, None), (1, "NULL")]


@pytest.mark.parametrize("start,length", SUBSTR_BOUNDS)
def test_substring_of_literal_bounds_answers_as_of_columns(db, start, length):
    texts = ["", "h\u00e9llo w\u00f6rld", None, "ab", "\u65e5\u672c\u8a9e\u30c6\u30ad\u30b9\u30c8"]
    db.create_table("u", {"s": "string", "st": "int64", "ln": "int64"})
    db.use_table("u")
    db.store_columnar({"s": texts, "st": [start] * len(texts),
                       "ln": [None if length in (None, "NULL") else length] * len(texts)})
    if length is None:
        literal, columns = f"SUBSTRING(s, {start})", "SUBSTRING(s, st)"
    else:
        literal, columns = f"SUBSTRING(s, {start}, {length})", "SUBSTRING(s, st, ln)"
    got = column(db, f"SELECT {literal} AS p FROM u")
    assert got == column(db, f"SELECT {columns} AS p FROM u")
    assert got[2] is None and (length in (None, "NULL") or all(v is None or len(v) <= max(length, 0) for v in got))


@pytest.mark.parametrize("sql,message", [
    ("SELECT i / 0 AS v FROM t", "divide by zero"),
    ("SELECT i * 2 AS v FROM t", "overflow"),
    ("SELECT REPEAT(s, 9223372036854775807) AS v FROM t", "REPEAT result of"),
    ("SELECT LPAD(s, 900000000, 'xy') AS v FROM t", "LPAD result of"),
    ("SELECT CAST(s AS BIGINT) AS v FROM t", "Invalid cast to INT64 for value 'apple'"),
    ("SELECT NOPE(i) AS v FROM t", "Unsupported function: NOPE"),
])
def test_errors_name_their_cause(db, sql, message):
    with pytest.raises(Exception) as err:
        db.execute(sql)
    assert message in str(err.value)


def test_arithmetic_over_many_rows_matches_row_by_row(tmp_path):
    # Rows over several batches, some in the table file and some pending,
    # with NULLs on either side of each operator.
    d = ZarnStorage(str(tmp_path / "db"))
    d.create_table("t", {"i": "int64", "f": "float64", "g": "float64"})
    rows = [{"i": None if n % 7 == 0 else n - 1500, "f": None if n % 5 == 0 else n / 8,
             "g": None if n % 11 == 0 else (n % 10) / 100} for n in range(3000)]
    d.store_columnar({c: [r[c] for r in rows[:2000]] for c in "ifg"})
    d.flush()
    d.store_columnar({c: [r[c] for r in rows[2000:]] for c in "ifg"})
    cases = {
        "f * (1 - g) * (1 + g)": lambda r: None if None in (r["f"], r["g"]) else r["f"] * (1 - r["g"]) * (1 + r["g"]),
        "i * 3 - i": lambda r: None if r["i"] is None else r["i"] * 3 - r["i"],
        "f / i": lambda r: None if None in (r["f"], r["i"]) else r["f"] / r["i"],
        "2.5 - f": lambda r: None if r["f"] is None else 2.5 - r["f"],
    }
    for expr, want in cases.items():
        got = column(d, f"SELECT {expr} AS v FROM t ORDER BY _id")
        assert got == [want(r) for r in rows], expr
    d.close()


def test_pathological_like_patterns_answer(db):
    db.store({"i": 5, "f": 0.0, "s": "a" * 20000})
    pattern = "%a" * 40 + "%b"
    assert column(db, f"SELECT i FROM t WHERE s LIKE '{pattern}'") == []


@pytest.mark.parametrize("where, want", [
    ("d > '2020-01-02'", [2, 3, 4]),
    ("'2020-01-02' >= d", [0, 1]),
    ("d = '2020-01-03'", [2]),
    ("ts >= '2020-01-01 03:00:00'", [3, 4]),
    ("ts < '2020-01-01T01:30:00.5'", [0, 1]),
    ("ts <> '2020-01-01'", [1, 2, 3, 4]),
])
def test_dates_and_timestamps_compare_with_text_on_every_storage_state(tmp_path, where, want):
    import datetime
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"k": "int64", "d": "date", "ts": "timestamp"})
    db.store_batch([{"k": i, "d": datetime.date(2020, 1, 1 + i), "ts": datetime.datetime(2020, 1, 1, i)}
                    for i in range(5)])
    for _ in range(2):  # rows in memory, then in the file
        assert db.execute(f"SELECT k FROM t WHERE {where} ORDER BY k")["columns_dict"] == {"k": want}
        assert db.execute(f"SELECT k FROM t WHERE {where} AND 1 = 1 ORDER BY k")["columns_dict"] == {"k": want}
        db.flush()
    with pytest.raises(RuntimeError, match="non-date string"):
        db.execute("SELECT k FROM t WHERE d > 'soon'")
    db.close()


@pytest.mark.parametrize("low,high", [
    ("'2024-01-01'", "'2024-01-31'"),    # dates
    ("'2024-01-05 10:00:00'", "'2024-02-05'"),    # timestamps
    ("'1'", "'2'"), ("'1.5'", "2"), ("'a'", "'b'"),
])
def test_between_reads_text_bounds_as_the_comparisons_do(tmp_path, low, high):
    db = ZarnStorage(str(tmp_path / "db"))
    db.execute("CREATE TABLE t (k BIGINT, d DATE, ts TIMESTAMP, f DOUBLE, s TEXT)")
    db.execute("INSERT INTO t VALUES (1, '2024-01-05', '2024-01-05 10:00:00', 1.5, 'a'), "
               "(2, '2024-02-05', '2024-02-05 00:00:00', 2.5, 'b'), (3, NULL, NULL, NULL, NULL)")
    for col in ("k", "d", "ts", "f", "s"):
        between = f"SELECT k FROM t WHERE {col} BETWEEN {low} AND {high} ORDER BY k"
        both = f"SELECT k FROM t WHERE {col} >= {low} AND {col} <= {high} ORDER BY k"
        try:
            want = column(db, both)
        except Exception as e:
            with pytest.raises(Exception, match=re.escape(str(e))):
                db.execute(between)
            continue
        assert column(db, between) == want, between


JSON_DOCS = [
    '{"user": "u1", "city": "Oslo", "n": 1.50, "nest": {"a": 1, "b": "x\\"y"}, "arr": [1, null, "x"]}',
    '{"user": "u2", "user": "dup", "n": null, "nest": "flat"}',
    '{"city": "Rome", "nest": {"a": {"deep": true}}}',
    "not json",
    None,
    "[1, 2]",
    '{"n": 12345678901234567890, "arr": []}',
]
JSON_ITEMS = ["get_json_object(doc, '$.user')", "get_json_object(doc, 'city')", "GET_JSON_OBJECT(doc, '$.n')",
              "get_json_object(doc, '$.nest.a')", "get_json_object(doc, '$.nest.b')", "get_json_object(doc, '$.')",
              "get_json_object(doc, '$.$.arr')", "get_json_object(doc, '$.missing')", "get_json_object(other, '$.k')"]


@pytest.mark.parametrize("rows", [len(JSON_DOCS), 120_000])
def test_several_json_keys_of_one_column_answer_as_each_key_alone(tmp_path, rows):
    # Two or more keys of one column are extracted in one pass over the
    # documents (in pieces from 100,000 rows): each must equal the key
    # extracted alone.
    db = ZarnStorage(f"zarndb_memory:{tmp_path.name}/db", drop_if_exists=True)
    db.create_table("t", {"doc": "string", "other": "string"})
    docs = [JSON_DOCS[k % len(JSON_DOCS)] for k in range(rows)]
    db.store_columnar({"doc": docs, "other": ['{"k": %d}' % k for k in range(rows)]})
    names = [f"c{k}" for k in range(len(JSON_ITEMS))]
    together = db.execute("SELECT " + ", ".join(f"{e} AS {n}" for e, n in zip(JSON_ITEMS, names)) + " FROM t")
    for expr, name in zip(JSON_ITEMS, names):
        alone = db.execute(f"SELECT {expr} AS {name} FROM t")["columns_dict"][name]
        assert together["columns_dict"][name] == alone, expr
    first = {n: together["columns_dict"][n][0] for n in names}
    assert first["c0"] == "u1" and first["c2"] == "1.5" and first["c4"] == 'x"y' and first["c7"] is None
    db.close()


PIECE_ITEMS = [
    "a * 2 + 1", "b / 3", "-a", "upper(s)", "length(s) + a", "CASE WHEN a % 3 = 0 THEN 'x' ELSE s END",
    "round(b, 1)", "coalesce(s, 'none')", "CASE WHEN s LIKE 'v1%' THEN 1 ELSE 0 END",
    "CASE WHEN a BETWEEN 10 AND 20000 THEN 'in' END", "CASE WHEN b IS NULL THEN -1.0 ELSE b END",
    "CAST(a AS TEXT)", "concat(s, '-', CAST(a AS TEXT))", "substr(s, 2, 2)", "abs(a - 70000)",
    # NULL in the last rows only: pieces that see no value type their column otherwise.
    "CASE WHEN a > 149990 THEN NULL ELSE a END", "CASE WHEN a < 5 THEN 1.5 ELSE NULL END",
    "regexp_replace(s, '[0-9]', '#')", "get_json_object(j, '$.k')", "(SELECT MAX(a) FROM t) - a",
]


@pytest.mark.parametrize("state", ["memory", "file"])
def test_expressions_over_many_rows_answer_as_one_evaluation(tmp_path, state):
    # From 100,000 rows a select item may be evaluated in pieces side by side:
    # every item, and every error, as the whole-batch evaluation gives it.
    rows = 150_000
    if state == "memory":
        db = ZarnStorage(f"zarndb_memory:{tmp_path.name}/db", drop_if_exists=True)
    else:
        db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", {"a": "int64", "b": "float64", "s": "string", "j": "string"})
    db.store_columnar({"a": list(range(rows)), "b": [None if i % 7 == 0 else i * 0.25 for i in range(rows)],
                       "s": [None if i % 11 == 0 else f"v{i % 1000}" for i in range(rows)],
                       "j": ['{"k": %d}' % (i % 5) for i in range(rows)]})
    if state == "file":
        db.flush()
    items = ", ".join(f"{e} AS c{i}" for i, e in enumerate(PIECE_ITEMS))
    sql = f"SELECT {items} FROM t"
    pieces = pa.ipc.open_stream(db._execute_arrow_ipc(sql)).read_all()
    db.execute("SET VARIABLE zarn_projection_routes = 'off'")
    whole = pa.ipc.open_stream(db._execute_arrow_ipc(sql)).read_all()
    assert pieces.schema == whole.schema
    for i, e in enumerate(PIECE_ITEMS):
        assert pieces.column(f"c{i}").equals(whole.column(f"c{i}")), e
    overflow = "SELECT a * 92233720368548 AS x, a + 1 AS y FROM t"
    db.execute("SET VARIABLE zarn_projection_routes = 'on'")
    with pytest.raises(RuntimeError) as on:
        db.execute(overflow)
    db.execute("SET VARIABLE zarn_projection_routes = 'off'")
    with pytest.raises(RuntimeError) as off:
        db.execute(overflow)
    assert str(on.value) == str(off.value)
    db.close()


# IF, COALESCE, NVL and NVL2 over columns of kinds other than 64-bit
# integers, doubles and texts: the value itself, not NULL (they gave NULL).
OTHER_KINDS = {"d": "date", "ts": "timestamp", "b": "bool", "u64": "uint64", "i32": "int32", "u8": "uint8"}
OTHER_ROWS = [
    {"d": 19000, "ts": 1_700_000_000_000_000, "b": True, "u64": 2**64 - 1, "i32": -(2**31), "u8": 255},
    {"d": None, "ts": None, "b": None, "u64": None, "i32": None, "u8": None},
    {"d": -3, "ts": -5, "b": False, "u64": 0, "i32": 7, "u8": 0},
]


@pytest.mark.parametrize("state", ["unwritten", "table_file"])
@pytest.mark.parametrize("form", [
    "IF({c} IS NOT NULL, {c}, NULL)", "IF({c} IS NULL, NULL, {c})", "COALESCE({c}, NULL)", "COALESCE(NULL, {c}, {c})",
    "NVL({c}, {c})", "NVL2({c}, {c}, NULL)",
])
def test_conditionals_keep_values_of_other_kinds(tmp_path, state, form):
    d = ZarnStorage(str(tmp_path / "db"))
    d.create_table("t", OTHER_KINDS)
    d.use_table("t")
    for row in OTHER_ROWS:
        d.store(row)
    if state == "table_file":
        d.flush()
    for c in OTHER_KINDS:
        plain = d.execute(f"SELECT {c} FROM t ORDER BY _id")["columns_dict"][c]
        got = d.execute(f"SELECT {form.format(c=c)} AS v FROM t ORDER BY _id")
        assert got["columns_dict"]["v"] == plain, (c, form)
        counted = d.execute(f"SELECT COUNT({form.format(c=c)}) AS n FROM t")["columns_dict"]["n"]
        assert counted == [2], (c, form)
    d.close()
