"""Routes over a table whose only change is rows deleted from its file.

A delete of stored rows marks them in the deletion vectors of their row
groups; the mapped routes read those vectors and stay on their road. Every
statement here must answer as the general road does (its route family
switched off), over the six storage states and over tables with one row,
a tenth of the rows, every row of one row group and every row deleted from
the file, and where the rows are all in the file EXPLAIN ANALYZE must show
the route itself.
"""
import random
import time

import duckdb
import pytest

from route_checks import STORAGE_STATES, assert_same_as_general, fill, open_db

SCHEMA = {"g": "int64", "v": "int64", "f": "float64", "n": "float64", "s": "string"}
GROUP_ROWS = 150
GROUPS = 3


def row(k):
    return {"g": k % 41, "v": (k * 37) % 1000 - 200, "f": ((k * 13) % 97) * 0.5, "n": None if k % 6 == 0 else k * 0.25,
            "s": f"v{k % 23}"}


def stored_in_groups(tmp_path, compressed=False, schema=SCHEMA, make_row=row, groups=GROUPS, group_rows=GROUP_ROWS):
    """A table of `groups` row groups of `group_rows` rows (make_row(k) the
    k-th), all in its file; its ids in group order."""
    db = open_db(tmp_path, "file")
    db.create_table("t", schema)
    db.use_table("t")
    if compressed:
        db.set_compression("zstd")
    ids = []
    for g in range(groups):
        ids += db.store_batch([make_row(g * group_rows + i) for i in range(group_rows)])
        db.flush()
    return db, ids


def delete_from_file(db, ids):
    for start in range(0, len(ids), 200):
        listed = ", ".join(str(i) for i in ids[start:start + 200])
        db.execute(f"DELETE FROM t WHERE _id IN ({listed})")


# Which rows go: (name, ids -> the ids deleted)
DELETED = {
    "one_row": lambda ids: [ids[GROUP_ROWS + 7]],
    "tenth": lambda ids: ids[3::10],
    "row_group": lambda ids: ids[GROUP_ROWS:2 * GROUP_ROWS],
    "all_rows": lambda ids: ids,
}
FILE_STATES = list(DELETED)


def route_taken(db, sql):
    plan = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0]
    return [line.split(":", 1)[1].strip() for line in plan.split("\n") if line.strip().startswith("Actual Path:")]


def routes_or_error(db, sql):
    """The routes EXPLAIN ANALYZE shows; none for a statement that fails."""
    try:
        return route_taken(db, sql)
    except RuntimeError:
        return []


def table_in_state(tmp_path, state, schema, rows, replacement, group_rows=GROUP_ROWS):
    """Table t of `schema` holding `rows` in `state`: one of STORAGE_STATES,
    or written in row groups of `group_rows` rows with the rows
    DELETED[state] names deleted from the file."""
    if state in DELETED:
        db = open_db(tmp_path, "file")
        db.create_table("t", schema)
        db.use_table("t")
        ids = []
        for start in range(0, len(rows), group_rows):
            ids += db.store_batch(rows[start:start + group_rows])
            db.flush()
        delete_from_file(db, DELETED[state](ids))
        return db
    db = open_db(tmp_path, state)
    fill(db, "t", schema, rows, state, replacement)
    return db


def make_table(tmp_path, state):
    if state in DELETED:
        db, ids = stored_in_groups(tmp_path)
        delete_from_file(db, DELETED[state](ids))
        return db
    db = open_db(tmp_path, state)
    fill(db, "t", SCHEMA, [row(k) for k in range(GROUP_ROWS * GROUPS)], state, lambda n: row(1000 + n))
    return db


@pytest.fixture(params=STORAGE_STATES + FILE_STATES)
def table(request, tmp_path):
    db = make_table(tmp_path, request.param)
    yield db, request.param
    db.close()


WINDOW = "SELECT * FROM (SELECT g, v, ROW_NUMBER() OVER (PARTITION BY g ORDER BY v DESC) AS rn FROM t) q WHERE rn <= 2"
# (route, family, statement); the route answers them with rows deleted from
# the file as it does over an unchanged file.
CASES = [
    ("filtered_aggregate_scan", "aggregate", "SELECT COUNT(*) FROM t WHERE g > 30"),
    ("filtered_aggregate_scan", "aggregate", "SELECT SUM(v) FROM t WHERE s = 'v7'"),
    ("filtered_aggregate_scan", "aggregate", "SELECT COUNT(*), SUM(v), MIN(f), MAX(f), AVG(n) FROM t WHERE g < 20"),
    ("filtered_aggregate_scan", "aggregate",
     "SELECT SUM(CASE WHEN v < 0 THEN 1 ELSE 0 END), COUNT(n), MIN(v), MAX(v) FROM t"),
    ("count_distinct_scan", "aggregate", "SELECT COUNT(DISTINCT v) FROM t"),
    ("count_distinct_scan", "aggregate", "SELECT COUNT(DISTINCT s), COUNT(*) FROM t WHERE g < 12"),
    ("mapped_topk", "topk", "SELECT f, g FROM t ORDER BY f DESC, g LIMIT 10"),
    ("mapped_topk", "topk", "SELECT * FROM t ORDER BY v, f, g LIMIT 7"),
    ("mapped_length_topk", "topk", "SELECT s FROM t ORDER BY LENGTH(s) DESC, s LIMIT 5"),
    ("filtered_topk", "topk", "SELECT * FROM t WHERE g < 10 ORDER BY f DESC, v LIMIT 5"),
    ("like_count", "scan", "SELECT COUNT(*) FROM t WHERE s LIKE 'v1%'"),
    ("like_count", "scan", "SELECT COUNT(*) FROM t WHERE s NOT LIKE 'v1%'"),
    ("not_filter_count", "scan", "SELECT COUNT(*) FROM t WHERE NOT (g BETWEEN 3 AND 30)"),
    ("not_filter_count", "scan", "SELECT COUNT(*) FROM t WHERE g NOT BETWEEN 3 AND 30 AND s NOT LIKE 'v1%'"),
    ("fast_filtered_string_agg", "aggregate", "SELECT COUNT(*), SUM(v), MIN(f), AVG(n) FROM t WHERE s LIKE 'v1%'"),
    ("range_filtered_group_by", "group", "SELECT s, COUNT(*), SUM(f), MAX(v) FROM t WHERE s LIKE 'v2%' GROUP BY s"),
    ("fast_cached_case_count", "group", "SELECT s, COUNT(CASE WHEN v BETWEEN 0 AND 400 THEN v END) FROM t GROUP BY s"),
    ("like_read", "scan", "SELECT * FROM t WHERE s LIKE 'v2%'"),
    ("id_range_read", "point", f"SELECT * FROM t WHERE _id BETWEEN 140 AND {GROUP_ROWS + 30}"),
    ("top_rows_per_partition", "window", WINDOW),
    ("cached_group_by", "group", "SELECT s, COUNT(*), SUM(f) FROM t GROUP BY s"),
    ("cached_group_by", "group", "SELECT s, COUNT(n), SUM(n), MIN(f), MAX(v), AVG(v) FROM t GROUP BY s"),
    ("two_key_group_by", "group", "SELECT s, g, COUNT(*), SUM(f) FROM t GROUP BY s, g"),
    ("substr_group_by", "group", "SELECT SUBSTR(s, 1, 2), COUNT(*), SUM(f) FROM t GROUP BY SUBSTR(s, 1, 2)"),
    ("substr_group_by", "group", "SELECT UPPER(s) AS up, COUNT(*), SUM(f) FROM t GROUP BY up ORDER BY up"),
    ("fast_ratio_group_by", "group", "SELECT s, AVG(f / 3), AVG(v / 7), AVG(v / 2.5) FROM t GROUP BY s"),
    ("fast_distinct_on", "group", "SELECT DISTINCT ON (s) s, v, g FROM t ORDER BY s, v DESC"),
    ("fast_numeric_group_by", "group", "SELECT g, COUNT(*), AVG(f), MIN(n) FROM t GROUP BY g"),
    ("fast_numeric_group_by", "group",
     "SELECT CASE WHEN v < 0 THEN 'low' WHEN v <= 400 THEN 'mid' ELSE 'high' END AS b, COUNT(*), SUM(n), MIN(f), "
     "MAX(v) FROM t GROUP BY b ORDER BY b"),
    ("fast_numeric_group_by", "group",
     "SELECT b, COUNT(*), AVG(x) FROM (SELECT CASE WHEN v < 0 THEN 'low' WHEN v <= 400 THEN 'mid' ELSE 'high' END "
     "AS b, f AS x FROM t) AS d GROUP BY b ORDER BY b"),
    ("fast_fused_group_by", "fused", "SELECT s, COUNT(*), SUM(v) FROM t WHERE g > 3 AND f < 40 GROUP BY s"),
    ("count_star_metadata", "metadata", "SELECT COUNT(*) FROM t"),
]


@pytest.mark.parametrize("route,family,sql", CASES)
def test_routes_answer_as_the_general_road(table, route, family, sql):
    db, state = table
    got = assert_same_as_general(db, sql, family)
    assert not (isinstance(got, tuple) and got[0] == "error"), got
    if state in ("one_row", "tenth", "row_group") or (state == "file" and route != "id_range_read"):
        assert route in route_taken(db, sql), sql


def test_a_delete_after_the_statistics_were_kept(tmp_path):
    """Whole-column aggregates keep their statistics beside the file; a later
    delete from the file must not leave them standing, and those kept after
    it count the live rows only."""
    db, ids = stored_in_groups(tmp_path)
    sql = "SELECT COUNT(v), SUM(v), MIN(v), MAX(f) FROM t"
    time.sleep(0.1)
    before = assert_same_as_general(db, sql)
    assert before == assert_same_as_general(db, sql)
    top = max(row(k)["v"] for k in range(len(ids)))
    gone = [i for k, i in enumerate(ids) if row(k)["v"] == top] + ids[::5]
    delete_from_file(db, gone)
    time.sleep(0.1)
    after = assert_same_as_general(db, sql)
    assert after["COUNT(v)"] == [len(ids) - len(set(gone))]
    assert after == assert_same_as_general(db, sql)


def test_a_compressed_file_with_deleted_rows(tmp_path):
    """Rows deleted from a file whose groups are compressed: the routes still
    answer alike."""
    db, ids = stored_in_groups(tmp_path, compressed=True)
    delete_from_file(db, ids[5::9])
    for _, family, sql in CASES:
        assert_same_as_general(db, sql, family)


FLOAT_SUMS = [
    "SELECT s, COUNT(*), SUM(x) FROM t GROUP BY s",
    "SELECT s, g, SUM(x) FROM t GROUP BY s, g",
    "SELECT g, SUM(x), AVG(x) FROM t GROUP BY g",
    "SELECT CASE WHEN g < 2 THEN 'a' WHEN g < 5 THEN 'b' ELSE 'c' END AS b, SUM(x) FROM t GROUP BY b ORDER BY b",
]


def test_float_sums_keep_the_row_order(tmp_path):
    """Float sums over groups with rows deleted from the file are the live
    rows' values added in row order: values of mixed magnitudes make any
    other order (or adding all rows and taking the deleted ones back out)
    give other bits."""
    db = open_db(tmp_path, "file")
    db.create_table("t", {"g": "int64", "s": "string", "x": "float64"})
    db.use_table("t")
    values = [((k * 7919) % 101 - 50) * 10.0 ** ((k * 31) % 17 - 8) for k in range(GROUPS * GROUP_ROWS)]
    ids = []
    for b in range(GROUPS):
        ids += db.store_batch([{"g": k % 7, "s": f"s{k % 3}", "x": values[k]}
                               for k in range(b * GROUP_ROWS, (b + 1) * GROUP_ROWS)])
        db.flush()
    gone = set(ids[2::5]) | {ids[GROUP_ROWS + 1]}
    delete_from_file(db, sorted(gone))
    for sql in FLOAT_SUMS:
        assert_same_as_general(db, sql, "group")
        assert any("group" in r for r in route_taken(db, sql)), sql
    want = {}
    for k, i in enumerate(ids):
        if i not in gone:
            want[f"s{k % 3}"] = want.get(f"s{k % 3}", 0.0) + values[k]
    got = db.execute(FLOAT_SUMS[0])["columns_dict"]
    assert dict(zip(got["s"], got["SUM(x)"])) == want
    db.close()


def duck_value(v):
    return round(v, 6) if isinstance(v, float) else v


def test_random_statements_against_duckdb(tmp_path):
    """Random filtered aggregates, counts and top-k over a table with rows
    deleted from its file, answered alike by DuckDB over the live rows."""
    rng = random.Random(60)
    db, ids = stored_in_groups(tmp_path)
    gone = set(rng.sample(ids, len(ids) // 7)) | set(ids[GROUP_ROWS:GROUP_ROWS + 40])
    delete_from_file(db, sorted(gone))
    duck = duckdb.connect()
    duck.execute("CREATE TABLE t (id BIGINT, g BIGINT, v BIGINT, f DOUBLE, n DOUBLE, s VARCHAR)")
    duck.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)",
                     [[i, *row(k).values()] for k, i in enumerate(ids) if i not in gone])
    conditions = ["g > {a}", "g BETWEEN {a} AND {b}", "v < {c}", "s = 'v{d}'", "s LIKE 'v{d}%'", "f >= {a}.5",
                  "n IS NULL", "g IN ({a}, {b}, {d})", "NOT (g BETWEEN {a} AND {b})"]
    selects = ["COUNT(*)", "SUM(v)", "MIN(f), MAX(v)", "COUNT(DISTINCT s)", "COUNT(n), AVG(v)"]
    for _ in range(60):
        a, b = sorted(rng.sample(range(45), 2))
        where = rng.choice(conditions).format(a=a, b=b, c=rng.randrange(-200, 800), d=rng.randrange(23))
        if rng.random() < 0.7:
            sql = f"SELECT {rng.choice(selects)} FROM t WHERE {where}"
        else:
            sql = f"SELECT g, v, f FROM t WHERE {where} ORDER BY f DESC, v, g LIMIT {rng.randrange(1, 20)}"
        got = [tuple(duck_value(x) for x in r) for r in zip(*db.execute(sql)["columns_dict"].values())]
        want = [tuple(duck_value(x) for x in r) for r in duck.execute(sql).fetchall()]
        if sql.startswith("SELECT COUNT(*)") or "ORDER BY" in sql:
            assert got == want, sql
        else:
            assert [tuple(x for x in r) for r in got] == [tuple(x for x in r) for r in want] or all(
                g == pytest.approx(w) for g, w in zip(got[0], want[0])), sql


KEPT_ACROSS_DELETES = [
    ("cached_group_by", "SELECT s, COUNT(*) FROM t GROUP BY s"),
    ("substr_group_by", "SELECT SUBSTR(s, 1, 2), COUNT(*) FROM t GROUP BY SUBSTR(s, 1, 2)"),
    ("fast_native_string_group_by",
     "SELECT s, COUNT(*) AS n, SUM(CASE WHEN w IN ('a', 'b') THEN 1 ELSE 0 END) AS live FROM t GROUP BY s"),
    ("fast_native_string_group_by", "SELECT s, COUNT(DISTINCT w) FROM t GROUP BY s"),
    ("fast_distinct_on", "SELECT DISTINCT ON (s) s, v FROM t ORDER BY s, v DESC"),
]


def test_what_deletes_take_from_kept_codes_follows_each_delete(tmp_path):
    """What the file's deleted rows take from a column's codes is kept per
    state of the file: each later delete (the first live row of a value,
    every row of a value) must be counted afresh, by every road that reads
    the codes, statement after statement."""
    db = open_db(tmp_path, "file")
    db.create_table("t", {"s": "string", "w": "string", "v": "int64"})
    db.use_table("t")
    ids = []
    for b in range(GROUPS):
        ids += db.store_batch([{"s": f"k{k % 9}", "w": "abc"[k % 3] if k % 4 else "d", "v": (k * 37) % 301}
                               for k in range(b * GROUP_ROWS, (b + 1) * GROUP_ROWS)])
        db.flush()
    rounds = [ids[5::10],                                      # a tenth
              [ids[k] for k in range(9) if k != 5],            # each value's first row
              [i for k, i in enumerate(ids) if k % 9 == 4]]    # every row of k4
    for gone in [[]] + rounds:
        delete_from_file(db, gone)
        for route, sql in KEPT_ACROSS_DELETES:
            first = assert_same_as_general(db, sql, "group")
            assert first == assert_same_as_general(db, sql, "group"), sql
            if gone:
                assert route in route_taken(db, sql), sql
    db.close()
