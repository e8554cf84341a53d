"""Join sources read whole (no WHERE conjunct of their own) while the table
has changes pending beside its row groups: soft deletes, cell updates of
keys and values, rows in the pending-row log. The joined answer must see
the table as it stands, as sqlite3 does over the same rows."""

import sqlite3

import pytest

from sql_rows import same_rows, storage_of_kind, zarn_rows

N = 3000


@pytest.fixture(scope="module", params=["file", "memory"])
def engines(request, tmp_path_factory):
    db = storage_of_kind(request.param, tmp_path_factory.mktemp("pending_join"))
    lite = sqlite3.connect(":memory:")
    facts = {"k": [None if i % 17 == 0 else i % 50 for i in range(N)], "v": [i % 23 for i in range(N)],
             "s": [f"t{i % 7}" for i in range(N)]}
    dims = {"id": list(range(0, 60, 2)) + [None], "name": [f"n{i}" for i in range(31)]}
    for name, types, values in (("f", {"k": "int64", "v": "int64", "s": "string"}, facts),
                                ("d", {"id": "int64", "name": "string"}, dims)):
        db.create_table(name, types)
        db.use_table(name)
        cut = len(next(iter(values.values()))) // 2
        db.store_columnar({c: v[:cut] for c, v in values.items()})
        db.flush()
        db.store_columnar({c: v[cut:] for c, v in values.items()})
        lite.execute(f"CREATE TABLE {name} ({', '.join(types)})")
        rows = list(zip(*values.values()))
        lite.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(types))})", rows)
    for sql in ("DELETE FROM f WHERE v = 3", "UPDATE f SET k = 4 WHERE v = 5", "UPDATE f SET s = 'moved' WHERE v = 6",
                "DELETE FROM d WHERE id = 10", "UPDATE d SET name = 'renamed' WHERE id = 12",
                "UPDATE d SET id = 13 WHERE id = 14"):
        db.execute(sql)
        lite.execute(sql)
    yield db, lite
    db.close()


@pytest.mark.parametrize("sql", [
    "SELECT f.k, f.v, f.s, d.name FROM f JOIN d ON f.k = d.id",
    "SELECT d.name, COUNT(*) AS n, SUM(f.v) AS t FROM f, d WHERE f.k = d.id GROUP BY d.name",
    "SELECT f.s, COUNT(*) AS n FROM f LEFT JOIN d ON f.k = d.id WHERE d.name IS NULL GROUP BY f.s",
    "SELECT COUNT(*) AS n FROM f JOIN d ON f.k = d.id JOIN f f2 ON f2.k = d.id WHERE f.v < f2.v",
])
def test_whole_sources_see_pending_changes(engines, sql):
    db, lite = engines
    got = zarn_rows(db, sql)
    want = [tuple(r) for r in lite.execute(sql).fetchall()]
    assert same_rows(got, want, False), sql
