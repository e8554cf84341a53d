"""The general GROUP BY keeps of each group's first row only the columns the
statement reads of it (keys, plain items, HAVING, ORDER BY, correlated
subqueries). Each statement runs with every fast route off, over a join's
wide rows and over one table, against sqlite3, or against the first row in
table order where sqlite3 picks another."""
import sqlite3

import pytest

from sql_rows import general_road, same_rows

TABLES = {
    "a": ({"k": "int64", "v": "int64", "pad": "string", "w": "float64"},
          lambda i: (i % 7, i * 3 - 50, "x" * (i % 40), None if i % 9 == 0 else i / 4)),
    "b": ({"k": "int64", "name": "string", "note": "string"},
          lambda i: (i, f"n{i % 4}", "note " * (i % 3))),
    "c": ({"id": "int64", "k": "int64", "tag": "string"}, lambda i: (i, i % 5, "t" + str(i % 2))),
}
SIZES = {"a": 400, "b": 7, "c": 30}


@pytest.fixture(scope="module", params=["memory", "flushed"])
def engines(request, tmp_path_factory):
    from sql_rows import storage_of_kind

    db = storage_of_kind(request.param, tmp_path_factory.mktemp("first_rows"))
    lite = sqlite3.connect(":memory:")
    for name, (schema, make) in TABLES.items():
        rows = [make(i) for i in range(SIZES[name])]
        db.create_table(name, schema)
        db.use_table(name)
        db.store_columnar({c: [r[j] for r in rows] for j, c in enumerate(schema)})
        if request.param == "flushed":
            db.flush()
        lite.execute(f"CREATE TABLE {name} ({', '.join(schema)})")
        lite.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(schema))})", rows)
    yield db, lite
    db.close()


# Statements whose answer sqlite3 gives alike (each group's columns are keys
# or aggregates).
AGREED = [
    "SELECT a.k, b.name, SUM(a.v), COUNT(*) FROM a JOIN b ON a.k = b.k GROUP BY a.k, b.name ORDER BY a.k",
    "SELECT name, COUNT(*), MAX(LENGTH(pad)) FROM a JOIN b ON a.k = b.k GROUP BY name ORDER BY name",
    "SELECT b.k + 1 AS kk, SUM(w) FROM a JOIN b ON a.k = b.k GROUP BY kk HAVING kk > 2 ORDER BY kk",
    "SELECT k % 3 AS m, SUM(v) FROM a GROUP BY m HAVING m > 0 AND SUM(v) > 0 ORDER BY m",
    "SELECT UPPER(name) AS un, COUNT(*) FROM b GROUP BY un ORDER BY un",
    "SELECT k, SUM(v) FROM a GROUP BY k ORDER BY SUM(v) DESC, k",
    "SELECT k, (SELECT COUNT(*) FROM c WHERE c.k = a.k) AS cs, COUNT(*) FROM a GROUP BY k ORDER BY k",
    "SELECT k, COUNT(*) FROM a GROUP BY k HAVING EXISTS (SELECT 1 FROM c WHERE c.k = a.k AND c.tag = 't1') ORDER BY k",
    # b's columns follow from the key a.k (b holds one row per k): HAVING,
    # ORDER BY and a correlated subquery read them of the first rows.
    "SELECT a.k, COUNT(*) FROM a JOIN b ON a.k = b.k GROUP BY a.k HAVING b.name <> 'n1' ORDER BY a.k",
    "SELECT a.k, SUM(a.v) FROM a JOIN b ON a.k = b.k GROUP BY a.k ORDER BY b.note DESC, a.k",
    "SELECT a.k, (SELECT COUNT(*) FROM c WHERE c.id < LENGTH(b.note)) AS n FROM a JOIN b ON a.k = b.k GROUP BY a.k "
    "ORDER BY a.k",
    "SELECT COUNT(*), SUM(v) FROM a WHERE v > 100000",
    "SELECT COUNT(*) FROM a HAVING COUNT(*) > 1",
    "SELECT k FROM (SELECT k, pad FROM a) AS x GROUP BY k ORDER BY k",
    "SELECT * FROM (SELECT k FROM a) AS x GROUP BY k ORDER BY k",
]


@pytest.mark.parametrize("sql", AGREED)
def test_grouped_answers_agree_with_sqlite(engines, sql):
    db, lite = engines
    got = general_road(db, sql)
    assert same_rows(got, [tuple(r) for r in lite.execute(sql).fetchall()], "ORDER BY" in sql), sql


def test_a_column_outside_the_keys_is_its_first_rows(engines):
    db, lite = engines
    rows = lite.execute("SELECT k, v, pad, w FROM a ORDER BY rowid").fetchall()
    first = {}
    for k, v, pad, w in rows:
        first.setdefault(k, (v, pad, w))
    cases = {
        "SELECT k, v, pad FROM a GROUP BY k ORDER BY k": [(k, first[k][0], first[k][1]) for k in sorted(first)],
        # Ordered by a column no item shows: the first row's value orders.
        "SELECT k, COUNT(*) FROM a GROUP BY k ORDER BY v DESC": sorted(
            [(k, sum(1 for r in rows if r[0] == k)) for k in first], key=lambda r: -first[r[0]][0]),
        "SELECT a.k, b.note FROM a JOIN b ON a.k = b.k GROUP BY a.k ORDER BY a.k": [
            (k, "note " * (k % 3)) for k in sorted(first) if k < SIZES["b"]],
    }
    for sql, want in cases.items():
        assert general_road(db, sql) == want, sql
