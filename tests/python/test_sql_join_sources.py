"""Joins whose sources are not tables (a file by its path, READ_CSV,
READ_PARQUET, topk_distance) and LATERAL VIEWs after real joins, checked
against DuckDB on the same rows."""

import pytest

from sql_rows import same_rows, storage_of_kind, zarn_rows

duckdb = pytest.importorskip("duckdb")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pcsv = pytest.importorskip("pyarrow.csv")

T_ROWS = {
    "id": list(range(12)),
    "k": [1, 2, 2, 3, None, 5, 1, 7, 3, 2, None, 9],
    "s": ["a,b", "", None, "x,,y", "c", "a", "b,b", None, "q", "z,a", "m", ""],
}
# Keys with duplicates and NULLs, one key only on this side.
F_ROWS = {"k": [1, 2, 2, 4, None, 3, 9], "name": ["one", "two", "deux", "four", "none", "three", "nine"]}


@pytest.fixture(scope="module", params=["memory", "file"])
def sources(request, tmp_path_factory):
    root = tmp_path_factory.mktemp("join_sources")
    csv_path, parquet_path = root / "f.csv", root / "f.parquet"
    pcsv.write_csv(pa.table(F_ROWS), str(csv_path))
    pq.write_table(pa.table(F_ROWS), str(parquet_path))
    db = storage_of_kind(request.param, root)
    db.create_table("t", {"id": "int64", "k": "int64", "s": "string"})
    db.use_table("t")
    for row in zip(*T_ROWS.values()):
        db.store(dict(zip(T_ROWS, row)))
    if request.param == "file":
        db.flush()
    duck = duckdb.connect()
    duck.register("t_rows", pa.table(T_ROWS))
    duck.execute("CREATE TABLE t AS SELECT * FROM t_rows")
    yield db, duck, {"csv": str(csv_path), "parquet": str(parquet_path)}
    db.close()
    duck.close()


# (engine text, DuckDB text), both with {csv} and {parquet} for the files.
FILE_JOINS = [
    ("SELECT t.id, f.name FROM t JOIN '{csv}' f ON t.k = f.k",
     "SELECT t.id, f.name FROM t JOIN read_csv('{csv}') f ON t.k = f.k"),
    ("SELECT t.id, f.name FROM t LEFT JOIN READ_CSV('{csv}') f ON t.k = f.k WHERE t.id < 9",
     "SELECT t.id, f.name FROM t LEFT JOIN read_csv('{csv}') f ON t.k = f.k WHERE t.id < 9"),
    ("SELECT f.name, COUNT(*) AS n FROM READ_PARQUET('{parquet}') f JOIN t ON f.k = t.k GROUP BY f.name",
     "SELECT f.name, COUNT(*) AS n FROM read_parquet('{parquet}') f JOIN t ON f.k = t.k GROUP BY f.name"),
    ("SELECT a.name, b.name FROM '{parquet}' a JOIN READ_CSV('{csv}') b ON a.k = b.k WHERE a.name <> b.name",
     "SELECT a.name, b.name FROM read_parquet('{parquet}') a JOIN read_csv('{csv}') b ON a.k = b.k "
     "WHERE a.name <> b.name"),
    ("SELECT t.id FROM t JOIN READ_PARQUET('{parquet}') f ON t.k = f.k AND f.name LIKE 't%'",
     "SELECT t.id FROM t JOIN read_parquet('{parquet}') f ON t.k = f.k AND f.name LIKE 't%'"),
]


@pytest.mark.parametrize("sql,duck_sql", FILE_JOINS)
def test_file_sources_join_as_tables_do(sources, sql, duck_sql):
    db, duck, files = sources
    got = zarn_rows(db, sql.format(**files))
    want = [tuple(r) for r in duck.execute(duck_sql.format(**files)).fetchall()]
    assert same_rows(got, want, False), sql


# A LATERAL VIEW after real joins expands the joined rows; its column is
# named plainly or by the view's alias.
LATERAL_JOINS = [
    ("SELECT t.id, f.name, p FROM t JOIN '{csv}' f ON t.k = f.k LATERAL VIEW EXPLODE(SPLIT(t.s, ',')) v AS p",
     "SELECT t.id, f.name, p FROM t JOIN read_csv('{csv}') f ON t.k = f.k, "
     "LATERAL (SELECT unnest(string_split(t.s, ',')) AS p)"),
    ("SELECT t.id, v.p FROM t LEFT JOIN READ_PARQUET('{parquet}') f ON t.k = f.k "
     "LATERAL VIEW EXPLODE(SPLIT(t.s, ',')) v AS p WHERE v.p <> 'a' AND f.name IS NULL",
     "SELECT t.id, p FROM t LEFT JOIN read_parquet('{parquet}') f ON t.k = f.k, "
     "LATERAL (SELECT unnest(string_split(t.s, ',')) AS p) WHERE p <> 'a' AND f.name IS NULL"),
    ("SELECT p, COUNT(*) AS n FROM t JOIN '{csv}' f ON t.k = f.k LATERAL VIEW EXPLODE(SPLIT(f.name, 'e')) v AS p "
     "GROUP BY p",
     "SELECT p, COUNT(*) AS n FROM t JOIN read_csv('{csv}') f ON t.k = f.k, "
     "LATERAL (SELECT unnest(string_split(f.name, 'e')) AS p) GROUP BY p"),
    ("SELECT t.id, i, p FROM t JOIN '{csv}' f ON t.k = f.k LATERAL VIEW POSEXPLODE(SPLIT(t.s, ',')) v AS i, p "
     "WHERE i > 0",
     "SELECT t.id, i - 1 AS i, p FROM t JOIN read_csv('{csv}') f ON t.k = f.k, "
     "LATERAL (SELECT unnest(string_split(t.s, ',')) AS p, generate_subscripts(string_split(t.s, ','), 1) AS i) "
     "WHERE i > 1"),
]


@pytest.mark.parametrize("sql,duck_sql", LATERAL_JOINS)
def test_lateral_views_after_joins_expand_joined_rows(sources, sql, duck_sql):
    db, duck, files = sources
    got = zarn_rows(db, sql.format(**files))
    want = [tuple(r) for r in duck.execute(duck_sql.format(**files)).fetchall()]
    assert same_rows(got, want, False), sql


def test_nearest_rows_join_a_table(tmp_path):
    db = storage_of_kind("file", tmp_path)
    db.create_table("vecs", {"label": "int64", "v": "float32_vector"})
    db.create_table("labels", {"label": "int64", "name": "string"})
    db.use_table("labels")
    for label, name in [(1, "one"), (2, "two"), (2, "zwei"), (4, "four")]:
        db.store({"label": label, "name": name})
    db.use_table("vecs")
    points = [(float(i), 0.0) for i in range(6)]
    for i, p in enumerate(points):
        db.store({"label": i, "v": list(p)})
    db.flush()
    got = zarn_rows(db, "SELECT n.label, l.name, n.dist FROM topk_distance(v, [1.2, 0.0], 3, 'l2') n "
                        "JOIN labels l ON n.label = l.label")
    # The three nearest are labels 1, 2 and 0; 0 has no name, 2 has two.
    want = [(1, "one", 0.2), (2, "two", 0.8), (2, "zwei", 0.8)]
    assert same_rows([(a, b, round(c, 6)) for a, b, c in got], [(a, b, round(c, 6)) for a, b, c in want], False)
    db.close()
