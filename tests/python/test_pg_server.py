"""The PostgreSQL wire-protocol server driven by real clients: psycopg
(simple and extended protocol) and psql. Each server runs in a child
process (start_pg_server blocks until Ctrl-C) on a port the system picks."""

import math
from decimal import Decimal
import os
import pathlib
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest

psycopg = pytest.importorskip("psycopg")
from psycopg import errors as pgerr  # noqa: E402

from zarndb._core import ZarnStorage  # noqa: E402
import zarndb  # noqa: E402
import pg_wire as wire  # noqa: E402

PSQL = shutil.which("psql")
PYTHONPATH = os.path.dirname(os.path.dirname(zarndb.__file__))


class Server:
    def __init__(self, data_dir, host="127.0.0.1", password=None, **limits):
        self.data_dir = str(data_dir)
        args = f"{self.data_dir!r}, host={host!r}, port=0, password={password!r}"
        args += "".join(f", {k}={v!r}" for k, v in limits.items())
        env = dict(os.environ, PYTHONPATH=PYTHONPATH)
        self.proc = subprocess.Popen(
            [sys.executable, "-u", "-c", f"import zarndb; zarndb.start_pg_server({args})"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.banner = []
        while len(self.banner) < 4:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("server did not start: " + self.proc.stderr.read())
            self.banner.append(line.rstrip("\n"))
        self.port = int(self.banner[1].rsplit(":", 1)[1])

    def connect(self, **kw):
        kw.setdefault("autocommit", True)
        return psycopg.connect(host="127.0.0.1", port=self.port, user="zarn", dbname="zarn", **kw)

    def psql(self, *args, password=None):
        env = dict(os.environ, PGPASSWORD=password or "", PGCONNECT_TIMEOUT="20")
        return subprocess.run([PSQL, "-X", "-h", "127.0.0.1", "-p", str(self.port), "-U", "zarn", "-d", "zarn",
                               *args], capture_output=True, text=True, env=env, timeout=60)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            out, err = self.proc.communicate(timeout=60)
            return self.proc.returncode, out, err
        return self.proc.returncode, self.proc.stdout.read(), self.proc.stderr.read()


@pytest.fixture
def data_dir(tmp_path):
    d = tmp_path / "data"
    s = ZarnStorage(str(d / "zarndb"))  # a storage object's root is its path's parent
    s.execute("CREATE TABLE t (id BIGINT, name TEXT, score DOUBLE, ok BOOLEAN)")
    s.execute("INSERT INTO t VALUES (1, 'a', 1.5, TRUE), (2, 'b''c', NULL, FALSE), (3, NULL, -2.25, NULL)")
    s.create_table("bl")
    s.use_table("bl")
    s.store_columnar({"k": [1, 2], "b": [b"\x00\xab\x10", None]})
    s.create_table("big")
    s.use_table("big")
    s.store_columnar({"k": list(range(100_000)), "s": [f"x{i}" for i in range(100_000)]})
    s.close()
    return d


@pytest.fixture
def server(data_dir):
    srv = Server(data_dir)
    yield srv
    code, out, err = srv.stop()
    assert code == 0, err
    assert "Shutting down ZarnDB server..." in out


def rows(conn, sql, params=None, **kw):
    with conn.cursor(**kw) as cur:
        cur.execute(sql, params)
        return cur.fetchall() if cur.description else cur.statusmessage


def test_banner_and_simple_protocol(server):
    assert server.banner[0] == "ZarnDB PostgreSQL-compatible server"
    assert server.banner[1].startswith("  Listening on: 127.0.0.1:")
    with server.connect() as conn:
        # Several statements in one Query message; ';' inside a string does not cut.
        cur = conn.execute("INSERT INTO t VALUES (4, 'x;y', 0.5, TRUE); SELECT name FROM t WHERE id = 4",
                           prepare=False)
        assert cur.statusmessage == "INSERT 0 1"
        assert cur.nextset()
        assert cur.fetchall() == [("x;y",)]
        assert rows(conn, "SELECT id, name, score, ok FROM t ORDER BY id") == [
            (1, "a", 1.5, True), (2, "b'c", None, False), (3, None, -2.25, None), (4, "x;y", 0.5, True)]
        cur = conn.execute("DELETE FROM t WHERE id = 4")
        assert cur.statusmessage == "DELETE 1"
        assert rows(conn, "SELECT version()") == [("PostgreSQL 15.0 (ZarnDB)",)]
        assert rows(conn, "SHOW server_version") == [("15.0",)]


@pytest.mark.parametrize("value, expected", [
    (7, 7),
    (-5, -5),
    (2 ** 40, 2 ** 40),
    (1.25, 1.25),
    ("it's a \"quote\"; -- not a comment", "it's a \"quote\"; -- not a comment"),
    ("", ""),
    (None, None),
    (True, True),
    (False, False),
    (Decimal("-12.5"), -12.5),
])
@pytest.mark.parametrize("binary", [False, True], ids=["text", "binary"])
def test_parameters_round_trip(server, value, expected, binary):
    with server.connect() as conn:
        got = rows(conn, "SELECT %s AS v", [value], binary=binary)
        assert got == [(expected,)]


@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf")])
def test_special_floats_enter_quoted(server, value):
    with server.connect() as conn:
        (got,), = rows(conn, "SELECT %s AS v", [value])
        assert (math.isnan(got) and math.isnan(value)) or got == value


def test_dates_and_timestamps_enter_as_checked_text(server):
    import datetime as dt
    with server.connect() as conn:
        assert rows(conn, "SELECT %s AS d", [dt.date(2024, 1, 2)]) == [("2024-01-02",)]
        assert rows(conn, "SELECT %s AS t", [dt.datetime(2024, 1, 2, 3, 4, 5)]) == [("2024-01-02 03:04:05",)]


def test_parameters_in_writes_and_filters(server):
    with server.connect() as conn:
        conn.execute("INSERT INTO t VALUES (%s, %s, %s, %s)", [10, "p'q", 3.5, True])
        conn.execute("INSERT INTO t VALUES (%s, %s, %s, %s)", [11, None, None, None])
        assert rows(conn, "SELECT name, score, ok FROM t WHERE id >= %s ORDER BY id", [10]) == [
            ("p'q", 3.5, True), (None, None, None)]


@pytest.mark.parametrize("attack", ["x' OR '1'='1", "1; DROP TABLE t", "a' --", "$1"])
def test_injection_attempt_is_a_value(server, attack):
    with server.connect() as conn:
        assert rows(conn, "SELECT id FROM t WHERE name = %s", [attack]) == []
        assert rows(conn, "SELECT %s AS v", [attack]) == [(attack,)]
        assert rows(conn, "SELECT COUNT(*) AS n FROM t") == [(3,)]


def test_typed_parameter_that_does_not_read_as_its_type_is_refused(server):
    with server.connect() as conn:
        pg = conn.pgconn
        for value, oid in [(b"5 OR 1=1", 23), (b"1; DROP TABLE t", 20), (b"1e", 701), (b"maybe", 16)]:
            res = pg.exec_params(b"SELECT id FROM t WHERE id = $1", [value], [oid])
            assert res.error_field(psycopg.pq.DiagnosticField.SQLSTATE) == b"22P02", value
        assert rows(conn, "SELECT COUNT(*) AS n FROM t") == [(3,)]


def test_placeholder_inside_literal_or_comment_is_text(server):
    with server.connect() as conn:
        res = conn.pgconn.exec_params(b"SELECT '$1' AS a, $1 AS b -- $2", [b"v"], [25])
        assert res.status == psycopg.pq.ExecStatus.TUPLES_OK
        assert (res.get_value(0, 0), res.get_value(0, 1)) == (b"$1", b"v")


def test_bytes_parameter_is_refused_clearly(server):
    with server.connect() as conn:
        with pytest.raises(pgerr.FeatureNotSupported, match="bytea"):
            conn.execute("SELECT %s AS v", [b"\x00\x01"])


def test_result_types_text_and_binary(server):
    with server.connect() as conn:
        for binary in (False, True):
            assert rows(conn, "SELECT k, b FROM bl ORDER BY k", binary=binary) == [(1, b"\x00\xab\x10"), (2, None)]
        res = conn.pgconn.exec_(b"SELECT b FROM bl WHERE k = 1")
        assert res.get_value(0, 0) == b"\\x00ab10"


def test_large_result(server):
    with server.connect() as conn:
        for binary in (False, True):
            got = rows(conn, "SELECT k, s FROM big", binary=binary)
            assert len(got) == 100_000
            assert sorted(got)[99_999] == (99_999, "x99999")


def test_transactions_commit_rollback(server):
    with server.connect(autocommit=False) as conn:
        conn.execute("INSERT INTO t VALUES (20, 'gone', 0, TRUE)")
        conn.rollback()
        conn.execute("INSERT INTO t VALUES (21, 'kept', 0, TRUE)")
        conn.commit()
    with server.connect() as other:
        assert rows(other, "SELECT id FROM t WHERE id >= 20") == [(21,)]
        # Explicit statements in autocommit mode.
        other.execute("BEGIN")
        other.execute("DELETE FROM t WHERE id = 21")
        other.execute("ROLLBACK")
        assert rows(other, "SELECT id FROM t WHERE id >= 20") == [(21,)]


def test_commit_conflict_is_serialization_failure(server):
    a = server.connect()
    b = server.connect()
    try:
        a.execute("BEGIN")
        b.execute("BEGIN")
        a.execute("UPDATE t SET name = 'A' WHERE id = 1")
        b.execute("UPDATE t SET name = 'B' WHERE id = 1")
        a.execute("COMMIT")
        with pytest.raises(pgerr.SerializationFailure):
            b.execute("COMMIT")
        assert rows(b, "SELECT name FROM t WHERE id = 1") == [("A",)]
    finally:
        a.close()
        b.close()


def test_host_files_are_out_of_reach(server, tmp_path):
    outside = tmp_path / "outside.csv"
    outside.write_text("a\n1\n")
    target = tmp_path / "written.csv"
    with server.connect() as conn:
        for sql in [f"COPY t TO '{target}'", f"SELECT * FROM READ_CSV('{outside}')", f"COPY t FROM '{outside}'"]:
            with pytest.raises(psycopg.Error):
                conn.execute(sql)
        assert not target.exists()
        assert rows(conn, "SELECT COUNT(*) AS n FROM t") == [(3,)]


def test_relative_file_paths_are_taken_from_the_data_directory(server, data_dir):
    (data_dir / "in.csv").write_text("a,b\n7,x\n8,y\n")
    with server.connect() as conn:
        assert rows(conn, "SELECT a, b FROM READ_CSV('in.csv') ORDER BY a") == [(7, "x"), (8, "y")]
        assert rows(conn, "SELECT COUNT(*) AS n FROM 'in.csv'") == [(2,)]
        conn.execute("COPY t TO 'out.csv' (FORMAT CSV, HEADER true)")
        assert (data_dir / "out.csv").read_text().splitlines()[0].endswith("id,name,score,ok")
        assert rows(conn, "SELECT COUNT(*) AS n FROM READ_CSV('out.csv')") == [(3,)]
        for sql in ["SELECT * FROM READ_CSV('../in.csv')", "COPY t TO '../out.csv'"]:
            with pytest.raises(psycopg.Error, match="outside the data directory"):
                conn.execute(sql)
    assert not (data_dir.parent / "out.csv").exists()


def test_describe_runs_no_write(server):
    with server.connect() as conn:
        pg = conn.pgconn
        assert pg.prepare(b"w", b"INSERT INTO t VALUES (30, 'd', 0, TRUE)").status == psycopg.pq.ExecStatus.COMMAND_OK
        res = pg.describe_prepared(b"w")
        assert res.nfields == 0
        assert rows(conn, "SELECT COUNT(*) AS n FROM t WHERE id = 30") == [(0,)]
        # A write that merely mentions a catalog relation is a write.
        cur = conn.execute("INSERT INTO t VALUES (31, 'from pg_type', 0, TRUE)", prepare=False)
        assert cur.statusmessage == "INSERT 0 1"
        assert rows(conn, "SELECT name FROM t WHERE id = 31") == [("from pg_type",)]


def _fields(res):
    return [(res.fname(i), res.ftype(i), res.fmod(i), res.fsize(i)) for i in range(res.nfields)]


@pytest.mark.parametrize("sql,params", [
    ("SELECT id, name, score, ok FROM t WHERE id > $1 ORDER BY id", ["0"]),
    ("SELECT k, b FROM bl", []),
    ("SELECT id + CAST($1 AS BIGINT) AS p, UPPER(name) AS n, COUNT(*) AS c FROM t GROUP BY id, name", ["5"]),
    ("SELECT k, s FROM big WHERE k = $1 -- a trailing comment", ["7"]),
    ("WITH w AS (SELECT id, score FROM t) SELECT id, score * 2 AS d FROM w LIMIT 2;", []),
    ("SELECT id, id FROM t", []),
    ("SELECT c.oid, c.relname, a.attnotnull FROM pg_catalog.pg_class c JOIN pg_attribute a ON a.attrelid = c.oid "
     "WHERE c.relname = $1", ["t"]),
    ("SELECT current_user, current_setting('server_version_num')::integer AS v, k FROM bl WHERE k = $1", ["1"]),
    ("SELECT name, version FROM pg_catalog.pg_settings, (SELECT version()) AS v", []),
])
def test_a_statement_description_matches_what_execute_sends(server, sql, params):
    ok = psycopg.pq.ExecStatus
    with server.connect() as conn:
        pg = conn.pgconn
        assert pg.prepare(b"s", sql.encode()).status == ok.COMMAND_OK
        described = pg.describe_prepared(b"s")
        ran = pg.exec_prepared(b"s", [p.encode() for p in params])
        assert ran.status == ok.TUPLES_OK, ran.error_message
        assert described.nfields > 0 and _fields(described) == _fields(ran)


def test_describing_a_statement_evaluates_none_of_its_rows(server):
    # Every row of big fails the cast, so only a description that reads no
    # row can answer its columns.
    with server.connect() as conn:
        pg = conn.pgconn
        assert pg.prepare(b"c", b"SELECT CAST(s AS BIGINT) AS v, k FROM big WHERE k >= 0").status == \
            psycopg.pq.ExecStatus.COMMAND_OK
        described = pg.describe_prepared(b"c")
        assert [(described.fname(i), described.ftype(i)) for i in range(described.nfields)] == [(b"v", 20), (b"k", 20)]
        assert pg.exec_prepared(b"c", []).status == psycopg.pq.ExecStatus.FATAL_ERROR


def test_several_connections_at_once(server):
    errors = []

    def work(i):
        try:
            with server.connect() as conn:
                for _ in range(20):
                    assert rows(conn, "SELECT COUNT(*) AS n FROM big WHERE k < %s", [i * 1000]) == [(i * 1000,)]
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_client_killed_mid_result_leaves_server_serving(server):
    code = (f"import psycopg; c = psycopg.connect(host='127.0.0.1', port={server.port}, user='u', dbname='d');"
            "cur = c.cursor(); print('go', flush=True); cur.execute('SELECT * FROM big, bl')")
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "go"
    child.kill()
    child.wait()
    with server.connect() as conn:
        assert rows(conn, "SELECT COUNT(*) AS n FROM t") == [(3,)]


def cancelled_while_running(conn, sql):
    """Runs `sql` on `conn` in a thread, sending cancel requests until it ends:
    "cancelled" or "finished"."""
    done = {}

    def run():
        try:
            conn.execute(sql)
            done["result"] = "finished"
        except pgerr.QueryCanceled:
            done["result"] = "cancelled"

    t = threading.Thread(target=run)
    t.start()
    while not done and t.is_alive():
        time.sleep(0.2)
        conn.cancel()
    t.join()
    return done["result"]


def test_cancel_request_stops_running_statement(server):
    with server.connect() as conn:
        assert cancelled_while_running(conn, "SELECT SUM(LENGTH(REPEAT(CAST(k AS TEXT), 20000))) AS n FROM big") == \
            "cancelled"
        assert rows(conn, "SELECT COUNT(*) AS n FROM t") == [(3,)]


@pytest.mark.skipif(PSQL is None, reason="psql is not installed")
def test_psql_statements_and_catalog(server):
    r = server.psql("-c", "CREATE TABLE p (a BIGINT, b TEXT); INSERT INTO p VALUES (1, 'one;two'); SELECT b FROM p")
    assert r.returncode == 0, r.stderr
    assert "one;two" in r.stdout
    r = server.psql("-c", r"\dt")
    assert r.returncode == 0, r.stderr
    listed = [line.split("|")[1].strip() for line in r.stdout.splitlines() if line.startswith(" public")]
    assert listed == ["big", "bl", "p", "t"]
    r = server.psql("-c", r"\d t")
    assert r.returncode == 0, r.stderr
    assert 'Table "public.t"' in r.stdout
    columns = {line.split("|")[0].strip(): line.split("|")[1].strip() for line in r.stdout.splitlines()[3:]
               if line.count("|") >= 4}
    assert columns == {"_id": "bigint", "id": "bigint", "name": "text", "score": "double precision",
                       "ok": "boolean"}


def test_password_authentication(data_dir):
    srv = Server(data_dir, password="s3cret'pw")
    try:
        with srv.connect(password="s3cret'pw") as conn:
            assert rows(conn, "SELECT COUNT(*) AS n FROM t") == [(3,)]
        for wrong in ["s3cret", "s3cret'pw "]:
            with pytest.raises(psycopg.OperationalError, match="password authentication failed"):
                srv.connect(password=wrong)
        if PSQL:
            assert srv.psql("-c", "SELECT 1 AS one", password="s3cret'pw").returncode == 0
            assert srv.psql("-c", "SELECT 1 AS one", password="nope").returncode != 0
    finally:
        assert srv.stop()[0] == 0


def test_non_loopback_bind_without_password_is_refused(tmp_path):
    with pytest.raises(RuntimeError, match="non-loopback"):
        zarndb.start_pg_server(str(tmp_path), host="0.0.0.0", port=0)


def test_start_failures_raise_before_serving(server, tmp_path):
    with pytest.raises(RuntimeError, match="^Server error: "):
        zarndb.start_pg_server(str(tmp_path), port=server.port)  # in use
    with pytest.raises(OverflowError):
        zarndb.start_pg_server(str(tmp_path), port=65536)


def test_encryption_request_answered_no(server):
    # The client asks for TLS first and goes on in plain text after "N".
    with psycopg.connect(host="127.0.0.1", port=server.port, user="u", dbname="d", sslmode="prefer") as conn:
        assert rows(conn, "SELECT COUNT(*) AS n FROM t") == [(3,)]


PGBENCH_PROBE = ("select o.n, p.partstrat, pg_catalog.count(i.inhparent) from pg_catalog.pg_class as c join "
                 "pg_catalog.pg_namespace as n on (n.oid = c.relnamespace) cross join lateral (select "
                 "pg_catalog.array_position(pg_catalog.current_schemas(true), n.nspname)) as o(n) left join "
                 "pg_catalog.pg_partitioned_table as p on (p.partrelid = c.oid) left join pg_catalog.pg_inherits as i "
                 "on (c.oid = i.inhparent) where c.relname = '{}' and o.n is not null group by 1, 2 order by 1 asc "
                 "limit 1")


@pytest.mark.parametrize("sql, expected", [
    ("SELECT current_schema()", [("public",)]),
    ("select current_database()", [("zarndb",)]),
    ("SHOW TRANSACTION ISOLATION LEVEL", [("read committed",)]),
    ("SHOW standard_conforming_strings", [("on",)]),
    ("SELECT table_name FROM information_schema.tables WHERE table_schema = 'public'",
     [("big",), ("bl",), ("t",)]),
    (PGBENCH_PROBE.format("t"), [("1", None, "0")]),
    (PGBENCH_PROBE.format("missing"), []),
])
@pytest.mark.parametrize("protocol", ["simple", "extended"])
def test_catalog_questions(server, sql, expected, protocol):
    with server.connect() as conn:
        cur = psycopg.ClientCursor(conn) if protocol == "simple" else conn.cursor()
        assert cur.execute(sql).fetchall() == expected


def test_session_settings_and_use(server, tmp_path):
    data = pathlib.Path(server.data_dir)
    outside = tmp_path / "outside"
    outside.mkdir()
    (data / "lnk_out").symlink_to(outside, target_is_directory=True)
    with server.connect() as conn:
        for sql in ["SET DateStyle = 'ISO'", "SET extra_float_digits = 3", "SET application_name = 'x'"]:
            assert conn.execute(sql).statusmessage == "SET"
        # USE names stay one directory below the data directory: a name that
        # would leave it, or a link out of it, is refused by name.
        for name, reason in [("'../../etc'", "must not contain '/'"), ('".."', "must not be '.' or '..'"),
                             ("'../x'", "must not contain '/'"), ("lnk_out", "lies outside the data directory")]:
            with pytest.raises(psycopg.Error, match=f"Invalid database name .*{reason}"):
                conn.execute(f"USE {name}", prepare=False)
        assert rows(conn, "SELECT COUNT(*) AS n FROM t") == [(3,)]
        assert conn.execute("USE 'in.side'", prepare=False).statusmessage == "USE"
        conn.execute("CREATE TABLE inside (a BIGINT)")
        conn.execute("INSERT INTO inside VALUES (1)")
        assert (data / "in_side").is_dir()
        conn.execute("USE default", prepare=False)
        assert rows(conn, "SELECT COUNT(*) AS n FROM t") == [(3,)]
    assert list(outside.iterdir()) == []
    assert not {"______etc", "__", "___x"} & {p.name for p in data.iterdir()}


def test_connection_ending_inside_transaction_rolls_back(server):
    conn = server.connect()
    conn.execute("BEGIN")
    conn.execute("INSERT INTO t VALUES (40, 'open', 0, TRUE)")
    conn.execute("UPDATE t SET name = 'open' WHERE id = 1")
    conn.close()
    with server.connect() as other:
        assert rows(other, "SELECT COUNT(*) AS n FROM t WHERE id = 40") == [(0,)]
        assert rows(other, "SELECT name FROM t WHERE id = 1") == [("a",)]
        other.execute("UPDATE t SET name = 'mine' WHERE id = 1")
        assert rows(other, "SELECT name FROM t WHERE id = 1") == [("mine",)]


def test_interrupt_cancels_running_statement_and_stops(data_dir):
    srv = Server(data_dir)
    conn = srv.connect()
    outcome = {}

    def run():
        try:
            conn.execute("SELECT SUM(LENGTH(REPEAT(CAST(k AS TEXT), 20000))) AS n FROM big")
            outcome["r"] = "finished"
        except psycopg.Error as e:
            outcome["r"] = type(e).__name__

    t = threading.Thread(target=run)
    t.start()
    time.sleep(0.5)
    code, out, _ = srv.stop()
    t.join()
    conn.close()
    assert code == 0 and "Shutting down ZarnDB server..." in out
    # The statement was answered (cancelled, or finished if it was quicker).
    assert outcome["r"] in ("QueryCanceled", "finished")


def test_savepoints_as_drivers_use_them(server):
    with server.connect(autocommit=False) as conn:
        with conn.transaction():
            conn.execute("INSERT INTO t VALUES (50, 'outer', 0, TRUE)")
            with pytest.raises(ValueError):
                with conn.transaction():  # SAVEPOINT, then ROLLBACK TO and RELEASE it
                    conn.execute("INSERT INTO t VALUES (51, 'inner', 0, TRUE)")
                    raise ValueError
            with conn.transaction():
                conn.execute("INSERT INTO t VALUES (52, 'kept', 0, TRUE)")
        assert rows(conn, "SELECT id FROM t WHERE id >= 50 ORDER BY id") == [(50,), (52,)]


# A statement that runs for many seconds, in little memory, unless cancelled.
LONG_STATEMENT = "SELECT SUM((SELECT COUNT(*) FROM big b WHERE b.k < a.k)) AS n FROM big a"


def test_extended_protocol_refuses_a_second_statement(server):
    with server.connect() as conn:
        # A value bound to the first statement never carries a second along.
        with pytest.raises(pgerr.SyntaxError, match="cannot insert multiple commands into a prepared statement"):
            conn.execute("SELECT id FROM t WHERE id = %s; SELECT name FROM t", (1,))
        assert rows(conn, "SELECT id FROM t WHERE id = %s;", (1,)) == [(1,)]
    with wire.WireClient(server.port) as c:
        c.send(wire.parse("INSERT INTO t VALUES (70, 'x', 0, TRUE); DELETE FROM t"), wire.bind(), wire.execute(),
               wire.sync())
        got = c.until_ready()
        assert wire.kinds(got) == "EZ"
        assert wire.error_fields(got[0][1])["C"] == "42601"
        c.send(wire.query("SELECT COUNT(*) AS n FROM t"))
        assert wire.data_row(c.until_ready()[1][1]) == [b"3"]


@pytest.mark.parametrize("sql, bind_message", [
    # More values than placeholders, and fewer.
    ("SELECT id FROM t WHERE id = $1", wire.bind([b"1", b"2"])),
    ("SELECT id FROM t WHERE id = $1", wire.bind([])),
    # A length below -1 (NULL).
    ("SELECT id FROM t WHERE id = $1", wire.bind([b"1"], lengths=[-2])),
    # Format codes other than text and binary.
    ("SELECT id FROM t WHERE id = $1", wire.bind([b"1"], result_formats=[2])),
    ("SELECT id FROM t WHERE id = $1", wire.bind([b"1"], param_formats=[7])),
    # A result format per column for a different number of columns.
    ("SELECT id FROM t WHERE id = $1", wire.bind([b"1"], result_formats=[0, 1])),
    ("SELECT id, name, score FROM t WHERE id = $1", wire.bind([b"1"], result_formats=[0, 1])),
    # The same for a write: refused before it changes anything.
    ("INSERT INTO t VALUES ($1, 'w', 0, TRUE)", wire.bind([b"71"], result_formats=[0, 0])),
], ids=["more-values", "fewer-values", "length-minus-2", "result-format-2", "param-format-7",
        "two-formats-one-column", "two-formats-three-columns", "write-two-formats"])
def test_malformed_bind_is_refused_as_a_protocol_violation(server, sql, bind_message):
    with wire.WireClient(server.port) as c:
        c.send(wire.parse(sql), bind_message, wire.execute(), wire.sync())
        got = c.until_ready()
        assert "D" not in wire.kinds(got) and "C" not in wire.kinds(got)
        errors = [wire.error_fields(body) for kind, body in got if kind == "E"]
        assert [e["C"] for e in errors] == ["08P01"], errors
        # The session goes on, and nothing was written.
        c.send(wire.query("SELECT COUNT(*) AS n FROM t"))
        assert wire.data_row(c.until_ready()[1][1]) == [b"3"]


@pytest.mark.parametrize("minor, options", [(1, {}), (2, {"_pq_.some_option": "on"})])
def test_newer_protocol_minor_is_negotiated_down(server, minor, options):
    with wire.WireClient(server.port, startup=False) as c:
        c.send(wire.startup_packet(wire.PROTOCOL_3_0 + minor, user="zarn", database="zarn", **options))
        got = c.until_ready()
        assert got[0][0] == "v"
        body = got[0][1]
        assert body[:8] == bytes([0, 0, 0, 0, 0, 0, 0, len(options)])
        assert body[8:] == b"".join(wire.cstr(name) for name in options)
        assert "E" not in wire.kinds(got)
        c.send(wire.query("SELECT COUNT(*) AS n FROM t"))
        assert wire.data_row(c.until_ready()[1][1]) == [b"3"]


def rows_and_end(messages):
    """DataRow values, then the closing message: the tag, "suspended", or the error's SQLSTATE."""
    out = []
    for kind, body in messages:
        if kind == "D":
            out.append(int(wire.data_row(body)[0]))
        elif kind == "C":
            out.append(body.rstrip(b"\0").decode())
        elif kind == "s":
            out.append("suspended")
        elif kind == "E":
            out.append(wire.error_fields(body)["C"])
    return out


def test_portal_runs_once_and_a_row_limit_suspends_it(server):
    with wire.WireClient(server.port) as c:
        # Executing a portal again does not run its statement again.
        c.send(wire.parse("INSERT INTO t VALUES (60, 'once', 0, TRUE)"), wire.bind(),
               wire.execute(), wire.execute(), wire.execute(), wire.sync())
        assert rows_and_end(c.until_ready()) == ["INSERT 0 1", "55000"]
        c.send(wire.query("SELECT COUNT(*) AS n FROM t WHERE id = 60"))
        assert wire.data_row(c.until_ready()[1][1]) == [b"1"]

        # Rows leave a few per Execute; a limit that ends on the last row
        # suspends, and the next Execute answers none.
        c.send(wire.parse("SELECT id FROM t ORDER BY id"), wire.bind(),
               wire.execute(max_rows=3), wire.execute(max_rows=3), wire.execute(), wire.sync())
        assert rows_and_end(c.until_ready()) == [1, 2, 3, "suspended", 60, "SELECT 1", "SELECT 0"]
        c.send(wire.bind(), wire.execute(max_rows=4), wire.execute(max_rows=4), wire.sync())
        assert rows_and_end(c.until_ready()) == [1, 2, 3, 60, "suspended", "SELECT 0"]
        c.send(wire.bind(), wire.describe_portal(), wire.execute(max_rows=1), wire.execute(), wire.sync())
        assert rows_and_end(c.until_ready()) == [1, "suspended", 2, 3, 60, "SELECT 3"]

        # Sync ends the implicit transaction and its portals with it.
        c.send(wire.execute(), wire.sync())
        assert rows_and_end(c.until_ready()) == ["34000"]

        # Inside a transaction a portal outlives Sync, until COMMIT.
        c.send(wire.query("BEGIN"))
        c.until_ready()
        c.send(wire.bind(portal="p"), wire.execute("p", max_rows=2), wire.sync())
        assert rows_and_end(c.until_ready()) == [1, 2, "suspended"]
        c.send(wire.execute("p", max_rows=2), wire.sync())
        assert rows_and_end(c.until_ready()) == [3, 60, "suspended"]
        c.send(wire.query("COMMIT"))
        c.until_ready()
        c.send(wire.execute("p"), wire.sync())
        assert rows_and_end(c.until_ready()) == ["34000"]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_moves(pid, at_least, within):
    """Whether the process uses `at_least` seconds of CPU within `within` seconds."""
    start, deadline = cpu_seconds(pid), time.monotonic() + within
    while time.monotonic() < deadline:
        time.sleep(0.1)
        if cpu_seconds(pid) - start >= at_least:
            return True
    return False


@pytest.mark.parametrize("hang_up", ["reset", "close"])
def test_a_client_that_hangs_up_cancels_its_statement(server, hang_up):
    c = wire.WireClient(server.port)
    c.send(wire.query(LONG_STATEMENT))
    # The statement keeps a core busy...
    assert cpu_moves(server.proc.pid, 0.3, within=20)
    c.reset() if hang_up == "reset" else c.close()
    # ...until the hang-up cancels it and the server idles (two quiet
    # seconds in a row, soon after).
    deadline = time.monotonic() + 15
    while cpu_moves(server.proc.pid, 0.1, within=2):
        assert time.monotonic() < deadline, "the statement still runs"
    with server.connect() as conn:
        assert rows(conn, "SELECT COUNT(*) AS n FROM t") == [(3,)]


def test_silent_connections_time_out_and_the_cap_refuses_clearly(data_dir):
    srv = Server(data_dir, auth_timeout=1.0, max_connections=2)
    try:
        silent = [wire.WireClient(srv.port, startup=False, timeout=10) for _ in range(2)]
        time.sleep(0.2)
        # Every session slot is held: a new client is refused with 53300.
        with pytest.raises(psycopg.OperationalError, match="too many clients"):
            srv.connect()
        with wire.WireClient(srv.port, startup=False) as c:
            c.send(wire.startup_packet(user="zarn", database="zarn"))
            kind, body = c.read()
            assert kind == "E" and wire.error_fields(body)["C"] == "53300"
            assert wire.error_fields(body)["S"] == "FATAL"
        # The silent ones are dropped at their timeout, and the slots free.
        for s in silent:
            assert s.closed_by_server()
        time.sleep(0.2)
        with srv.connect() as conn:
            assert rows(conn, "SELECT COUNT(*) AS n FROM t") == [(3,)]
    finally:
        assert srv.stop()[0] == 0


def test_a_client_stalled_in_authentication_times_out(data_dir):
    srv = Server(data_dir, password="pw", auth_timeout=1.0)
    try:
        c = wire.WireClient(srv.port, startup=False, timeout=10)
        c.send(wire.startup_packet(user="zarn", database="zarn"))
        assert c.read()[0] == "R"  # the SASL request, left unanswered
        started = time.monotonic()
        assert c.closed_by_server()
        assert time.monotonic() - started < 9
    finally:
        assert srv.stop()[0] == 0


def test_past_the_cap_a_cancel_is_still_served_and_the_refusal_comes_at_once(data_dir):
    srv = Server(data_dir, auth_timeout=30.0, max_connections=1)
    try:
        with srv.connect() as conn:
            assert cancelled_while_running(conn, LONG_STATEMENT) == "cancelled"
            # The one session is in use; a few more connections wait to be
            # refused after their startup packet, the rest are refused unread.
            waiting = [wire.WireClient(srv.port, startup=False) for _ in range(10)]
            # The server may not have taken all of them in yet on a loaded
            # machine, so a probe can still get a waiting place (and then
            # hears nothing); probes stay open, so by the eleventh at the
            # latest one lies past the waiting places and is refused at once.
            refused = None
            for _ in range(11):
                probe = wire.WireClient(srv.port, startup=False, timeout=2)
                waiting.append(probe)
                try:
                    refused = probe.read()
                    break
                except TimeoutError:
                    continue
            assert refused is not None
            kind, body = refused
            assert kind == "E" and wire.error_fields(body)["C"] == "53300"
            for w in waiting:
                w.close()
    finally:
        assert srv.stop()[0] == 0


@pytest.mark.parametrize("kwargs", [{"auth_timeout": 0}, {"auth_timeout": float("nan")}, {"max_connections": 0}])
def test_limits_out_of_range_are_refused(tmp_path, kwargs):
    with pytest.raises(ValueError):
        zarndb.start_pg_server(str(tmp_path), port=0, **kwargs)


def thread_count(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("Threads:")).split()[1])


def test_waiting_connections_hold_no_thread_of_their_own(server):
    with server.connect() as conn:
        assert rows(conn, "SELECT COUNT(*) AS n FROM t") == [(3,)]
        before = thread_count(server.proc.pid)
        silent = [wire.WireClient(server.port, startup=False) for _ in range(40)]
        idle = [wire.WireClient(server.port) for _ in range(10)]
        assert all(wire.kinds(c.opening).endswith("Z") for c in idle)
        assert thread_count(server.proc.pid) <= before + 2
        for c in silent + idle:
            c.close()
        assert rows(conn, "SELECT COUNT(*) AS n FROM t") == [(3,)]


@pytest.fixture
def indexed_server(tmp_path):
    """A table of several column kinds with indexes on its integer and text keys."""
    d = tmp_path / "indexed"
    s = ZarnStorage(str(d / "zarndb"))
    s.execute("CREATE TABLE p (id BIGINT, name TEXT, score DOUBLE, ok BOOLEAN)")
    names = ["a", "b'c", "a\\b", "x'); DROP TABLE p; --", "17", "pg_x", ""]
    s.execute("INSERT INTO p VALUES " + ", ".join(
        f"({i}, '{names[i % len(names)].replace(chr(39), chr(39) * 2)}', {i / 4}, {'TRUE' if i % 2 else 'FALSE'})"
        for i in range(1, 301)))
    s.execute("CREATE INDEX p_id ON p (id)")
    s.execute("CREATE INDEX p_name ON p (name)")
    s.close()
    srv = Server(d)
    yield srv
    srv.stop()


def sql_literal(value):
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, (int, float)):
        return repr(value)
    return "'" + value.replace("'", "''") + "'"


def wire_answer(messages):
    """Rows as text tuples, sorted, or the SQLSTATE of the error."""
    for kind, body in messages:
        if kind == "E":
            return wire.error_fields(body)["C"]
    return sorted(tuple(v.decode() if v is not None else None for v in wire.data_row(body))
                  for kind, body in messages if kind == "D")


def psycopg_answer(conn, sql, value, prepare):
    try:
        with conn.cursor() as cur:
            cur.execute(sql.replace("{}", "%s"), [value], prepare=prepare)
            return sorted(tuple(None if v is None else str(v).lower() if isinstance(v, bool) else str(v)
                                for v in row) for row in cur.fetchall())
    except psycopg.Error as e:
        return e.sqlstate


@pytest.mark.parametrize("sql, values", [
    ("SELECT name FROM p WHERE id = {}", ["2", "+2", "-2", "2x", "", None, 2]),
    ("SELECT name FROM p WHERE id < {}", ["4", "4.5", 4]),
    ("SELECT id FROM p WHERE name = {}", ["b'c", "a\\b", "x'); DROP TABLE p; --", "17", "", None,
                                           "' OR '1'='1"]),
    ("SELECT id FROM p WHERE score = {}", ["1.25", "1", 1.25]),
    ("SELECT id FROM p WHERE ok = {} AND id < 5", [True, False, "true", None]),
    ("SELECT id FROM p WHERE id = {} OR name = {}", ["3"]),
    ("SELECT {} AS v", ["x'y", "a\\b", "1; DELETE FROM p", 7, None]),
])
def test_parameters_answer_as_their_literals(indexed_server, sql, values):
    # Every value bound through the extended protocol (untyped from the raw
    # client; typed or untyped as psycopg sends it, prepared and not) answers
    # what the same statement with the value written as a literal answers by
    # the simple protocol; none of them changes what the statement does.
    with wire.WireClient(indexed_server.port) as c, indexed_server.connect() as conn:
        for value in values:
            count = sql.count("{}")
            literal_sql = sql.format(*[sql_literal(value)] * count)
            c.send(wire.query(literal_sql))
            simple = wire_answer(c.until_ready())
            placeholders = sql.format(*[f"${i + 1}" for i in range(count)])
            text = None if value is None else str(value).lower() if isinstance(value, bool) else str(value)
            c.send(wire.parse(placeholders), wire.bind([None if text is None else text.encode()] * count),
                   wire.describe_portal(), wire.execute(), wire.sync())
            answers = [wire_answer(c.until_ready())]
            if count == 1:
                answers += [psycopg_answer(conn, sql, value, prepare) for prepare in (True, False)]
            for got in answers:
                # A value refused as its column's type (22P02) where the
                # literal fails in the engine: an error either way.
                assert got == simple or (isinstance(simple, str) and isinstance(got, str)), (literal_sql, got)
        c.send(wire.query("SELECT COUNT(*) AS n FROM p"))
        assert wire.data_row(c.until_ready()[1][1]) == [b"300"]


def test_untyped_parameter_takes_the_literals_route(indexed_server):
    # A lookup with its key bound as text of no declared type (as pgbench
    # -M prepared and psycopg's strings send it) reads by the index, as the
    # same statement with an integer literal does.
    def path(messages):
        plan = b"".join(v for kind, body in messages if kind == "D" for v in wire.data_row(body)).decode()
        return [line.split(":", 1)[1].strip() for line in plan.split("\n") if "Actual Path:" in line]

    with wire.WireClient(indexed_server.port) as c:
        c.send(wire.query("EXPLAIN ANALYZE SELECT score FROM p WHERE id = 77"))
        assert path(c.until_ready()) == ["index_accelerated_read"]
        c.send(wire.parse("EXPLAIN ANALYZE SELECT score FROM p WHERE id = $1"), wire.bind([b"77"]),
               wire.execute(), wire.sync())
        assert path(c.until_ready()) == ["index_accelerated_read"]


@pytest.mark.parametrize("sql, declared, described", [
    # Compared with a column: its type; elsewhere, or declared: as declared or text.
    ("SELECT name FROM p WHERE id = $1 AND score > $2 AND ok = $3 AND name = $4", (), [20, 701, 16, 25]),
    ("SELECT name FROM p WHERE $1 <= p.id", (), [20]),
    ("SELECT name FROM p WHERE id = $1", (23,), [23]),
    ("SELECT $1 AS v FROM p WHERE 'id = $2' = name", (), [25]),
    ("UPDATE p SET name = $1 WHERE id = $2", (), [25, 20]),
])
def test_undeclared_parameters_take_the_compared_column_type(indexed_server, sql, declared, described):
    with wire.WireClient(indexed_server.port) as c:
        c.send(wire.parse(sql, types=declared), wire.describe_statement(), wire.sync())
        got = c.until_ready()
        (body,) = [body for kind, body in got if kind == "t"]
        (n,) = struct.unpack_from("!h", body)
        assert list(struct.unpack_from(f"!{n}I", body, 2)) == described


@pytest.mark.parametrize("value", [b"2x", b"1.5", b"", b"1 OR 1=1", b"2; DELETE FROM p"])
def test_value_not_of_the_compared_column_type_is_refused(indexed_server, value):
    with wire.WireClient(indexed_server.port) as c:
        c.send(wire.parse("DELETE FROM p WHERE id = $1"), wire.bind([value]), wire.execute(), wire.sync())
        assert wire_answer(c.until_ready()) == "22P02"
        c.send(wire.query("SELECT COUNT(*) AS n FROM p"))
        assert wire.data_row(c.until_ready()[1][1]) == [b"300"]


def row_description(messages):
    """(name, type OID) of each field of the RowDescription among the messages; None for NoData."""
    for kind, body in messages:
        if kind == "n":
            return None
        if kind == "T":
            (n,) = struct.unpack_from("!h", body)
            fields, at = [], 2
            for _ in range(n):
                end = body.index(b"\0", at)
                name = body[at:end].decode()
                (oid,) = struct.unpack_from("!I", body, end + 7)
                fields.append((name, oid))
                at = end + 19
            return fields
    raise AssertionError(f"no description in {wire.kinds(messages)}")


@pytest.mark.parametrize("sql, runs, some_fail", [
    # Parameters typed from their columns; values refused as their type
    # (22P02) between good runs.
    ("SELECT id, name, score FROM p WHERE name = $1 OR score = $2 OR id = $3",
     [("b'c", "1.25", "3"), (None, "-0.5", "-4"), ("x'); DROP TABLE p; --", None, "8"), ("17", "2x", "9"),
      ("' OR '1'='1", "1e1", "+10"), ("", "0.75", None), ("a\\b", "NaN", "12"), ("17", "2", "2x"),
      ("pg_x", "-Infinity", "6"), ("b", "0.5", "7"), ("c'", "2.5", "11"), ("d", "3.5", "2x"), ("e", "1.5", "12")],
     True),
    # Untyped values whose literal kind changes from run to run.
    ("SELECT $1 AS v, $2 AS w, id FROM p WHERE id < 3",
     [("5", "x'y"), (None, "-3"), ("1.5", "true"), ("' OR 1=1 --", "-2.5"), ("7", "FALSE"), ("-0", ""),
      ("9223372036854775808", "1"), ("8", "y"), ("9", "z'z"), ("-4", "-5"), ("-6", "-7"), ("-8", "-9")], False),
    # An engine error between good runs.
    ("SELECT 10 / CAST($1 AS BIGINT) AS q, id FROM p WHERE id = CAST($2 AS BIGINT)",
     [("2", "4"), ("x", "5"), ("5", "6"), ("-5", "-1"), ("3", "7"), ("-2", "-3"), ("4", "8"), ("-1", "-4")], True),
])
def test_a_statement_prepared_once_answers_each_run_as_its_text(indexed_server, sql, runs, some_fail):
    # One Parse, then Bind/Describe/Execute per run: every run answers (rows,
    # description or SQLSTATE) what the same run answers with the prepared
    # road off, where each run's text is parsed; a failed run leaves the
    # next one whole.
    def run(c, values, statement):
        c.send(wire.bind([None if v is None else v.encode() for v in values], statement=statement),
               wire.describe_portal(), wire.execute(), wire.sync())
        got = c.until_ready()
        answer = wire_answer(got)
        return answer, None if isinstance(answer, str) else row_description(got)

    with wire.WireClient(indexed_server.port) as c, wire.WireClient(indexed_server.port) as text:
        text.send(wire.query("SET VARIABLE zarn_prepared_routes = 'off'"))
        assert wire.kinds(text.until_ready()) == "CZ"
        for client in (c, text):
            client.send(wire.parse(sql, name="s"), wire.describe_statement("s"), wire.sync())
            assert wire.kinds(client.until_ready()) in ("1tTZ", "1tnZ")
        outcomes = set()
        for values in runs:
            expected = run(text, values, "s")
            assert run(c, values, "s") == expected, values
            outcomes.add(isinstance(expected[0], str))
        assert outcomes == ({True, False} if some_fail else {False})
        c.send(wire.query("SELECT COUNT(*) AS n FROM p"))
        assert wire.data_row(c.until_ready()[1][1]) == [b"300"]


def _described(conn, name, sql):
    pg = conn.pgconn
    assert pg.prepare(name, sql.encode()).status == psycopg.pq.ExecStatus.COMMAND_OK
    res = pg.describe_prepared(name)
    return [res.fname(i).decode() for i in range(res.nfields)]


def test_a_statement_described_again_follows_its_tables_files_and_database(server, data_dir):
    # Descriptions are remembered by the server between statements and
    # connections; none may outlive the change that makes it wrong.
    with server.connect() as a, server.connect() as b:
        assert _described(a, b"s1", "SELECT * FROM t") == ["_id", "id", "name", "score", "ok"]
        assert _described(b, b"s1", "SELECT * FROM t") == ["_id", "id", "name", "score", "ok"]
        b.execute("ALTER TABLE t ADD COLUMN extra BIGINT")
        assert _described(a, b"s2", "SELECT * FROM t") == ["_id", "id", "name", "score", "ok", "extra"]
        # A change made by another process.
        db = ZarnStorage(str(data_dir / "zarndb"))
        db.execute("ALTER TABLE t ADD COLUMN z DOUBLE")
        db.close()
        assert _described(a, b"s3", "SELECT * FROM t") == ["_id", "id", "name", "score", "ok", "extra", "z"]
        # A file the statement reads.
        (data_dir / "in.csv").write_text("a,b\n1,2\n")
        assert _described(a, b"f1", "SELECT * FROM READ_CSV('in.csv')") == ["a", "b"]
        (data_dir / "in.csv").write_text("a,b,c\n1,2,3\n")
        assert _described(b, b"f1", "SELECT * FROM READ_CSV('in.csv')") == ["a", "b", "c"]
        # The same text in another database.
        b.execute("USE other")
        b.execute("CREATE TABLE t (only_here TEXT)")
        assert _described(b, b"s4", "SELECT * FROM t") == ["_id", "only_here"]
        assert _described(b, b"s4b", "SELECT * FROM t") == ["_id", "only_here"]
        assert _described(a, b"s4", "SELECT * FROM t") == ["_id", "id", "name", "score", "ok", "extra", "z"]
        # A table made inside an open transaction, described there and by
        # another connection.
        a.autocommit = False
        a.execute("CREATE TABLE fresh (v BIGINT)")
        a_fields = _described(a, b"s5", "SELECT * FROM fresh")
        b.execute("USE default")
        b_fields = _described(b, b"s5", "SELECT * FROM fresh")
        a.rollback()
        assert a_fields == ["_id", "v"]
        assert _described(b, b"s6", "SELECT * FROM fresh") == (["_id", "v"] if b_fields else [])


def test_keyed_reads_and_writes_answer_as_the_general_road(tmp_path):
    """pgbench's read/write mix by key over the wire: each SELECT's rows,
    column names and types, and each error, as a session with the pre-parse
    roads off gets them, while UPDATEs by key leave pending cells behind."""
    d = tmp_path / "data"
    s = ZarnStorage(str(d / "zarndb"))
    s.execute("CREATE TABLE acc (aid INTEGER, bid INTEGER, bal INTEGER, note TEXT)")
    s.execute("INSERT INTO acc VALUES " + ", ".join(f"({a}, 1, 0, 'n{a}')" for a in range(1, 301)))
    s.execute("CREATE INDEX acc_aid ON acc (aid)")
    s.use_table("acc")
    s.flush()
    s.close()
    srv = Server(d)
    try:
        fast, general = srv.connect(), srv.connect()
        rows(general, "SET VARIABLE zarn_preparse_routes = 'off'")

        def both(sql, prepare=None):
            out = []
            for conn in (fast, general):
                with conn.cursor() as cur:
                    try:
                        cur.execute(sql, prepare=prepare)
                        out.append(([(c.name, c.type_code) for c in cur.description], cur.fetchall()))
                    except psycopg.Error as e:
                        out.append((type(e).__name__, str(e)))
            assert out[0] == out[1], sql
            return out[0]

        for step, aid in enumerate([5, 17, 5, 299, 1]):
            assert rows(fast if step % 2 else general, f"UPDATE acc SET bal = bal + {step - 2} WHERE aid = {aid}") \
                == "UPDATE 1"
            for sql in [f"SELECT bal FROM acc WHERE aid = {aid}", f"SELECT note, bal, aid FROM acc WHERE aid = {aid}",
                        f"SELECT bal, bal FROM acc WHERE aid = {aid}"]:
                both(sql)
                both(sql, prepare=True)
        assert both("SELECT bal FROM acc WHERE aid = 5")[1] == [(-2,)]
        assert both("SELECT bal FROM acc WHERE aid = 1000")[1] == []
        for sql in ["SELECT nope FROM acc WHERE aid = 5", "SELECT bal FROM missing WHERE aid = 5"]:
            assert isinstance(both(sql)[0], str), sql
        fast.close()
        general.close()
    finally:
        code, _, err = srv.stop()
        assert code == 0, err
