"""Columns declared in SQL: their names pass the row API's checks, each type
keeps its declared width (a value it cannot hold is refused on every write
road, as the row API refuses it), and vector literals store as vectors in
every vector column kind. Each statement runs through `execute` and through
the Arrow road."""

import duckdb
import pytest

from sql_rows import arrow_road, storage_of_kind


def tables(db):
    return db.execute("SHOW TABLES")["columns_dict"].get("table_name", [])


# ---- column names -----------------------------------------------------------

BAD_NAMES = [
    ("CREATE TABLE t (_id INT, n INT)", "'_id' is reserved"),
    ('CREATE TABLE t ("_id" BIGINT)', "'_id' is reserved"),
    ('CREATE TABLE t ("" INT)', "the name is empty"),
    ('CREATE TABLE t ("a\x00b" INT)', "NUL byte"),
    ("CREATE TABLE t (n INT, n TEXT)", "Column 'n' already exists"),
    ("CREATE TABLE t AS SELECT 1 AS n, 2 AS n", "Column 'n' already exists"),
    ('CREATE TABLE t AS SELECT 1 AS ""', "the name is empty"),
]


@pytest.mark.parametrize("sql,message", BAD_NAMES)
def test_create_refuses_names_the_row_api_refuses(storage_road, sql, message):
    db, run = storage_road
    with pytest.raises(Exception) as err:
        run(db, sql)
    assert message in str(err.value)
    assert "t" not in tables(db)


def test_ctas_of_row_ids_keeps_them_out_of_the_new_columns(storage_road):
    db, run = storage_road
    run(db, "CREATE TABLE s (n INT)")
    run(db, "INSERT INTO s VALUES (5), (6)")
    run(db, "CREATE TABLE t AS SELECT * FROM s")
    with pytest.raises(Exception, match="'_id' is reserved"):
        run(db, "CREATE TABLE u AS SELECT n, n + 1 AS _id FROM s")
    assert "u" not in tables(db)
    db.use_table("t")
    assert db.retrieve_many([1, 2])["columns_dict"] == {"_id": [1, 2], "n": [5, 6]}


@pytest.mark.parametrize("sql,message", [
    ("ALTER TABLE t ADD COLUMN _id INT", "'_id' is reserved"),
    ('ALTER TABLE t ADD COLUMN "" INT', "the name is empty"),
    ("ALTER TABLE t ADD COLUMN n INT", "Column 'n' already exists"),
    ("ALTER TABLE t RENAME COLUMN n TO _id", "'_id' is reserved"),
    ('ALTER TABLE t RENAME COLUMN n TO ""', "the name is empty"),
])
def test_alter_refuses_the_same_names(storage_road, sql, message):
    db, run = storage_road
    run(db, "CREATE TABLE t (n INT)")
    run(db, "INSERT INTO t VALUES (1)")
    with pytest.raises(Exception, match=message):
        run(db, sql)
    assert run(db, "SELECT * FROM t") == {"_id": [1], "n": [1]}
    db.use_table("t")
    assert db.retrieve_many([1])["columns_dict"] == {"_id": [1], "n": [1]}


def test_insert_cannot_name_the_row_id(storage_road):
    db, run = storage_road
    run(db, "CREATE TABLE t (n INT)")
    with pytest.raises(Exception, match="_id"):
        run(db, "INSERT INTO t (_id, n) VALUES (7, 1)")
    assert run(db, "SELECT COUNT(*) AS c FROM t") == {"c": [0]}


# ---- declared widths ---------------------------------------------------------

# (type, values a column of it holds, values it refuses, the row API's dtype)
WIDTHS = [
    ("TINYINT", [-128, 127], [128, -129, 300], "int8"),
    ("SMALLINT", [-32768, 32767], [32768, 70000], "int16"),
    ("INTEGER", [-2147483648, 2147483647], [2147483648, 5000000000], "int32"),
    ("INT", [7], [-2147483649], "int32"),
    ("BIGINT", [-9223372036854775807, 9223372036854775807], [], "int64"),
    ("UTINYINT", [0, 255], [256, -1], "uint8"),
    ("USMALLINT", [0, 65535], [65536, -1], "uint16"),
    ("UINTEGER", [0, 4294967295], [4294967296, -1], "uint32"),
    ("UBIGINT", [0, 9223372036854775807], [-1], "uint64"),
    ("REAL", [1.5, -3.0e38], [1e300, -1e39], "float32"),
    ("FLOAT", [0.25], [1e300], "float32"),
    ("DOUBLE", [1e300], [], "float64"),
]


def literal(v):
    return repr(float(v)) if isinstance(v, float) else str(v)


def duckdb_refuses(sql_type, v):
    con = duckdb.connect()
    con.execute(f"CREATE TABLE t (x {sql_type})")
    try:
        con.execute(f"INSERT INTO t VALUES ({literal(v)})")
        return False
    except duckdb.Error:
        return True


@pytest.mark.parametrize("sql_type,fits,refused,dtype", WIDTHS, ids=[w[0] for w in WIDTHS])
def test_each_type_keeps_its_width(storage_road, sql_type, fits, refused, dtype):
    db, run = storage_road
    run(db, f"CREATE TABLE t (k BIGINT, x {sql_type})")
    for v in refused:
        assert duckdb_refuses(sql_type, v)
    for k, v in enumerate(fits):
        run(db, f"INSERT INTO t VALUES ({k}, {literal(v)})")
    assert run(db, "SELECT x FROM t ORDER BY k") == {"x": fits}
    # The row API refuses the same values in a column of the same kind.
    db.create_table("row_api", {"x": dtype})
    for v in refused:
        with pytest.raises(Exception):
            db.store({"x": v})
    db.use_table("t")
    for v in refused:
        for sql in (f"INSERT INTO t VALUES (9, {literal(v)})",
                    f"UPDATE t SET x = {literal(v)} WHERE k = 0",
                    f"INSERT INTO t VALUES (0, {literal(fits[0])}) ON CONFLICT (k) DO UPDATE SET x = {literal(v)}"):
            with pytest.raises(Exception, match="out of the column's range|Cannot store"):
                run(db, sql)
    assert run(db, "SELECT x FROM t ORDER BY k") == {"x": fits}


@pytest.mark.parametrize("sql_type,fits,refused,dtype", [w for w in WIDTHS if w[2]], ids=[w[0] for w in WIDTHS if w[2]])
def test_copy_from_refuses_what_the_column_cannot_hold(tmp_path, sql_type, fits, refused, dtype):
    db = storage_of_kind("file", tmp_path)
    db.execute(f"CREATE TABLE t (x {sql_type})")
    good = tmp_path / "good.csv"
    good.write_text("x\n" + "".join(f"{literal(v)}\n" for v in fits))
    db.execute(f"COPY t FROM '{good}' (HEADER)")
    bad = tmp_path / "bad.csv"
    bad.write_text("x\n" + literal(fits[0]) + "\n" + literal(refused[0]) + "\n")
    with pytest.raises(Exception):
        db.execute(f"COPY t FROM '{bad}' (HEADER)")
    assert db.execute("SELECT x FROM t ORDER BY _id")["columns_dict"] == {"x": fits}


@pytest.mark.parametrize("flush", [False, True])
def test_added_columns_keep_their_width(storage_road, flush):
    db, run = storage_road
    run(db, "CREATE TABLE t (k BIGINT)")
    run(db, "INSERT INTO t VALUES (1)")
    if flush:
        db.use_table("t")
        db.flush()
    run(db, "ALTER TABLE t ADD COLUMN c TINYINT")
    run(db, "ALTER TABLE t ADD COLUMN r REAL")
    run(db, "INSERT INTO t VALUES (2, -5, 2.5)")
    for sql in ("INSERT INTO t VALUES (3, 300, 0)", "INSERT INTO t VALUES (3, 0, 1e300)",
                "UPDATE t SET c = 128 WHERE k = 1"):
        with pytest.raises(Exception, match="out of the column's range"):
            run(db, sql)
    assert run(db, "SELECT k, c, r FROM t ORDER BY k") == {"k": [1, 2], "c": [None, -5], "r": [None, 2.5]}


def test_declared_kinds_reach_the_arrow_result(tmp_path):
    db = storage_of_kind("file", tmp_path)
    db.execute("CREATE TABLE u (a TINYINT, b SMALLINT, c INTEGER, d REAL, e UTINYINT, f UBIGINT)")
    described = db.execute("DESCRIBE u")["columns_dict"]
    assert described["data_type"] == ["Int8", "Int16", "Int32", "Float32", "UInt8", "UInt64"]
    db.execute("INSERT INTO u VALUES (1, 2, 3, 0.5, 200, 9223372036854775807)")
    assert arrow_road(db, "SELECT a, b, c, d, e, f FROM u") == {
        "a": [1], "b": [2], "c": [3], "d": [0.5], "e": [200], "f": [9223372036854775807]}
    db.use_table("u")
    assert db.retrieve_many([1])["columns_dict"] == {"_id": [1], "a": [1], "b": [2], "c": [3], "d": [0.5],
                                                     "e": [200], "f": [9223372036854775807]}


def test_tables_of_the_wide_kinds_keep_taking_wide_values(tmp_path):
    """A table whose columns are 64 bits wide (every table created in SQL
    before the narrow kinds were kept) still takes values beyond 32 bits."""
    db = storage_of_kind("file", tmp_path)
    db.create_table("t", {"n": "int64", "f": "float64"})
    db.execute("INSERT INTO t VALUES (5000000000, 1e300)")
    db.close()
    db = storage_of_kind("file", tmp_path)
    assert db.execute("SELECT n, f FROM t")["columns_dict"] == {"n": [5000000000], "f": [1e300]}


# ---- vector literals ----------------------------------------------------------

VECTOR_KINDS = ["FLOAT32_VECTOR", "F16_VECTOR", "BF16_VECTOR", "I8_VECTOR", "U8_VECTOR", "BIT1_VECTOR",
                "TQ2_VECTOR", "TQ3_VECTOR", "TQ4_VECTOR"]
ROW_API_KINDS = {"FLOAT32_VECTOR": "float32_vector", "F16_VECTOR": "float16_vector",
                 "BF16_VECTOR": "bfloat16_vector", "I8_VECTOR": "int8_vector", "U8_VECTOR": "uint8_vector",
                 "BIT1_VECTOR": "bit1_vector", "TQ2_VECTOR": "turboquant2_vector",
                 "TQ3_VECTOR": "turboquant3_vector", "TQ4_VECTOR": "turboquant4_vector"}
VEC = [1.5, -0.25, 1.0, 0.0, 0.75, -1.0, 0.5, 0.125]
OTHER = [0.5, 0.5, -0.5, 1.0, 0.0, 0.25, -0.75, 1.0]


def vector_text(v):
    return "[" + ", ".join(repr(x) for x in v) + "]"


def as_row_api_stores(tmp_path, kind, vectors):
    """The vectors as the row API stores them in a column of the kind: what
    retrieve_many and a SELECT answer for them."""
    db = storage_of_kind("file", tmp_path / "row_api")
    db.create_table("t", {"k": "int64", "vec": ROW_API_KINDS[kind]})
    for k, v in enumerate(vectors):
        db.store({"k": k, "vec": v})
    retrieved = db.retrieve_many(list(range(1, len(vectors) + 1)))["columns_dict"]["vec"]
    return retrieved, db.execute("SELECT vec FROM t ORDER BY k")["columns_dict"]["vec"]


@pytest.mark.parametrize("kind", VECTOR_KINDS)
def test_vector_literals_store_in_every_vector_kind(storage_road, tmp_path, kind):
    db, run = storage_road
    run(db, f"CREATE TABLE t (k BIGINT PRIMARY KEY, vec {kind})")
    run(db, f"INSERT INTO t VALUES (0, {vector_text(VEC)}), (1, {vector_text(VEC)})")
    run(db, f"UPDATE t SET vec = {vector_text(OTHER)} WHERE k = 1")
    run(db, f"INSERT INTO t VALUES (2, {vector_text(VEC)}) ON CONFLICT (k) DO NOTHING")
    run(db, f"INSERT INTO t VALUES (0, {vector_text(VEC)}) ON CONFLICT (k) DO UPDATE SET vec = {vector_text(OTHER)}")
    retrieved, selected = as_row_api_stores(tmp_path, kind, [OTHER, OTHER, VEC])
    db.use_table("t")
    assert db.retrieve_many([1, 2, 3])["columns_dict"]["vec"] == retrieved
    assert run(db, "SELECT vec FROM t ORDER BY k")["vec"] == selected


@pytest.mark.parametrize("kind", ["FLOAT32_VECTOR", "F16_VECTOR", "I8_VECTOR"])
def test_a_vector_of_another_length_is_refused(storage_road, kind):
    db, run = storage_road
    run(db, f"CREATE TABLE t (k BIGINT, vec {kind})")
    run(db, f"INSERT INTO t VALUES (1, {vector_text(VEC)})")
    for sql in (f"INSERT INTO t VALUES (2, [1.0, 2.0])",
                f"UPDATE t SET vec = [1.0, 2.0, 3.0] WHERE k = 1"):
        with pytest.raises(Exception, match="dimension|length|elements"):
            run(db, sql)
    assert run(db, "SELECT COUNT(*) AS c FROM t") == {"c": [1]}
    db.use_table("t")
    assert len(db.retrieve_many([1])["columns_dict"]["vec"][0]) == 4 * len(VEC) or kind != "FLOAT32_VECTOR"


def test_copy_from_fills_a_vector_column(tmp_path):
    db = storage_of_kind("file", tmp_path)
    db.execute("CREATE TABLE t (k BIGINT, vec FLOAT32_VECTOR)")
    src = tmp_path / "v.csv"
    src.write_text('k,vec\n1,"[1.5, -0.25, 1.0]"\n')
    db.execute(f"COPY t FROM '{src}' (HEADER)")
    db.use_table("t")
    assert db.execute("SELECT vec FROM t")["columns_dict"]["vec"] == [[1.5, -0.25, 1.0]]
