"""Running a statement with a family of fast routes on and off.

Every route must answer exactly as the general road does. The general road is
what a statement takes when its route family is switched off for the session
(`SET VARIABLE zarn_<family>_routes = 'off'`, or `zarn_all_routes` for every
family), so a test runs the statement both ways and compares the answers.
"""
import math

from zarndb._core import ZarnStorage

# Where a table's rows are when the statements run.
STORAGE_STATES = ["file", "log_rows", "pending_rows", "deletes", "updates", "updates_flushed", "memory_db"]

# States in which every row lies in the table file as reads see it.
SETTLED_STATES = ("file", "updates_flushed")


def open_db(tmp_path, state):
    if state == "memory_db":
        return ZarnStorage(f"zarndb_memory:{tmp_path.name}/db", drop_if_exists=True)
    return ZarnStorage(str(tmp_path / "db"))


def damaged_and_reopened(db, tmp_path, table, positions):
    """Closes `db`, flips the bytes of the table's file at `positions` (a
    range, or a function of the file's size giving one) and answers the
    database opened again on it with `table` in use."""
    db.close()
    path = next(tmp_path.rglob(f"{table}.zarn"))
    data = bytearray(path.read_bytes())
    for at in (positions(len(data)) if callable(positions) else positions):
        data[at] ^= 0x5A
    path.write_bytes(bytes(data))
    reopened = open_db(tmp_path, "file")
    reopened.use_table(table)
    return reopened


def fill(db, table, schema, rows, state, replacement=None):
    """Creates `table` with `schema`, stores `rows` and leaves them in `state`:
    file (all in the table file), log_rows (in the row log, never flushed),
    pending_rows (flushed, then a few more rows held in memory), deletes and
    updates (flushed, then some rows deleted or replaced: pending changes),
    updates_flushed (updates, then flushed again: the changes in the file),
    memory_db (an in-memory database). Returns the ids of the live rows."""
    db.create_table(table, schema)
    db.use_table(table)
    split = len(rows) - max(1, len(rows) // 10) if state == "pending_rows" else len(rows)
    ids = [db.store(r) for r in rows[:split]]
    if state in ("file", "pending_rows", "deletes", "updates"):
        db.flush()
    ids += [db.store(r) for r in rows[split:]]
    if state == "deletes":
        gone = set(ids[::7])
        for rid in gone:
            db.delete(rid)
        ids = [i for i in ids if i not in gone]
    if state in ("updates", "updates_flushed"):
        for n, rid in enumerate(ids[::5]):
            db.replace(rid, replacement(n) if replacement else rows[(n * 3) % len(rows)])
    if state == "updates_flushed":
        db.flush()
    return ids


def store_groups(db, schema, columns, groups, group_rows, state, log_groups, pending_rows):
    """Creates table "t" of `schema` and stores `groups` row groups of
    `group_rows` rows, columns(start, end) giving the columns of rows
    [start, end). In state log_rows the last `log_groups` groups' rows go to
    the pending-row log instead; in state pending_rows `pending_rows` more
    rows are then held in memory."""
    db.create_table("t", schema)
    db.use_table("t")
    rows = groups * group_rows
    stored = groups - log_groups if state == "log_rows" else groups
    for g in range(stored):
        db.store_columnar(columns(g * group_rows, (g + 1) * group_rows))
        db.flush()
    if state == "log_rows":
        db.store_rows_delta(rows_of(columns(stored * group_rows, rows)))
    if state == "pending_rows":
        for r in rows_of(columns(rows, rows + pending_rows)):
            db.store(r)


def rows_of(cols):
    """Row maps of a map of columns."""
    return [dict(zip(cols, r)) for r in zip(*cols.values())]


# A table of every cell kind some reads hand back otherwise than the
# general road's read (vectors, blobs, bytes, timestamps).
WIDE = {"n": "int64", "s": "string", "v": "float32_vector", "b": "blob", "bn": "binary", "ts": "timestamp",
        "d": "float64"}


def wide_rows():
    return [{"n": i, "s": "a" if i % 2 else "b", "v": [float(i), 1.0, 2.0], "b": bytes([i, 0, 255]),
             "bn": bytes([i]), "ts": 1700000000000000 + i, "d": i * 0.5} for i in range(12)]


def wide_replacement(n):
    return {"n": 100 + n, "s": "a", "v": [9.0, 9.0, 9.0], "b": b"zz", "bn": b"q", "ts": 5, "d": 1.0}


def filled_db(tmp_path_factory, state, schema, rows, replacement=None):
    """A database of its own holding table "t" of `rows` left in `state`
    (see fill)."""
    db = open_db(tmp_path_factory.mktemp(f"t_{state}"), state)
    fill(db, "t", schema, rows, state, replacement)
    return db


DUCKDB_TYPES = {"int64": "BIGINT", "string": "VARCHAR", "float64": "DOUBLE"}


def duckdb_peer(duckdb, schema, rows):
    """A DuckDB connection holding table "t" of `rows`, its columns as
    `schema` names and types them."""
    con = duckdb.connect()
    con.execute("CREATE TABLE t (" + ", ".join(f"{c} {DUCKDB_TYPES[k]}" for c, k in schema.items()) + ")")
    con.executemany(f"INSERT INTO t VALUES ({', '.join('?' * len(schema))})", [[r[c] for c in schema] for r in rows])
    return con


def file_and_duckdb(tmp_path, duckdb, schema, rows):
    """Table "t" of `rows` all in its file, and the same in DuckDB."""
    db = open_db(tmp_path, "file")
    fill(db, "t", schema, rows, "file")
    return db, duckdb_peer(duckdb, schema, rows)


def routes_taken(db, sql):
    """The routes EXPLAIN ANALYZE shows the statement took (none: the
    general road)."""
    plan = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0]
    return [line.split(":", 1)[1].strip() for line in plan.split("\n") if line.strip().startswith("Actual Path:")]


def normalise(value):
    if isinstance(value, float) and math.isnan(value):
        return "NaN"
    if isinstance(value, list):
        return [normalise(v) for v in value]
    return value


def answer(db, sql):
    """The statement's columns, or the error text it raised."""
    try:
        result = db.execute(sql)
    except RuntimeError as e:
        return ("error", str(e))
    cols = result.get("columns_dict")
    if cols is None:
        return result
    return {name: normalise(values) for name, values in cols.items()}


def with_switch(db, family, value, fn):
    db.execute(f"SET VARIABLE zarn_{family}_routes = '{value}'")
    try:
        return fn()
    finally:
        db.execute(f"SET VARIABLE zarn_{family}_routes = 'on'")


def routed_and_general(db, sql, family="all"):
    """The answer with the family's routes on, and with them off."""
    routed = answer(db, sql)
    general = with_switch(db, family, "off", lambda: answer(db, sql))
    return routed, general


def assert_same_as_general(db, sql, family="all"):
    routed, general = routed_and_general(db, sql, family)
    assert routed == general, sql
    return routed


def assert_route_answers(db, state, statements, family, route, route_taken):
    """Each statement answers without error as the general road does and,
    where every row lies in the file, through `route`."""
    for sql in statements:
        got = assert_same_as_general(db, sql, family)
        assert not isinstance(got, tuple), (sql, got)
        if state in SETTLED_STATES:
            assert route_taken(db, sql) == [route], (state, sql)


def assert_route_declines(db, state, statements, family, route, route_taken):
    """Each statement answers (or fails) as the general road does, never
    through `route`."""
    for sql in statements:
        got = assert_same_as_general(db, sql, family)
        if state == "file" and not isinstance(got, tuple):
            assert route not in route_taken(db, sql), sql

