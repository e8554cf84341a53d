"""The PostgreSQL server's system catalog as clients read it: catalog
relations answer exactly what a statement asks (columns, WHERE, joins,
counts, LIMIT) with PostgreSQL's column names and types; the session
functions are values like any expression; and the clients that introspect
(psql's meta-commands, psycopg's type lookup, SQLAlchemy's inspector,
pandas) get the answers they rely on."""

import pytest

psycopg = pytest.importorskip("psycopg")
from psycopg.types import TypeInfo  # noqa: E402

from zarndb._core import ZarnStorage  # noqa: E402
from test_pg_server import PSQL, Server  # noqa: E402

BOOL, BYTEA, INT8, INT4, FLOAT8, VARCHAR = 16, 17, 20, 23, 701, 1043


@pytest.fixture
def server(tmp_path):
    d = tmp_path / "data"
    s = ZarnStorage(str(d / "zarndb"))
    s.execute("CREATE TABLE t (id BIGINT, name TEXT, score DOUBLE, ok BOOLEAN)")
    s.execute("INSERT INTO t VALUES (1, 'a', 1.5, TRUE), (2, 'b', NULL, FALSE)")
    s.create_table("bl")
    s.use_table("bl")
    s.store_columnar({"k": [1, 2], "b": [b"\x00", None]})
    s.close()
    srv = Server(d)
    yield srv
    assert srv.stop()[0] == 0


def fetch(conn, sql, protocol):
    cur = psycopg.ClientCursor(conn) if protocol == "simple" else conn.cursor()
    cur.execute(sql)
    return [d.name for d in cur.description], cur.fetchall()


T_COLUMNS = [("_id", "bigint", "NO"), ("id", "bigint", "YES"), ("name", "text", "YES"),
             ("score", "double precision", "YES"), ("ok", "boolean", "YES")]


@pytest.mark.parametrize("sql, expected", [
    ("SELECT relname FROM pg_class WHERE relname = 'nope'", []),
    ("SELECT relname FROM pg_catalog.pg_class WHERE relkind = 'r' ORDER BY relname DESC", [("t",), ("bl",)]),
    ("SELECT count(*) FROM pg_class", [(2,)]),
    ("SELECT oid, typname FROM pg_type WHERE typname IN ('int8', 'text') ORDER BY oid", [(20, "int8"), (25, "text")]),
    ("SELECT typname FROM pg_type ORDER BY oid LIMIT 2", [("bool",), ("bytea",)]),
    ("SELECT count(*) FROM pg_type", [(9,)]),
    ("SELECT column_name, data_type, is_nullable FROM information_schema.columns WHERE table_name = 't' "
     "ORDER BY ordinal_position", T_COLUMNS),
    ("SELECT * FROM information_schema.tables WHERE table_name = 'bl'", [("zarndb", "public", "bl", "BASE TABLE")]),
    ("SELECT c.relname, a.attname, a.atttypid, a.attnotnull FROM pg_catalog.pg_class c "
     "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid WHERE c.relname = 'bl' ORDER BY a.attnum",
     [("bl", "_id", INT8, True), ("bl", "k", INT8, False), ("bl", "b", BYTEA, False)]),
    ("WITH r AS (SELECT relname FROM pg_class) SELECT relname FROM r WHERE relname IN "
     "(SELECT table_name FROM information_schema.columns WHERE column_name = 'k')", [("bl",)]),
    ("SELECT relid, relname, n_live_tup, n_dead_tup FROM pg_stat_user_tables ORDER BY relid",
     [(16384, "bl", 0, 0), (16385, "t", 0, 0)]),
    ("SELECT relname FROM pg_stat_all_tables WHERE relid = 16385", [("t",)]),
    ("SELECT tablename, tablespace, hasindexes FROM pg_tables WHERE tablename LIKE 't%'", [("t", None, False)]),
    ("SELECT nspname FROM pg_namespace WHERE oid = 2200", [("public",)]),
    ("SELECT datname, encoding FROM pg_database", [("zarndb", 6)]),
    ("SELECT setting FROM pg_settings WHERE name = 'search_path'", [("public",)]),
    ("SELECT count(*) FROM pg_index", [(0,)]),
    ("SELECT * FROM pg_constraint", []),
    ("SELECT current_database(), current_user, current_schema(), current_schema", [("zarndb", "zarn", "public", "public")]),
    ("SELECT current_setting('server_version_num') AS v, version()", [("150000", "PostgreSQL 15.0 (ZarnDB)")]),
    ("SELECT pg_catalog.version(), session_user", [("PostgreSQL 15.0 (ZarnDB)", "zarn")]),
    ("SELECT pg_backend_pid() > 0 AS alive, NULL::integer IS NULL AS n", [(True, True)]),
    ("SELECT name FROM t WHERE name <> current_user ORDER BY name", [("a",), ("b",)]),
    ("SELECT 'current_user()' AS s, '7'::integer + 1 AS n", [("current_user()", 8)]),
    ("SELECT relname FROM pg_class WHERE oid = current_setting('server_version_num')::integer - 133616",
     [("bl",)]),
])
@pytest.mark.parametrize("protocol", ["simple", "extended"])
def test_catalog_statement_answers_what_it_asks(server, sql, expected, protocol):
    with server.connect() as conn:
        assert fetch(conn, sql, protocol)[1] == expected


def test_session_functions_are_named_as_postgresql_names_them(server):
    with server.connect() as conn:
        names, got = fetch(conn, "SELECT current_database(), current_user, current_schema(), "
                                 "current_setting('search_path'), pg_catalog.version() AS v", "extended")
    assert names == ["current_database", "current_user", "current_schema", "current_setting", "v"]
    assert got == [("zarndb", "zarn", "public", "public", "PostgreSQL 15.0 (ZarnDB)")]


PG_CLASS = [("oid", INT4), ("relname", VARCHAR), ("relnamespace", INT4), ("reltype", INT4), ("reloftype", INT4),
            ("relowner", INT4), ("relam", INT4), ("relfilenode", INT4), ("reltablespace", INT4), ("relpages", INT4),
            ("reltuples", FLOAT8), ("relallvisible", INT4), ("reltoastrelid", INT4), ("relhasindex", BOOL),
            ("relisshared", BOOL), ("relpersistence", VARCHAR), ("relkind", VARCHAR), ("relnatts", INT4),
            ("relchecks", INT4), ("relhasrules", BOOL), ("relhastriggers", BOOL), ("relhassubclass", BOOL),
            ("relrowsecurity", BOOL), ("relforcerowsecurity", BOOL), ("relispopulated", BOOL),
            ("relreplident", VARCHAR), ("relispartition", BOOL)]


@pytest.mark.parametrize("relation, columns, first_row", [
    ("pg_catalog.pg_class", PG_CLASS,
     (16384, "bl", 2200, 0, 0, 10, 2, 16384, 0, 0, -1.0, 0, 0, False, False, "p", "r", 0, 0, False, False, False,
      False, False, True, "d", False)),
    ("pg_tables", [("schemaname", VARCHAR), ("tablename", VARCHAR), ("tableowner", VARCHAR), ("tablespace", VARCHAR),
                   ("hasindexes", BOOL), ("hasrules", BOOL), ("hastriggers", BOOL), ("rowsecurity", BOOL)],
     ("public", "bl", "zarn", None, False, False, False, False)),
    ("pg_stat_user_tables", [("relid", INT4), ("schemaname", VARCHAR), ("relname", VARCHAR), ("n_live_tup", INT8),
                             ("n_dead_tup", INT8)], (16384, "public", "bl", 0, 0)),
    ("information_schema.tables", [("table_catalog", VARCHAR), ("table_schema", VARCHAR), ("table_name", VARCHAR),
                                   ("table_type", VARCHAR)], ("zarndb", "public", "bl", "BASE TABLE")),
    ("pg_attribute", [("attrelid", INT4), ("attname", VARCHAR), ("attnum", INT4), ("atttypid", INT4),
                      ("attnotnull", BOOL)], (16384, "_id", 1, INT8, True)),
    ("information_schema.columns", [("table_catalog", VARCHAR), ("table_schema", VARCHAR), ("table_name", VARCHAR),
                                    ("column_name", VARCHAR), ("ordinal_position", INT8), ("data_type", VARCHAR),
                                    ("is_nullable", VARCHAR)], ("zarndb", "public", "bl", "_id", 1, "bigint", "NO")),
    ("pg_type", [("oid", INT4), ("typname", VARCHAR), ("typnamespace", INT4), ("typlen", INT4)], (20, "int8", 11, 8)),
    ("pg_namespace", [("oid", INT4), ("nspname", VARCHAR), ("nspowner", INT4)], (11, "pg_catalog", 10)),
    ("pg_database", [("oid", INT4), ("datname", VARCHAR), ("datdba", INT4), ("encoding", INT4)], (1, "zarndb", 10, 6)),
    ("pg_settings", [("name", VARCHAR), ("setting", VARCHAR)], ("server_version", "15.0")),
    ("pg_am", [("amname", VARCHAR), ("oid", INT4)], None),
    ("pg_index", [("indexrelid", INT4), ("indrelid", INT4)], None),
    ("pg_constraint", [("conname", VARCHAR), ("contype", VARCHAR)], None),
    ("pg_proc", [("proname", VARCHAR), ("oid", INT4)], None),
    ("pg_description", [("objoid", INT4), ("description", VARCHAR)], None),
])
def test_catalog_relations_have_their_columns_types_and_rows(server, relation, columns, first_row):
    with server.connect() as conn:
        cur = conn.execute(f"SELECT * FROM {relation}")
        assert [(d.name, d.type_code) for d in cur.description] == columns
        rows = cur.fetchall()
    assert (rows[0] if rows else None) == first_row


def test_catalog_follows_tables_created_and_dropped(server):
    with server.connect() as conn:
        conn.execute("CREATE TABLE aa (x TEXT)")
        assert conn.execute("SELECT oid, relname FROM pg_class ORDER BY oid").fetchall() == [
            (16384, "aa"), (16385, "bl"), (16386, "t")]
        assert conn.execute("SELECT attname, atttypid FROM pg_attribute WHERE attrelid = 16384").fetchall() == [
            ("_id", INT8), ("x", 25)]
        conn.execute("DROP TABLE aa")
        assert conn.execute("SELECT relname FROM pg_class WHERE relname = 'aa'").fetchall() == []


def test_catalog_statement_inside_a_transaction(server):
    with server.connect(autocommit=False) as conn:
        conn.execute("INSERT INTO t VALUES (3, 'c', 0.5, TRUE)")
        assert conn.execute("SELECT count(*) FROM pg_class WHERE relname = 't'").fetchall() == [(1,)]
        assert conn.execute("SELECT count(*) FROM t").fetchall() == [(3,)]
        conn.rollback()


def test_catalog_statement_the_engine_refuses_is_an_error(server):
    with server.connect() as conn:
        with pytest.raises(psycopg.Error, match="nosuchcolumn"):
            conn.execute("SELECT nosuchcolumn FROM pg_class")


def test_psycopg_type_lookup(server):
    with server.connect() as conn:
        info = TypeInfo.fetch(conn, "int8")
        assert (info.name, info.oid) == ("int8", 20)
        assert TypeInfo.fetch(conn, "hstore") is None


def psql_rows(result):
    assert result.returncode == 0, result.stderr
    return [[cell.strip() for cell in line.split("|")] for line in result.stdout.splitlines() if "|" in line][1:]


@pytest.mark.skipif(PSQL is None, reason="psql is not installed")
def test_psql_meta_commands(server):
    assert [r[:3] for r in psql_rows(server.psql("-c", r"\dt"))] == [["public", "bl", "table"], ["public", "t", "table"]]
    for command in [r"\di", r"\dv"]:
        r = server.psql("-c", command)
        assert r.returncode == 0 and "Did not find any relations." in r.stdout + r.stderr, (command, r.stdout)
    assert [r[:2] for r in psql_rows(server.psql("-c", r"\d t"))] == [
        ["_id", "bigint"], ["id", "bigint"], ["name", "text"], ["score", "double precision"], ["ok", "boolean"]]
    plus = psql_rows(server.psql("-c", r"\d+ bl"))
    assert [(r[0], r[1], r[3], r[5]) for r in plus] == [
        ("_id", "bigint", "not null", "plain"), ("k", "bigint", "", "plain"), ("b", "bytea", "", "extended")]
    assert [r[:3] for r in psql_rows(server.psql("-c", r"\l"))] == [["zarndb", "zarn", "UTF8"]]
    assert psql_rows(server.psql("-c", r"\dn")) == [["public", "zarn"]]


@pytest.fixture
def engine(server):
    sa = pytest.importorskip("sqlalchemy")
    pytest.importorskip("pandas")
    e = sa.create_engine(f"postgresql+psycopg://zarn@127.0.0.1:{server.port}/zarn")
    yield e
    e.dispose()


def test_sqlalchemy_inspects_tables_and_columns(engine):
    import sqlalchemy as sa
    with engine.connect() as conn:
        assert conn.execute(sa.text("SELECT count(*) AS n FROM t")).scalar() == 2
    inspector = sa.inspect(engine)
    assert inspector.get_table_names() == ["bl", "t"]
    assert inspector.get_view_names() == []
    assert inspector.has_table("t") and not inspector.has_table("nope")
    columns = inspector.get_columns("t")
    assert [(c["name"], str(c["type"]), c["nullable"]) for c in columns] == [
        ("_id", "BIGINT", False), ("id", "BIGINT", True), ("name", "TEXT", True),
        ("score", "DOUBLE PRECISION", True), ("ok", "BOOLEAN", True)]


def test_pandas_reads_statements_and_tables(engine):
    import pandas as pd
    df = pd.read_sql("SELECT id, name FROM t ORDER BY id", engine)
    assert df.to_dict("list") == {"id": [1, 2], "name": ["a", "b"]}
    df = pd.read_sql("t", engine)
    assert list(df.columns) == ["_id", "id", "name", "score", "ok"]
    assert df["name"].tolist() == ["a", "b"]


def test_pandas_writes_new_tables_and_appends(engine):
    import pandas as pd
    import sqlalchemy as sa
    # The driver binds "VALUES ($1::BIGINT, $2::VARCHAR)": each value is
    # written as the literal it is.
    pd.DataFrame({"a": [1, 2], "b": ["x", "it's"]}).to_sql("fresh", engine, index=False)
    pd.DataFrame({"a": [3], "b": [None]}).to_sql("fresh", engine, index=False, if_exists="append")
    got = pd.read_sql("SELECT a, b FROM fresh ORDER BY a", engine)
    assert got["a"].tolist() == [1, 2, 3]
    assert got["b"].tolist()[:2] == ["x", "it's"] and pd.isna(got["b"].tolist()[2])
    assert sa.inspect(engine).has_table("fresh")
    # Replace drops and makes the table anew inside its transaction.
    pd.DataFrame({"a": [7], "c": ["r"]}).to_sql("fresh", engine, index=False, if_exists="replace")
    got = pd.read_sql("SELECT a, c FROM fresh", engine)
    assert got.to_dict("list") == {"a": [7], "c": ["r"]}


def test_deallocate_forgets_prepared_statements(server):
    with server.connect() as conn:
        for _ in range(3):
            assert conn.execute("SELECT count(*) FROM t", prepare=True).fetchall() == [(2,)]
        # psycopg sends DEALLOCATE ALL after a DROP while it holds prepared
        # statements; the next statements prepare anew.
        conn.execute("CREATE TABLE gone (a BIGINT)")
        conn.execute("DROP TABLE gone")
        assert conn.execute("SELECT count(*) FROM t", prepare=True).fetchall() == [(2,)]
        assert conn.execute("DEALLOCATE ALL").statusmessage == "DEALLOCATE ALL"
        with pytest.raises(psycopg.Error, match="prepared statement \"nope\" does not exist"):
            conn.execute("DEALLOCATE nope")


def test_timestamp_columns_as_each_client_reads_them(server, engine):
    import sqlalchemy as sa
    with server.connect() as conn:
        conn.execute("CREATE TABLE ts (at TIMESTAMP, d DATE)")
        conn.execute("INSERT INTO ts VALUES ('2024-01-01 00:00:00', '2024-01-02')")
        assert conn.execute("SELECT data_type FROM information_schema.columns WHERE table_name = 'ts' "
                            "ORDER BY ordinal_position").fetchall() == [("bigint",), ("timestamp",), ("date",)]
        assert conn.execute("SELECT a.atttypid FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid "
                            "WHERE c.relname = 'ts' ORDER BY a.attnum").fetchall() == [(INT8,), (1114,), (1082,)]
    assert [str(c["type"]) for c in sa.inspect(engine).get_columns("ts")] == ["BIGINT", "TIMESTAMP", "DATE"]
    if PSQL:
        assert [r[1] for r in psql_rows(server.psql("-c", r"\d ts"))] == [
            "bigint", "timestamp without time zone", "date"]
