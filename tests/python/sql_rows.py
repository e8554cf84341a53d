"""Rows of an `execute` answer as tuples, and their comparison with another
engine's rows (floats within 1e-9, as multisets unless the order is fixed);
the storage a differential fixture runs on; an answer with the fast routes
switched off."""

import math

from zarndb._core import ZarnStorage


def storage_of_kind(kind, path):
    """An in-memory database ("memory") or one in files under `path`."""
    if kind == "memory":
        return ZarnStorage(f"zarndb_memory:{path.name}/db", drop_if_exists=True)
    return ZarnStorage(str(path / "db"))


def zarn_rows(db, sql):
    columns = db.execute(sql)["columns_dict"].values()
    return [tuple(int(v) if isinstance(v, bool) else v for v in row) for row in zip(*columns)]


def general_road(db, sql, switch="zarn_all_routes"):
    """`zarn_rows` with every fast route (or those of one family's
    `switch`) switched off for the statement."""
    db.execute(f"SET VARIABLE {switch} = 'off'")
    try:
        return zarn_rows(db, sql)
    finally:
        db.execute(f"SET VARIABLE {switch} = 'on'")


def same_value(a, b):
    if isinstance(a, float) or isinstance(b, float):
        return a is not None and b is not None and math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)
    return a == b and type(a) is type(b)


def same_rows(got, want, ordered):
    if not ordered:
        key = lambda r: tuple((x is None, str(type(x)), x if not isinstance(x, float) else round(x, 6)) for x in r)
        got, want = sorted(got, key=key), sorted(want, key=key)
    return len(got) == len(want) and all(
        len(g) == len(w) and all(same_value(x, y) for x, y in zip(g, w)) for g, w in zip(got, want))


def execute_road(db, sql):
    """`execute`'s answer as column lists (a write's count as one column)."""
    answer = db.execute(sql)
    if "columns_dict" in answer:
        return answer["columns_dict"]
    return {name: [row[i] for row in answer["rows"]] for i, name in enumerate(answer["columns"])}


def arrow_batch(db, sql):
    """The answer of the Arrow road (the C data interface) as one batch."""
    import pyarrow as pa

    schema_ptr, array_ptr = db._execute_arrow_ffi(sql)
    try:
        return pa.RecordBatch._import_from_c(array_ptr, schema_ptr)
    finally:
        db._free_arrow_ffi(schema_ptr, array_ptr)


def arrow_road(db, sql):
    """The answer of the Arrow road as column lists."""
    return arrow_batch(db, sql).to_pydict()


# The roads a statement can take from Python, by name.
ROADS = {"execute": execute_road, "arrow": arrow_road}


def join_engines(state, path, tables, pending=()):
    """A ZarnDB database under `path` and a sqlite3 one in memory holding the
    same `tables` ({name: (types, make)}, make() giving {column: values}).
    ZarnDB's in `state`: memory (an in-memory database), flushed (in row
    groups), or pending (half in row groups, half
    in the pending-row log, then the `pending` statements run on both)."""
    import sqlite3

    db = storage_of_kind("memory" if state == "memory" else "file", path)
    lite = sqlite3.connect(":memory:")
    for name, (types, make) in tables.items():
        values = make()
        db.create_table(name, types)
        db.use_table(name)
        rows = list(zip(*values.values()))
        if state == "pending" and rows:
            cut = len(rows) // 2
            db.store_columnar({c: v[:cut] for c, v in values.items()})
            db.flush()
            db.store_columnar({c: v[cut:] for c, v in values.items()})
        elif rows:
            db.store_columnar(values)
            if state == "flushed":
                db.flush()
        lite.execute(f"CREATE TABLE {name} ({', '.join(types)})")
        lite.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(types))})", rows)
    if state == "pending":
        for sql in pending:
            db.execute(sql)
            lite.execute(sql)
    return db, lite


def route_taken(db, sql):
    """The routes EXPLAIN ANALYZE says the statement took, with their details."""
    plan = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0]
    return " ".join(line.split(":", 1)[1].strip() for line in plan.split("\n")
                    if line.strip().startswith("Actual Path:"))


def check_family_road(db, lite, sql, switch, detail, taken):
    """The statement's rows are those of the general road with the family's
    `switch` off, bit for bit, and sqlite3's; unless `taken` is None, the
    route shows the family's `detail` exactly when `taken`."""
    assert_as_general_road_and_sqlite(db, lite, sql, "ORDER BY" in sql, switch, exact=True)
    if taken is not None:
        assert (detail in route_taken(db, sql)) == taken, sql


def check_switch_turns_off(db, sql, switch, detail):
    """The family's `detail` shows in the route of `sql`, and not with its
    `switch` off."""
    assert detail in route_taken(db, sql)
    db.execute(f"SET VARIABLE {switch} = 'off'")
    try:
        assert detail not in route_taken(db, sql)
    finally:
        db.execute(f"SET VARIABLE {switch} = 'on'")


def join_engines_fixture(folder, tables, pending=()):
    """A module-scoped pytest fixture giving (ZarnDB, sqlite3) from
    `join_engines` over `tables`, once per state (memory, flushed, pending),
    ZarnDB's files under a temporary folder named `folder`."""
    import pytest

    @pytest.fixture(scope="module", params=["memory", "flushed", "pending"])
    def engines(request, tmp_path_factory):
        db, lite = join_engines(request.param, tmp_path_factory.mktemp(folder), tables, pending)
        yield db, lite
        db.close()

    return engines


def assert_as_general_road_and_sqlite(db, lite, sql, ordered, switch, exact=False):
    """The statement's rows on ZarnDB are those of its general road with
    `switch` off (bit for bit with `exact`), and sqlite3's."""
    got = zarn_rows(db, sql)
    general = general_road(db, sql, switch)
    assert repr(got) == repr(general) if exact else same_rows(got, general, ordered), sql
    assert same_rows(got, [tuple(r) for r in lite.execute(sql).fetchall()], ordered), sql
