"""The PostgreSQL wire-protocol server driven by real clients: psycopg
(simple and extended protocol) and psql. Each server runs in a child
process (start_pg_server blocks until Ctrl-C) on a port the system picks."""

import math
from decimal import Decimal
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

psycopg = pytest.importorskip("psycopg")
from psycopg import errors as pgerr  # noqa: E402

from zarndb._core import ZarnStorage  # noqa: E402
import zarndb  # noqa: E402

PSQL = shutil.which("psql")
PYTHONPATH = os.path.dirname(os.path.dirname(zarndb.__file__))


class Server:
    def __init__(self, data_dir, host="127.0.0.1", password=None):
        self.data_dir = str(data_dir)
        args = f"{self.data_dir!r}, host={host!r}, port=0, password={password!r}"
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


def test_cancel_request_stops_running_statement(server):
    with server.connect() as conn:
        done = {}

        def run():
            try:
                conn.execute("SELECT SUM(LENGTH(REPEAT(CAST(k AS TEXT), 20000))) AS n FROM big")
                done["result"] = "finished"
            except pgerr.QueryCanceled:
                done["result"] = "cancelled"

        t = threading.Thread(target=run)
        t.start()
        while not done and t.is_alive():
            time.sleep(0.2)
            conn.cancel()
        t.join()
        assert done["result"] == "cancelled"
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
     "tables"),
    (PGBENCH_PROBE.format("t"), [("1", None, "0")]),
    (PGBENCH_PROBE.format("missing"), []),
])
@pytest.mark.parametrize("protocol", ["simple", "extended"])
def test_catalog_questions(server, sql, expected, protocol):
    with server.connect() as conn:
        cur = psycopg.ClientCursor(conn) if protocol == "simple" else conn.cursor()
        got = cur.execute(sql).fetchall()
        if expected == "tables":
            assert sorted(r[2] for r in got) == ["big", "bl", "t"]
        else:
            assert got == expected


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
