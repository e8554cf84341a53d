"""The Arrow Flight server, driven by pyarrow.flight clients against a server
running in a child process (start_flight_server blocks until Ctrl-C)."""

import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pyarrow as pa
import pyarrow.flight as fl
import pytest

import zarndb
from zarndb import ZarnStorage

PYTHON_DIR = os.path.dirname(os.path.dirname(zarndb.__file__))


class Server:
    """start_flight_server in a child process on a free port."""

    def __init__(self, data_dir, env=None, **kwargs):
        args = ", ".join(f"{k}={v!r}" for k, v in {"port": 0, **kwargs}.items())
        code = f"import zarndb; zarndb.start_flight_server({str(data_dir)!r}, {args}); print('stopped', flush=True)"
        env = {**os.environ, "PYTHONPATH": PYTHON_DIR, **(env or {})}
        self.proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env)
        self.banner = [self.proc.stdout.readline() for _ in range(4)]
        found = re.search(r"grpc://(.*):(\d+)\n", self.banner[1])
        assert found, (self.banner, self.proc.stderr.read() if self.proc.poll() is not None else "")
        self.port = int(found.group(2))

    def client(self):
        return fl.connect(f"grpc://127.0.0.1:{self.port}")

    def threads(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(re.search(r"Threads:\s+(\d+)", f.read()).group(1))

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        out, err = self.proc.communicate(timeout=60)
        assert self.proc.returncode == 0, err
        assert out.strip() == "stopped"


@pytest.fixture
def data_dir(tmp_path):
    d = tmp_path / "data"
    d.mkdir()
    return d


@pytest.fixture
def server(data_dir):
    s = Server(data_dir)
    yield s
    s.stop()


def action(client, sql, **kwargs):
    results = list(client.do_action(fl.Action("sql", sql.encode()), **kwargs))
    assert len(results) == 1
    return json.loads(results[0].body.to_pybytes())["affected_rows"]


def fetch(client, sql, **kwargs):
    return client.do_get(fl.Ticket(sql.encode()), **kwargs).read_all()


def local(data_dir, sql):
    """The same statement run in this process, through the Arrow road."""
    db = ZarnStorage(str(data_dir / "zarndb"))
    try:
        return pa.ipc.open_stream(db._execute_arrow_ipc(sql)).read_all()
    finally:
        db.close()


def test_banner_names_the_listening_address(server, data_dir):
    assert server.banner[0] == "ZarnDB Arrow Flight Server\n"
    assert server.banner[1] == f"  Listening on: grpc://127.0.0.1:{server.port}\n"
    assert server.banner[2] == f"  Data dir:     {data_dir}\n"
    assert server.banner[3] == f'  Python:       pyarrow.flight.connect("grpc://127.0.0.1:{server.port}")\n'


KINDS = ("i INT, t TINYINT, s SMALLINT, b BIGINT, u UBIGINT, f DOUBLE, r REAL, txt TEXT, ok BOOLEAN, d DATE, "
         "ts TIMESTAMP, v FLOAT32_VECTOR")
KIND_ROWS = ("(1, -2, 300, 9000000000, 9223372036854775807, 1.5, 2.5, 'a', true, '2024-01-02', "
             "'2024-01-02 03:04:05', '[1, 2, 3]'), "
             "(2, 3, -4, -5, 0, -0.25, 0.5, 'émoji ✓', false, '1999-12-31', '1999-12-31 23:59:59', '[0.5, 0, -1]'), "
             "(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)")


@pytest.mark.parametrize("sql", [
    "SELECT * FROM kinds",                               # streamed where it can be
    "SELECT i, txt, ok FROM kinds WHERE i >= 1",         # a filtered projection
    "SELECT * FROM kinds ORDER BY i DESC",               # materialised
    "SELECT i, count(*) AS n FROM kinds GROUP BY i ORDER BY i",
    "SELECT * FROM kinds WHERE txt = 'nothing'",         # no rows: the schema alone
    "SHOW TABLES",
])
def test_every_column_kind_arrives_as_the_engine_answers_it(server, data_dir, sql):
    c = server.client()
    action(c, f"CREATE TABLE kinds ({KINDS})")
    assert action(c, f"INSERT INTO kinds VALUES {KIND_ROWS}") == 3
    expected = local(data_dir, sql)
    got = fetch(c, sql)
    assert got.schema == expected.schema
    assert got.to_pydict() == expected.to_pydict()
    schema = c.get_schema(fl.FlightDescriptor.for_command(sql)).schema
    assert schema == expected.schema
    info = c.get_flight_info(fl.FlightDescriptor.for_command(sql))
    assert info.schema == expected.schema
    assert (info.total_records, info.total_bytes) == (-1, -1)
    assert [e.ticket.ticket for e in info.endpoints] == [sql.encode()]
    assert list(info.endpoints[0].locations) == []


@pytest.fixture
def big(data_dir):
    """A table of 1,000,000 rows, n from 0 in order."""
    n = 1_000_000
    db = ZarnStorage(str(data_dir / "zarndb"))
    db.execute("CREATE TABLE big (n BIGINT, f DOUBLE, s TEXT, g BIGINT)")
    db.use_table("big")
    db.store_columnar({"n": np.arange(n, dtype=np.int64), "f": np.arange(n) * 0.5,
                       "s": [f"s{i % 100}" for i in range(n)], "g": np.arange(n, dtype=np.int64) % 7})
    db.flush()
    db.close()
    return n


@pytest.mark.parametrize("sql,rows", [
    ("SELECT * FROM big", 1_000_000),                      # streamed from the scan
    ("SELECT n, s FROM big WHERE g = 3", 142_857),         # streamed and filtered
    ("SELECT n, f FROM big ORDER BY n DESC", 1_000_000),   # materialised, then sliced
])
def test_a_large_result_arrives_in_several_batches_with_every_row_once(server, big, sql, rows):
    reader = server.client().do_get(fl.Ticket(sql.encode()))
    sizes, values = [], []
    for chunk in reader:
        sizes.append(chunk.data.num_rows)
        values.append(chunk.data.column("n").to_numpy())
    n = np.concatenate(values)
    assert len(sizes) > 1 and max(sizes) <= 65536
    assert len(n) == rows and len(np.unique(n)) == rows
    if "g = 3" in sql:
        assert set(n % 7) == {3}


@pytest.mark.parametrize("sql", [
    "SELECT * FROM holes",                          # every row group, NULLs on both sides of their edges
    "SELECT s, n FROM holes WHERE n >= 60000 AND n < 140000",
    "SELECT f FROM holes WHERE s = 's3'",
])
def test_streamed_rows_equal_the_engine_answer_row_for_row(server, data_dir, sql):
    n = 300_000
    db = ZarnStorage(str(data_dir / "zarndb"))
    db.execute("CREATE TABLE holes (n BIGINT, f DOUBLE, s TEXT)")
    db.use_table("holes")
    db.store_columnar({"n": np.arange(n, dtype=np.int64),
                       "f": [None if i % 5 == 0 else i * 0.5 for i in range(n)],
                       "s": [None if i % 7 == 0 else f"s{i % 13}" for i in range(n)]})
    db.flush()
    db.close()
    expected = local(data_dir, sql)
    got = fetch(server.client(), sql)
    assert got.schema == expected.schema
    assert got.num_rows == expected.num_rows > 0
    assert got.equals(expected)


def text_of(i):
    """NULLs, empty texts and multi-byte ones, nearly every one distinct."""
    return None if i % 7 == 0 else "" if i % 11 == 0 else f"é{i}✓" * (i % 3 + 1)


def stored_texts(data_dir, n, compression=None):
    db = ZarnStorage(str(data_dir / "zarndb"))
    db.execute("CREATE TABLE texts (n BIGINT, s TEXT)")
    db.use_table("texts")
    if compression:
        db.set_compression(compression)
    db.store_columnar({"n": np.arange(n, dtype=np.int64), "s": [text_of(i) for i in range(n)]})
    db.flush()
    return db


# Stored text leaves a settled row group as it lies in the file; every other
# state of the rows takes the decoding road. Each must give the engine's
# answer row for row.
@pytest.mark.parametrize("state", ["settled", "compressed", "deleted inside", "deleted at the end", "pending rows",
                                   "updated cells"])
def test_stored_text_arrives_as_the_engine_reads_it(server, data_dir, state):
    n = 150_000
    db = stored_texts(data_dir, n, compression="zstd" if state == "compressed" else None)
    if state == "deleted inside":
        db.execute("DELETE FROM texts WHERE n % 13 = 4")
    elif state == "deleted at the end":  # the last group's first rows still run unbroken
        db.execute(f"DELETE FROM texts WHERE n >= {n - 1000}")
    elif state == "pending rows":
        db.execute("INSERT INTO texts VALUES (-1, 'pending ✓'), (-2, NULL)")
    elif state == "updated cells":
        db.execute("UPDATE texts SET s = 'changed ✓' WHERE n % 17 = 5")
        db.execute("UPDATE texts SET s = NULL WHERE n % 19 = 6")
    db.close()
    for sql in ["SELECT * FROM texts", "SELECT s FROM texts WHERE n >= 70000"]:
        expected = local(data_dir, sql)
        got = fetch(server.client(), sql)
        assert got.schema == expected.schema
        assert got.num_rows == expected.num_rows > 0
        assert got.equals(expected), sql


@pytest.mark.parametrize("replaced", [False, True])
def test_a_table_dropped_while_its_text_streams_still_arrives_whole(server, data_dir, replaced):
    n = 400_000
    stored_texts(data_dir, n).close()
    expected = local(data_dir, "SELECT * FROM texts")
    reader = server.client().do_get(fl.Ticket(b"SELECT * FROM texts"))
    first = reader.read_chunk().data
    c = server.client()
    assert action(c, "DROP TABLE texts") == 0
    if replaced:
        action(c, "CREATE TABLE texts (n BIGINT, s TEXT)")
        assert action(c, "INSERT INTO texts VALUES (7, 'new ✓')") == 1
    rest = [first] + [chunk.data for chunk in reader]
    assert pa.Table.from_batches(rest).equals(expected)
    if replaced:
        assert fetch(c, "SELECT n, s FROM texts").to_pydict() == {"n": [7], "s": ["new ✓"]}
    else:
        with pytest.raises(pa.ArrowKeyError, match="texts"):
            fetch(c, "SELECT * FROM texts")


def test_damaged_text_offsets_are_an_error_and_the_server_goes_on(server, data_dir):
    n = 5000
    db = ZarnStorage(str(data_dir / "zarndb"))
    db.execute("CREATE TABLE damaged (s TEXT)")
    db.use_table("damaged")
    db.store_columnar({"s": [f"{i:06d}" for i in range(n)]})  # six bytes each
    db.flush()
    db.close()
    path = data_dir / "damaged.zarn"
    content = bytearray(path.read_bytes())
    run = np.arange(0, 6 * 8, 6, dtype="<u4").tobytes()  # the offsets of the first eight texts
    at = content.find(run)
    assert at > 0 and content.find(run, at + 1) < 0
    content[at + 8:at + 12] = (2**31 - 1).to_bytes(4, "little")  # the third text now ends far past the data
    path.write_bytes(bytes(content))
    with pytest.raises(fl.FlightError):
        fetch(server.client(), "SELECT s FROM damaged")
    assert fetch(server.client(), "SELECT 1 AS one").to_pydict() == {"one": [1]}


@pytest.mark.parametrize("sql", ["SELECT * FROM wide", "SELECT * FROM wide ORDER BY n DESC"])
def test_wide_rows_arrive_in_messages_of_bounded_size(server, data_dir, sql):
    n, width = 400, 100_000  # 40 MB of text in one row group
    db = ZarnStorage(str(data_dir / "zarndb"))
    db.execute("CREATE TABLE wide (n BIGINT, t TEXT)")
    db.use_table("wide")
    db.store_columnar({"n": np.arange(n, dtype=np.int64), "t": [chr(97 + i % 26) * width for i in range(n)]})
    db.flush()
    db.close()
    chunks = list(server.client().do_get(fl.Ticket(sql.encode())))
    assert len(chunks) >= 3
    assert all(c.data.nbytes <= 17 * 2**20 for c in chunks)
    got = pa.Table.from_batches([c.data for c in chunks])
    assert got.equals(local(data_dir, sql))


@pytest.mark.parametrize("call,payload,error,message", [
    ("get", b"SELECT * FROM missing", pa.ArrowKeyError, "missing"),
    ("get", b"SELEC 1", pa.ArrowInvalid, "parse"),
    ("get", b"\xff\xfe", pa.ArrowInvalid, "Ticket must be valid UTF-8 SQL"),
    ("get", b" \n ", pa.ArrowInvalid, "Empty SQL in ticket"),
    ("get", b"INSERT INTO t VALUES (1)", pa.ArrowInvalid, "run writes with DoAction"),
    ("get", b"SELECT * FROM read_csv('/etc/passwd')", Exception, ""),
    ("info", b"   ", pa.ArrowInvalid, "Empty SQL"),
    ("info", b"\xc3", pa.ArrowInvalid, "FlightDescriptor.cmd must be valid UTF-8 SQL"),
    ("info", b"DROP TABLE t", pa.ArrowInvalid, "run writes with DoAction"),
    ("schema", b"\xc3", pa.ArrowInvalid, "cmd must be valid UTF-8 SQL"),
    ("schema", b"SELECT nope FROM t", Exception, "nope"),
    ("action", b"\xc3", pa.ArrowInvalid, "Action body must be valid UTF-8 SQL"),
    ("action", b"INSERT INTO missing VALUES (1)", Exception, "missing"),
])
def test_failures_arrive_as_flight_statuses_and_the_server_goes_on(server, call, payload, error, message):
    c = server.client()
    action(c, "CREATE TABLE t (a INT)")
    run = {
        "get": lambda: c.do_get(fl.Ticket(payload)).read_all(),
        "info": lambda: c.get_flight_info(fl.FlightDescriptor.for_command(payload)),
        "schema": lambda: c.get_schema(fl.FlightDescriptor.for_command(payload)),
        "action": lambda: list(c.do_action(fl.Action("sql", payload))),
    }[call]
    with pytest.raises(error) as err:
        run()
    assert message.lower() in str(err.value).lower()
    assert fetch(c, "SELECT count(*) AS n FROM t").to_pydict() == {"n": [0]}


def test_files_outside_the_data_directory_are_out_of_reach(server, tmp_path):
    outside = tmp_path / "outside.csv"
    outside.write_text("a\n1\n")
    c = server.client()
    with pytest.raises(Exception) as err:
        fetch(c, f"SELECT * FROM read_csv('{outside}')")
    assert "outside" in str(err.value) or "data directory" in str(err.value) or "not allowed" in str(err.value)


def test_relative_file_paths_are_taken_from_the_data_directory(server, data_dir):
    (data_dir / "in.csv").write_text("a,b\n7,x\n8,y\n")
    c = server.client()
    assert fetch(c, "SELECT a, b FROM read_csv('in.csv') ORDER BY a").to_pydict() == {"a": [7, 8], "b": ["x", "y"]}
    action(c, "CREATE TABLE t (id BIGINT)")
    action(c, "INSERT INTO t VALUES (1), (2)")
    action(c, "COPY t TO 'out.csv' (FORMAT CSV, HEADER true)")
    assert (data_dir / "out.csv").read_text().splitlines() == ["_id,id", "1,1", "2,2"]
    with pytest.raises(pa.ArrowInvalid, match="outside the data directory"):
        fetch(c, "SELECT * FROM read_csv('../in.csv')")


def test_writes_run_once_through_do_action_and_never_through_schema_calls_or_tickets(server):
    c = server.client()
    assert action(c, "CREATE TABLE t (a INT)") == 0
    assert action(c, "INSERT INTO t VALUES (1), (2), (3)") == 3
    insert = "INSERT INTO t VALUES (4)"
    for attempt in (lambda: c.get_flight_info(fl.FlightDescriptor.for_command(insert)),
                    lambda: c.get_schema(fl.FlightDescriptor.for_command(insert)),
                    lambda: fetch(c, insert), lambda: fetch(c, insert)):
        with pytest.raises(pa.ArrowInvalid):
            attempt()
    assert fetch(c, "SELECT a FROM t ORDER BY a").to_pydict() == {"a": [1, 2, 3]}
    # Any action type runs its body; a query counts its rows.
    assert action(c, "SELECT * FROM t WHERE a > 1") == 2
    assert [(a.type, a.description) for a in c.list_actions()] == [
        ("sql", "Execute DML/DDL. Body = UTF-8 SQL. Returns {affected_rows:N}.")]
    assert list(c.list_flights()) == []


def test_a_memory_budget_failure_arrives_as_no_internal_error(data_dir):
    db = ZarnStorage(str(data_dir / "zarndb"))
    db.create_table("m", {"k": "int64"})
    db.store_columnar({"k": list(range(20000))})
    db.close()
    s = Server(data_dir, env={"DODI_RIREV_IVADOD_OR": "1"})  # MiB: 20000 groups need more
    try:
        c = s.client()
        with pytest.raises(fl.FlightError) as err:
            fetch(c, "SELECT k, COUNT(*) AS n FROM m GROUP BY k")
        assert "query memory budget exceeded" in str(err.value)
        assert not isinstance(err.value, fl.FlightInternalError)
        assert fetch(c, "SELECT COUNT(*) AS n FROM m").to_pydict() == {"n": [20000]}
    finally:
        s.stop()


def test_put_and_exchange_are_not_implemented(server):
    c = server.client()
    descriptor = fl.FlightDescriptor.for_command(b"t")
    with pytest.raises(pa.ArrowNotImplementedError, match="do_put not yet implemented"):
        writer, _ = c.do_put(descriptor, pa.schema([("a", pa.int64())]))
        writer.write_table(pa.table({"a": [1]}))
        writer.close()
    with pytest.raises(pa.ArrowNotImplementedError, match="do_exchange not implemented"):
        writer, reader = c.do_exchange(descriptor)
        writer.begin(pa.schema([("a", pa.int64())]))
        reader.read_all()


def test_the_schema_cache_never_answers_a_changed_table_with_its_old_schema(server, data_dir):
    c = server.client()
    action(c, "CREATE TABLE t (a INT)")
    action(c, "INSERT INTO t VALUES (1)")
    sql = fl.FlightDescriptor.for_command("SELECT * FROM t")
    assert c.get_schema(sql).schema.names == ["_id", "a"]
    assert c.get_schema(sql).schema.names == ["_id", "a"]
    action(c, "ALTER TABLE t ADD COLUMN b TEXT")
    assert c.get_schema(sql).schema.names == ["_id", "a", "b"]
    assert c.get_flight_info(sql).schema.names == ["_id", "a", "b"]
    # A change made by another process is seen too.
    db = ZarnStorage(str(data_dir / "zarndb"))
    db.execute("ALTER TABLE t ADD COLUMN z DOUBLE")
    db.close()
    assert c.get_schema(sql).schema.names == ["_id", "a", "b", "z"]
    assert fetch(c, "SELECT * FROM t").schema.names == ["_id", "a", "b", "z"]
    # A file the statement reads: its change moves no table's counter.
    csv = data_dir / "in.csv"
    csv.write_text("a,b\n1,2\n")
    read = fl.FlightDescriptor.for_command(f"SELECT * FROM READ_CSV('{csv}')")
    assert c.get_schema(read).schema.names == ["a", "b"]
    csv.write_text("a,b,c\n1,2,3\n")
    assert c.get_schema(read).schema.names == ["a", "b", "c"]


def test_concurrent_clients_each_get_their_own_answers(server):
    setup = server.client()
    action(setup, "CREATE TABLE t (k INT, v INT)")
    errors = []

    def worker(k):
        try:
            c = server.client()
            for i in range(20):
                assert action(c, f"INSERT INTO t VALUES ({k}, {i})") == 1
                got = fetch(c, f"SELECT v FROM t WHERE k = {k}").column("v").to_pylist()
                assert sorted(got) == list(range(i + 1))
        except Exception as e:  # reported below, with the thread's own failure
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert fetch(setup, "SELECT count(*) AS n FROM t").to_pydict() == {"n": [160]}


@pytest.mark.parametrize("sql", ["SELECT * FROM big", "SELECT n, f FROM big ORDER BY n DESC"])
def test_a_client_that_leaves_mid_stream_does_not_stop_the_server(server, big, sql):
    for _ in range(5):
        c = server.client()
        reader = c.do_get(fl.Ticket(sql.encode()))
        assert reader.read_chunk().data.num_rows > 0
        reader.cancel()
        c.close()
    assert fetch(server.client(), "SELECT count(*) AS n FROM big").to_pydict() == {"n": [1_000_000]}
    # Stopping waits for every statement's job to end: a job left blocked on
    # a client that went away would hang it.
    server.stop()
    server.stop = lambda: None


def test_a_password_requires_basic_credentials_then_the_bearer_token(data_dir):
    s = Server(data_dir, password="s3cret")
    try:
        c = s.client()
        for call in (lambda: action(c, "CREATE TABLE t (a INT)"), lambda: fetch(c, "SELECT 1"),
                     lambda: list(c.list_actions())):
            with pytest.raises(fl.FlightUnauthenticatedError):
                call()
        with pytest.raises(fl.FlightUnauthenticatedError):
            c.authenticate_basic_token("user", "wrong")
        header = c.authenticate_basic_token("user", "s3cret")
        options = fl.FlightCallOptions(headers=[header])
        assert action(c, "CREATE TABLE t (a INT)", options=options) == 0
        assert action(c, "INSERT INTO t VALUES (7)", options=options) == 1
        assert fetch(c, "SELECT a FROM t", options=options).to_pydict() == {"a": [7]}
        forged = fl.FlightCallOptions(headers=[(b"authorization", b"Bearer 0123456789abcdef")])
        with pytest.raises(fl.FlightUnauthenticatedError):
            fetch(c, "SELECT a FROM t", options=forged)
    finally:
        s.stop()


def test_without_a_password_calls_need_no_credentials(server):
    c = server.client()
    # Handshake answers an empty stream: no token is issued or needed.
    assert c.authenticate_basic_token("user", "anything") == (b"", b"")
    assert action(c, "CREATE TABLE t (a INT)") == 0
    assert fetch(c, "SELECT count(*) AS n FROM t").to_pydict() == {"n": [0]}


@pytest.mark.parametrize("kwargs,error,message", [
    ({"host": "0.0.0.0"}, RuntimeError, "without a password"),
    ({"host": "192.168.1.10"}, RuntimeError, "without a password"),
    ({"host": "[::]"}, RuntimeError, "without a password"),
    ({"host": "localhost"}, RuntimeError, "Flight server error: invalid socket address syntax"),
    ({"host": "127.0.0.1 x"}, RuntimeError, "invalid socket address syntax"),
    ({"port": 70000}, OverflowError, "65535"),
    ({"port": "1"}, TypeError, "port"),
    ({"host": "127.0.0.1", "password": ""}, RuntimeError, "must not be empty"),
])
def test_refused_settings_start_nothing(tmp_path, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        zarndb.start_flight_server(str(tmp_path), **kwargs)


@pytest.mark.parametrize("host,connect", [("::1", "[::1]"), ("[::1]", "[::1]"), ("127.1", "127.0.0.1")])
def test_every_loopback_spelling_listens_without_a_password(data_dir, host, connect):
    s = Server(data_dir, host=host)
    try:
        assert f"grpc://{connect}:{s.port}" in s.banner[1]
        c = fl.connect(f"grpc://{connect}:{s.port}")
        assert fetch(c, "SELECT 1 AS n").to_pydict() == {"n": [1]}
    finally:
        s.stop()


def test_a_non_loopback_address_with_a_password_listens(data_dir):
    s = Server(data_dir, host="0.0.0.0", password="pw")
    try:
        c = s.client()
        header = c.authenticate_basic_token("any", "pw")
        assert fetch(c, "SELECT 1 AS one", options=fl.FlightCallOptions(headers=[header])).to_pydict() == {
            "one": [1]}
    finally:
        s.stop()



def test_a_statement_cut_short_by_shutdown_never_arrives_as_an_answer(server, big):
    client = server.client()
    outcome = {}

    def read():
        try:
            # Runs for a long time before its one row.
            outcome["table"] = fetch(client, "SELECT SUM((SELECT COUNT(*) FROM big b WHERE b.n < a.n)) AS x FROM big a")
        except fl.FlightError as e:
            outcome["error"] = e

    t = threading.Thread(target=read)
    t.start()
    time.sleep(1.0)
    server.stop()
    server.stop = lambda: None
    t.join()
    assert "table" not in outcome, outcome["table"].schema
    assert isinstance(outcome["error"], (fl.FlightUnavailableError, fl.FlightCancelledError)), outcome["error"]
