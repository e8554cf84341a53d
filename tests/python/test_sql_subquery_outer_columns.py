"""Statements whose WHERE holds subqueries read only the columns they need:
a column of the outer table named only inside a subquery (its WHERE, select
list, HAVING, ORDER BY, a subquery nested in it, a derived table in its FROM),
qualified or bare, is read all the same, never NULL and never an error, and
one named inside a subquery nested deeper takes the outer row's value, not
a nearer table's column of the same name. A bare name both tables have is
the inner one. Rows stored, pending, deleted
and updated; each answer compared with sqlite3 and DuckDB."""

import sqlite3

import pytest

from sql_rows import same_rows, storage_of_kind, zarn_rows

duckdb = pytest.importorskip("duckdb")

# p and q share the name "name"; p alone has pk, qty, note, extra.
TABLES = {
    "p": ({"pk": "int64", "name": "string", "qty": "int64", "note": "string", "extra": "float64"},
          "pk INTEGER, name TEXT, qty INTEGER, note TEXT, extra REAL",
          "pk BIGINT, name VARCHAR, qty BIGINT, note VARCHAR, extra DOUBLE",
          [(n % 9, "abc"[n % 3] if n % 7 else None, n % 6 if n % 11 else None, "x" * (n % 5) + "note",
            float(n % 4)) for n in range(60)]),
    "q": ({"qk": "int64", "name": "string", "amount": "int64"},
          "qk INTEGER, name TEXT, amount INTEGER",
          "qk BIGINT, name VARCHAR, amount BIGINT",
          [(n % 7, "bcd"[n % 3] if n % 5 else None, n % 4 if n % 13 else None) for n in range(50)]),
}
CHANGES = ["DELETE FROM p WHERE qty = 2", "UPDATE p SET extra = 9.5 WHERE pk = 3", "DELETE FROM q WHERE amount = 1"]


@pytest.fixture(scope="module", params=["file", "memory"])
def dbs(tmp_path_factory, request):
    db = storage_of_kind(request.param, tmp_path_factory.mktemp("outer_columns"))
    lite = sqlite3.connect(":memory:")
    duck = duckdb.connect()
    for name, (schema, lite_cols, duck_cols, rows) in TABLES.items():
        db.create_table(name, schema)
        db.use_table(name)
        for n, r in enumerate(rows):
            db.store(dict(zip(schema, r)))
            if n == len(rows) // 2:
                db.flush()  # the first half in row groups, the rest pending
        lite.execute(f"CREATE TABLE {name} ({lite_cols})")
        duck.execute(f"CREATE TABLE {name} ({duck_cols})")
        marks = ", ".join("?" * len(schema))
        lite.executemany(f"INSERT INTO {name} VALUES ({marks})", rows)
        duck.executemany(f"INSERT INTO {name} VALUES ({marks})", rows)
    for sql in CHANGES:
        db.execute(sql)
        lite.execute(sql)
        duck.execute(sql)
    yield db, lite, duck
    db.close()


STATEMENTS = [
    # In the subquery's WHERE only: qualified, bare, through an alias.
    "SELECT p.note FROM p WHERE EXISTS (SELECT * FROM q WHERE q.qk = p.pk AND q.amount < p.qty)",
    "SELECT note FROM p WHERE EXISTS (SELECT * FROM q WHERE qk = pk AND amount < qty)",
    "SELECT a.note FROM p a WHERE NOT EXISTS (SELECT * FROM q WHERE q.qk = a.pk AND q.amount >= a.extra)",
    "SELECT p.note FROM p WHERE p.qty IN (SELECT q.amount FROM q WHERE q.qk = p.pk)",
    "SELECT p.note FROM p WHERE EXISTS (SELECT * FROM q WHERE q.qk BETWEEN p.pk - 1 AND p.qty)",
    "SELECT note FROM p WHERE qty > (SELECT 0.5 * SUM(amount) FROM q WHERE qk = pk AND q.name = p.name)",
    # In the subquery's select list, HAVING and ORDER BY.
    "SELECT p.note FROM p WHERE (SELECT MAX(q.amount) + p.extra FROM q WHERE q.qk = p.pk) > 3",
    "SELECT p.note FROM p WHERE 2 < (SELECT q.amount * p.qty FROM q WHERE q.qk = p.pk ORDER BY q.amount LIMIT 1)",
    "SELECT p.note FROM p WHERE EXISTS (SELECT q.qk FROM q WHERE q.qk = p.pk GROUP BY q.qk HAVING COUNT(*) > p.qty)",
    # Nested two levels, each correlated with the level around it.
    "SELECT p.note FROM p WHERE EXISTS (SELECT * FROM q WHERE q.qk = p.pk AND p.extra < q.amount AND EXISTS "
    "(SELECT * FROM q q2 WHERE q2.name = q.name AND q2.amount > 1))",
    "SELECT note FROM p WHERE pk IN (SELECT qk FROM q WHERE q.amount = p.qty AND qk IN (SELECT q3.qk FROM q q3 "
    "WHERE q3.amount IS NOT NULL))",
    # Nested two and three levels, an inner level naming the outermost row
    # (qualified and bare), beside and under its own level's references.
    "SELECT p.note FROM p WHERE EXISTS (SELECT * FROM q WHERE EXISTS (SELECT * FROM q q2 "
    "WHERE q2.qk = p.pk AND q2.name = q.name))",
    "SELECT p.pk, p.qty FROM p WHERE NOT EXISTS (SELECT * FROM q WHERE q.qk = p.pk AND NOT EXISTS "
    "(SELECT * FROM q q2 WHERE q2.amount > p.qty AND q2.qk = q.qk))",
    "SELECT note FROM p WHERE EXISTS (SELECT * FROM q WHERE q.qk = p.pk AND q.amount < "
    "(SELECT SUM(q2.amount) FROM q q2 WHERE q2.name = q.name AND q2.amount > extra))",
    "SELECT p.note FROM p WHERE (SELECT COUNT(*) FROM q WHERE q.qk IN (SELECT q2.qk FROM q q2 "
    "WHERE q2.amount > p.qty)) > 3",
    "SELECT p.pk, (SELECT COUNT(*) FROM q WHERE EXISTS (SELECT * FROM q q2 WHERE q2.qk = q.qk "
    "AND q2.amount > p.extra)) FROM p",
    "SELECT p.note FROM p WHERE EXISTS (SELECT * FROM q WHERE q.qk = p.pk AND EXISTS (SELECT * FROM q q2 "
    "WHERE q2.name = q.name AND EXISTS (SELECT * FROM q q3 WHERE q3.qk = q2.qk AND q3.amount = p.qty)))",
    "SELECT p.pk, COUNT(*) FROM p WHERE EXISTS (SELECT * FROM q WHERE EXISTS (SELECT * FROM q q2 "
    "WHERE q2.qk = p.pk AND q2.qk = q.qk)) GROUP BY p.pk",
    # A derived table and a join's ON inside the subquery naming the outer row.
    "SELECT p.note FROM p WHERE EXISTS (SELECT * FROM (SELECT * FROM q WHERE q.qk = p.pk) d "
    "WHERE d.amount > 1)",
    "SELECT p.note FROM p WHERE EXISTS (SELECT * FROM q JOIN q q2 ON q2.qk = q.qk AND q2.amount = p.qty "
    "WHERE q.qk = p.pk)",
    # A bare name both tables have is the inner table's.
    "SELECT p.note FROM p WHERE EXISTS (SELECT * FROM q WHERE name = 'b' AND q.qk = p.pk)",
    "SELECT p.note, p.pk FROM p WHERE EXISTS (SELECT * FROM q WHERE q.name = p.name AND q.qk < p.pk)",
    # In a derived table of the subquery.
    "SELECT p.note FROM p WHERE EXISTS (SELECT * FROM (SELECT qk, amount FROM q) d WHERE d.qk = p.pk "
    "AND d.amount > p.qty)",
    # Nothing of the outer table named at all; only the subquery's table.
    "SELECT 1 FROM p WHERE EXISTS (SELECT * FROM q WHERE q.amount > 2)",
    "SELECT p.note FROM p WHERE (SELECT COUNT(*) FROM q) > 10",
    # Every column of the outer table.
    "SELECT p.*, 1 FROM p WHERE EXISTS (SELECT * FROM q WHERE q.qk = p.pk)",
    # Outer statements that aggregate, order or join.
    "SELECT COUNT(*) FROM p WHERE EXISTS (SELECT * FROM q WHERE q.qk = p.pk AND q.amount > p.extra)",
    "SELECT p.name, SUM(p.qty) FROM p WHERE (SELECT MAX(q.amount) + p.extra FROM q WHERE q.qk = p.pk) > 2 "
    "GROUP BY p.name",
    "SELECT p.note FROM p WHERE EXISTS (SELECT * FROM q WHERE q.qk = p.pk) ORDER BY p.extra, p.note, p.qty",
    "SELECT DISTINCT p.note FROM p WHERE p.pk IN (SELECT q.qk FROM q WHERE q.amount <> p.qty)",
    "SELECT a.note, b.amount FROM p a JOIN q b ON a.pk = b.qk WHERE EXISTS (SELECT * FROM q c "
    "WHERE c.qk = a.qty AND c.amount = b.amount)",
]


def plain_rows(rows):
    return [tuple(int(v) if isinstance(v, bool) else v for v in r) for r in rows]


@pytest.mark.parametrize("sql", STATEMENTS)
def test_outer_columns_named_only_in_subqueries_are_read(dbs, sql):
    db, lite, duck = dbs
    want = plain_rows(lite.execute(sql).fetchall())
    assert same_rows(plain_rows(duck.execute(sql).fetchall()), want, "ORDER BY" in sql), sql
    got = zarn_rows(db, sql)
    assert same_rows(got, want, "ORDER BY" in sql), (sql, got, want)
