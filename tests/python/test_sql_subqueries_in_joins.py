"""WHERE conjuncts with subqueries in statements with joins, checked against
sqlite3 on the same rows: IN and NOT IN over subquery results holding NULLs
(three-valued), EXISTS over empty and non-empty statements, GROUP BY ...
HAVING subqueries, and subqueries that read a column of another source than
the one the conjunct tests (they depend on the joined row and must see it).
Statements with explicit joins also run with the join fast paths off."""

import sqlite3

import pytest

from sql_rows import same_rows, storage_of_kind, zarn_rows

TABLES = {
    "o": ({"ok": "int64", "ck": "int64", "st": "string"},
          [(i, None if i % 11 == 0 else i % 40, "F" if i % 3 else "O") for i in range(1, 400)] + [(None, 5, "F")]),
    "l": ({"lk": "int64", "q": "int64", "sk": "int64"},
          [(None if i % 29 == 0 else i % 420, i % 17, i % 9) for i in range(2000)]),
    "c": ({"ck": "int64", "nm": "string"}, [(i, f"c{i % 13}") for i in range(0, 45)] + [(None, "nobody")]),
    "e": ({"x": "int64"}, []),
    "n": ({"x": "int64"}, [(1,), (None,), (7,)]),
}


@pytest.fixture(scope="module", params=["file", "memory"])
def engines(request, tmp_path_factory):
    db = storage_of_kind(request.param, tmp_path_factory.mktemp("sub_joins"))
    lite = sqlite3.connect(":memory:")
    for name, (types, rows) in TABLES.items():
        db.create_table(name, types)
        db.use_table(name)
        cols = list(types)
        if rows:
            cut = len(rows) // 2
            for part in (rows[:cut], rows[cut:]):
                if part:
                    db.store_columnar({c: [r[k] for r in part] for k, c in enumerate(cols)})
                if part is not rows[cut:]:
                    db.flush()
        lite.execute(f"CREATE TABLE {name} ({', '.join(cols)})")
        lite.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(cols))})", rows)
    yield db, lite
    db.close()


JOIN = "FROM c JOIN o ON c.ck = o.ck JOIN l ON o.ok = l.lk WHERE l.sk <> 4"
QUERIES = [
    # Uncorrelated IN / NOT IN, the subquery grouped with HAVING; NULL results.
    f"SELECT c.nm, COUNT(*) AS n, SUM(l.q) AS s {JOIN} AND o.ok IN "
    "(SELECT lk FROM l GROUP BY lk HAVING SUM(q) > 40) GROUP BY c.nm",
    f"SELECT COUNT(*) AS n {JOIN} AND o.ok NOT IN (SELECT lk FROM l WHERE q > 14)",
    f"SELECT COUNT(*) AS n {JOIN} AND o.ok NOT IN (SELECT x FROM n)",
    f"SELECT COUNT(*) AS n {JOIN} AND o.ok IN (SELECT x FROM n)",
    f"SELECT COUNT(*) AS n {JOIN} AND o.ok NOT IN (SELECT x FROM e)",
    f"SELECT COUNT(*) AS n {JOIN} AND o.ok IN (SELECT x FROM e)",
    f"SELECT c.nm, COUNT(*) AS n {JOIN} AND c.ck IN (SELECT ck FROM o WHERE st = 'O') "
    "AND o.ok IN (SELECT lk FROM l WHERE sk = 3) GROUP BY c.nm",
    # One table: integers met as integers, floats and texts as values.
    "SELECT COUNT(*) AS n FROM o WHERE ok NOT IN (SELECT x FROM n)",
    "SELECT COUNT(*) AS n FROM o WHERE ck IN (SELECT x FROM n)",
    "SELECT COUNT(*) AS n FROM o WHERE ok NOT IN (SELECT lk FROM l WHERE q > 3)",
    "SELECT COUNT(*) AS n FROM o WHERE ok IN (SELECT q * 1.0 FROM l)",
    "SELECT COUNT(*) AS n FROM o WHERE ok IN (SELECT q + 0.5 FROM l)",
    "SELECT COUNT(*) AS n FROM o WHERE ok IN (SELECT CAST(x AS INTEGER) FROM n)",
    # EXISTS of a fixed statement: empty or not; an expression on the left.
    f"SELECT COUNT(*) AS n {JOIN} AND EXISTS (SELECT x FROM e)",
    f"SELECT COUNT(*) AS n {JOIN} AND NOT EXISTS (SELECT x FROM e)",
    f"SELECT COUNT(*) AS n {JOIN} AND o.ok + 1 IN (SELECT lk FROM l WHERE q = 2)",
    # Subqueries reading another source's column: they depend on the joined row.
    f"SELECT COUNT(*) AS n {JOIN} AND o.ok IN (SELECT lk FROM l WHERE l.q = c.ck)",
    f"SELECT COUNT(*) AS n {JOIN} AND EXISTS (SELECT x FROM n WHERE n.x = c.ck)",
    f"SELECT COUNT(*) AS n {JOIN} AND o.ok IN (SELECT lk FROM l l2 WHERE l2.sk = nm_len)"
    .replace("nm_len", "c.ck % 9"),
    # Comma joins, keyed by WHERE equalities (the fast road alone takes them).
    "SELECT c.nm, o.ok, SUM(l.q) AS s FROM c, o, l WHERE o.ok IN (SELECT lk FROM l GROUP BY lk HAVING SUM(q) > 40) "
    "AND c.ck = o.ck AND o.ok = l.lk GROUP BY c.nm, o.ok",
    "SELECT COUNT(*) AS n FROM c, o, l WHERE c.ck = o.ck AND o.ok = l.lk AND o.ok IN (SELECT lk FROM l WHERE l.q = c.ck)",
    # Correlated EXISTS / NOT EXISTS linked by an equality, with a further
    # correlated comparison and an inner conjunct comparing two columns: the
    # inner rows of the outer keys read once (NULL keys meet nothing).
    "SELECT COUNT(*) AS n FROM l l1 WHERE EXISTS (SELECT * FROM l l2 WHERE l2.lk = l1.lk AND l2.sk <> l1.sk)",
    "SELECT l1.sk, COUNT(*) AS n FROM l l1 WHERE l1.q > l1.sk AND NOT EXISTS "
    "(SELECT * FROM l l3 WHERE l3.lk = l1.lk AND l3.sk <> l1.sk AND l3.q > l3.sk) GROUP BY l1.sk",
    "SELECT o.st, COUNT(*) AS n FROM o WHERE EXISTS (SELECT * FROM l WHERE l.lk = o.ok AND l.q < l.sk) GROUP BY o.st",
    "SELECT COUNT(*) AS n FROM o WHERE NOT EXISTS (SELECT * FROM l WHERE l.lk = o.ok AND l.q < l.sk)",
    "SELECT COUNT(*) AS n FROM o WHERE EXISTS (SELECT * FROM l WHERE l.lk = o.ok AND l.q > l.sk + 100)",
    "SELECT c.nm, COUNT(*) AS n FROM c JOIN o ON c.ck = o.ck JOIN l l1 ON l1.lk = o.ok WHERE l1.q > l1.sk "
    "AND NOT EXISTS (SELECT * FROM l l3 WHERE l3.lk = l1.lk AND l3.sk <> l1.sk AND l3.q > l3.sk) GROUP BY c.nm",
    # A scalar aggregate linked by two keys, under a WHERE of its own: keys
    # no inner row has give NULL (the comparison drops the row).
    "SELECT o.ok, o.ck FROM o WHERE o.ok IN (SELECT lk FROM l WHERE sk = 2) AND o.ck * 3 > "
    "(SELECT 0.5 * SUM(q) FROM l WHERE l.lk = o.ok AND l.sk = o.ck % 9 AND l.q >= 3)",
    "SELECT COUNT(*) AS n FROM o WHERE o.ck < (SELECT COUNT(*) FROM l WHERE l.lk = o.ok AND l.sk = o.ck % 9)",
    "SELECT c.nm, COUNT(*) AS n FROM c JOIN o ON c.ck = o.ck WHERE o.ck > "
    "(SELECT MAX(q) FROM l WHERE l.lk = o.ok AND l.sk = o.ck % 9 AND l.q < l.sk) GROUP BY c.nm",
    # Linked by one key: COUNT 0 and AVG NULL where no inner row has the key.
    "SELECT COUNT(*) AS n FROM o WHERE o.ck < (SELECT COUNT(*) FROM l WHERE l.lk = o.ok)",
    "SELECT o.ok FROM o WHERE o.ck > (SELECT 0.2 * AVG(q) FROM l WHERE l.lk = o.ok)",
    "SELECT SUM(l.q) AS s, COUNT(*) AS n FROM l JOIN o ON o.ok = l.lk WHERE o.st = 'O' "
    "AND l.q < (SELECT 0.5 * AVG(q) FROM l l2 WHERE l2.lk = o.ok)",
    # A scalar subquery compared with one source's column.
    f"SELECT COUNT(*) AS n {JOIN} AND l.q > (SELECT AVG(q) FROM l)",
    # An outer join keeps every conjunct in WHERE.
    "SELECT COUNT(*) AS n FROM o LEFT JOIN c ON c.ck = o.ck WHERE o.ok IN (SELECT lk FROM l WHERE q > 10)",
]


@pytest.mark.parametrize("sql", QUERIES)
def test_subquery_conjuncts_in_joins_agree_with_sqlite(engines, sql):
    db, lite = engines
    want = [tuple(r) for r in lite.execute(sql).fetchall()]
    assert same_rows(zarn_rows(db, sql), want, False), sql
    if " JOIN " not in sql:
        return
    db.execute("SET VARIABLE zarn_join_fast_paths = 'off'")
    try:
        assert same_rows(zarn_rows(db, sql), want, False), sql
    finally:
        db.execute("SET VARIABLE zarn_join_fast_paths = 'on'")
