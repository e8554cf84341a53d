"""DoGet of a 10,000,000-row, 4-column result from the Flight server (a child
process, client in this one) beside DuckDB's in-process Arrow export of the
same rows, in one run: rows per second, their ratio, and the time to the
first batch (the scan streams, so the first batch leaves before the scan
ends), and the server's CPU time per DoGet. Two more lines bound what the server can reach: pyarrow's own Flight
server handing out the same rows from memory (the gRPC transport alone on
this machine) and the client's IPC decode of the stream without a socket.

With "text" as the third argument the rows are one integer and one text
column of 100,003 distinct values instead of the four numeric columns.

Run: flock /tmp/bench.lock .venv/bin/python bench/flight_bench.py [rows] [repeats] [text]
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import duckdb
import numpy as np
import pyarrow as pa
import pyarrow.flight as fl

import zarndb
from zarndb import ZarnStorage

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
REPEATS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
TEXT = len(sys.argv) > 3 and sys.argv[3] == "text"
QUERY = "SELECT a, s FROM t" if TEXT else "SELECT a, b, c, d FROM t"
SCHEMA = "a BIGINT, s TEXT" if TEXT else "a BIGINT, b DOUBLE, c BIGINT, d BIGINT"


def columns():
    n = np.arange(ROWS, dtype=np.int64)
    if TEXT:
        names = np.char.add("name-", ((n * 7) % 100_003).astype(str))
        return {"a": n, "s": names.tolist()}
    return {"a": n, "b": n * 0.5, "c": n % 1000, "d": (n * 7) % 100_003}


def best(fn):
    """Fastest of REPEATS runs: (seconds, seconds to first batch, rows)."""
    runs = [fn() for _ in range(REPEATS)]
    return min(runs, key=lambda r: r[0])


def flight_run(client):
    start = time.perf_counter()
    reader = client.do_get(fl.Ticket(QUERY.encode()))
    first, rows = None, 0
    for chunk in reader:
        if first is None:
            first = time.perf_counter() - start
        rows += chunk.data.num_rows
    return time.perf_counter() - start, first, rows


class MemoryServer(fl.FlightServerBase):
    """The transport alone: pyarrow's own Flight server handing out a table
    already in memory in batches of the size DoGet sends, no engine behind."""

    def __init__(self, table):
        super().__init__("grpc://127.0.0.1:0")
        self.table = table

    def do_get(self, context, ticket):
        return fl.RecordBatchStream(pa.Table.from_batches(self.table.to_batches(max_chunksize=65536)))


def transport_run(client):
    start = time.perf_counter()
    rows = sum(chunk.data.num_rows for chunk in client.do_get(fl.Ticket(b"all")))
    return time.perf_counter() - start, None, rows


def process_cpu_seconds(pid):
    """User and system CPU seconds a process has spent so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def client_decode_seconds(client):
    """The client's own share: the same stream's batches read back from an
    in-memory IPC stream, with no server and no socket behind them."""
    table = client.do_get(fl.Ticket(QUERY.encode())).read_all()
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        for batch in table.to_batches():
            writer.write_batch(batch)
    buffer = sink.getvalue()
    def run():
        start = time.perf_counter()
        rows = sum(b.num_rows for b in pa.ipc.open_stream(buffer))
        return time.perf_counter() - start, None, rows
    return best(run)[0], table.num_rows, len(table.to_batches())


def duckdb_run(con):
    start = time.perf_counter()
    sql = con.sql(QUERY)
    reader = sql.to_arrow_reader(65536) if hasattr(sql, "to_arrow_reader") else sql.fetch_record_batch(65536)
    first, rows = None, 0
    for batch in reader:
        if first is None:
            first = time.perf_counter() - start
        rows += batch.num_rows
    return time.perf_counter() - start, first, rows


def duckdb_table_run(con):
    start = time.perf_counter()
    result = con.sql(QUERY).arrow()
    # Newer DuckDB answers a reader here, older a table.
    rows = (result.read_all() if isinstance(result, pa.RecordBatchReader) else result).num_rows
    took = time.perf_counter() - start
    return took, took, rows


def main():
    data = columns()
    with tempfile.TemporaryDirectory() as tmp:
        db = ZarnStorage(str(Path(tmp) / "zarndb"))
        db.execute(f"CREATE TABLE t ({SCHEMA})")
        db.use_table("t")
        db.store_columnar(data)
        db.flush()
        db.close()

        env = {**os.environ, "PYTHONPATH": str(Path(zarndb.__file__).parent.parent)}
        server = subprocess.Popen(
            [sys.executable, "-c", f"import zarndb; zarndb.start_flight_server({tmp!r}, port=0)"],
            stdout=subprocess.PIPE, text=True, env=env)
        banner = [server.stdout.readline() for _ in range(4)]
        port = int(re.search(r":(\d+)\n", banner[1]).group(1))
        try:
            client = fl.connect(f"grpc://127.0.0.1:{port}")
            flight_run(client)  # warm: the table's file mapped, the transport's threads started
            cpu_before = process_cpu_seconds(server.pid)
            f_secs, f_first, f_rows = best(lambda: flight_run(client))
            # The server's own work per DoGet: unlike rows per second, it
            # hardly moves with the load of the machine.
            f_cpu = (process_cpu_seconds(server.pid) - cpu_before) / REPEATS
            c_secs, c_rows, c_batches = client_decode_seconds(client)
        finally:
            server.send_signal(signal.SIGINT)
            server.wait()

    memory = MemoryServer(pa.table(data))
    threading.Thread(target=memory.serve, daemon=True).start()
    memory_client = fl.connect(f"grpc://127.0.0.1:{memory.port}")
    transport_run(memory_client)
    m_secs, _, m_rows = best(lambda: transport_run(memory_client))
    memory.shutdown()

    con = duckdb.connect()
    con.register("src", pa.table(data))
    con.execute("CREATE TABLE t AS SELECT * FROM src")
    con.unregister("src")
    duckdb_run(con)
    d_secs, d_first, d_rows = best(lambda: duckdb_run(con))
    t_secs, _, t_rows = best(lambda: duckdb_table_run(con))
    assert f_rows == d_rows == t_rows == ROWS, (f_rows, d_rows, t_rows)

    print(f"{ROWS:,} rows x {len(data)} columns ({SCHEMA}), best of {REPEATS}")
    print(f"  zarndb Flight DoGet (over gRPC):        {ROWS / f_secs / 1e6:8.1f} M rows/s   first batch {f_first * 1e3:7.2f} ms")
    print(f"  zarndb server CPU per DoGet:            {f_cpu * 1e3:8.1f} ms")
    print(f"  transport alone (pyarrow server, memory): {m_rows / m_secs / 1e6:8.1f} M rows/s")
    print(f"  client IPC decode alone ({c_batches} batches): {c_rows / c_secs / 1e6:8.1f} M rows/s")
    print(f"  duckdb Arrow reader (in-process):       {ROWS / d_secs / 1e6:8.1f} M rows/s   first batch {d_first * 1e3:7.2f} ms")
    print(f"  duckdb .arrow() whole (in-process):     {ROWS / t_secs / 1e6:8.1f} M rows/s")
    print(f"  ratio Flight / duckdb Arrow reader:      {d_secs / f_secs:.2f}x")
    print(f"  ratio Flight / duckdb .arrow():            {t_secs / f_secs:.2f}x")
    print(f"  ratio Flight / transport alone:            {m_secs / f_secs:.2f}x")


if __name__ == "__main__":
    main()
