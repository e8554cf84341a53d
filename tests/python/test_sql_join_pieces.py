"""Joins over more rows than one probe piece holds (the probe runs in pieces
side by side, of 8,192 to 65,536 rows, two or so a worker), checked against
DuckDB on the same rows: the
last join of an aggregating statement handing on only the rows past WHERE
and the columns the aggregation reads, COUNT(*) over joins counted per key
without forming the pairs, and plain joins put together in probe order.
Keys have NULLs and duplicates, a dimension may lose every row to WHERE, and
the tables hold rows in row groups and pending rows, on file and in memory."""

import numpy as np
import pytest

from sql_rows import general_road, same_rows, storage_of_kind, zarn_rows

duckdb = pytest.importorskip("duckdb")

FACTS = 150_000


def tables():
    rng = np.random.default_rng(23)
    k = rng.integers(0, 1300, FACTS)  # keys 1200.. have no customer
    cid = [None if i % 19 == 0 else int(v) for i, v in enumerate(k)]
    return {
        "f": ({"cid": "int64", "tag": "string", "amount": "float64", "qty": "int64"},
              {"cid": cid, "tag": [f"t{v}" for v in rng.integers(0, 40, FACTS)],
               "amount": np.round(rng.random(FACTS) * 100, 2).tolist(),
               "qty": rng.integers(-5, 50, FACTS).tolist()}),
        # Customer ids 0..1199, every tenth twice; a NULL id that meets nothing.
        "c": ({"id": "int64", "region": "string"},
              {"id": list(range(1200)) + list(range(0, 1200, 10)) + [None],
               "region": [None if i % 13 == 0 else f"r{i % 7}" for i in range(1200 + 120 + 1)]}),
        "g": ({"tag": "string", "grp": "string"},
              {"tag": [f"t{i}" for i in range(0, 40, 2)] + ["t0", "t2"], "grp": [f"g{i % 3}" for i in range(22)]}),
    }


@pytest.fixture(scope="module", params=["file", "memory"])
def engines(request, tmp_path_factory):
    import pyarrow as pa
    db = storage_of_kind(request.param, tmp_path_factory.mktemp("pieces"))
    duck = duckdb.connect()
    for name, (types, values) in tables().items():
        db.create_table(name, types)
        db.use_table(name)
        cut = len(next(iter(values.values()))) * 2 // 3
        db.store_columnar({c: v[:cut] for c, v in values.items()})
        db.flush()
        db.store_columnar({c: v[cut:] for c, v in values.items()})  # pending
        duck.register("src", pa.table(values))
        duck.execute(f"CREATE TABLE {name} AS SELECT * FROM src")
        duck.unregister("src")
    yield db, duck
    db.close()


QUERIES = [
    # Aggregation after the last join: WHERE on both sides, expression sums.
    "SELECT c.region, g.grp, COUNT(*) AS n, SUM(f.amount * (1 - f.qty / 100.0)) AS s, MIN(f.qty) AS lo, "
    "MAX(f.amount) AS hi, AVG(f.qty) AS a FROM f JOIN c ON f.cid = c.id JOIN g ON g.tag = f.tag "
    "WHERE f.qty > 3 AND c.region <> 'r2' GROUP BY c.region, g.grp",
    "SELECT region, COUNT(*) AS n, SUM(qty) AS q FROM f, c, g WHERE f.cid = c.id AND f.tag = g.tag "
    "AND amount + qty > 40 GROUP BY region ORDER BY n DESC, region",
    # A LEFT join last: unmatched facts group under NULL; WHERE reads the padded side.
    "SELECT g.grp, c.region, COUNT(*) AS n, SUM(f.amount) AS s FROM f JOIN g ON f.tag = g.tag "
    "LEFT JOIN c ON f.cid = c.id GROUP BY g.grp, c.region",
    "SELECT g.grp, COUNT(*) AS n FROM f JOIN g ON f.tag = g.tag LEFT JOIN c ON f.cid = c.id "
    "WHERE c.id IS NULL GROUP BY g.grp",
    # A RIGHT join last pads the left side of some pieces only.
    "SELECT c.region, COUNT(f.qty) AS n, COUNT(*) AS m, MAX(f.tag) AS t FROM g JOIN f ON f.tag = g.tag "
    "RIGHT JOIN c ON f.cid = c.id GROUP BY c.region",
    # The dimension loses every row to WHERE: no group, or the one empty group.
    "SELECT c.region, SUM(f.amount) AS s FROM f JOIN g ON f.tag = g.tag JOIN c ON f.cid = c.id "
    "WHERE c.region = 'nowhere' GROUP BY c.region",
    "SELECT COUNT(*) AS n, SUM(f.amount) AS s FROM f JOIN g ON f.tag = g.tag JOIN c ON f.cid = c.id "
    "WHERE c.region = 'nowhere'",
    # DISTINCT and HAVING over the shaped rows.
    "SELECT DISTINCT c.region, g.grp FROM f JOIN g ON f.tag = g.tag JOIN c ON f.cid = c.id",
    "SELECT f.tag, SUM(f.qty) AS q FROM f JOIN g ON f.tag = g.tag JOIN c ON c.id = f.cid "
    "GROUP BY f.tag HAVING SUM(f.qty) > 10000",
    # COUNT(*) over joins: duplicated keys on both sides, NULL keys, LEFT last.
    "SELECT COUNT(*) FROM f JOIN g ON f.tag = g.tag JOIN c ON f.cid = c.id",
    "SELECT COUNT(*) AS n FROM g JOIN f ON f.tag = g.tag JOIN f f2 ON f2.tag = f.tag",
    "SELECT COUNT(1) AS n FROM f JOIN g ON f.tag = g.tag LEFT JOIN c ON f.cid = c.id",
    "SELECT COUNT(*) FROM c, g, f WHERE f.cid = c.id AND f.tag = g.tag AND c.region = 'r1'",
    "SELECT COUNT(*) AS n FROM f JOIN g ON f.tag = g.tag JOIN c ON f.cid = c.id AND c.region = 'nowhere'",
    # An OR over several sources: what it implies of each source is applied
    # before the joins (not to the side a LEFT join pads).
    "SELECT g.grp, COUNT(*) AS n, SUM(f.qty) AS q FROM f JOIN c ON f.cid = c.id JOIN g ON g.tag = f.tag "
    "WHERE (c.region = 'r1' AND f.qty > 40) OR (c.region IS NULL AND f.qty < 0) OR (f.tag = 't4' AND g.grp = 'g2') "
    "GROUP BY g.grp",
    "SELECT g.grp, c.region, COUNT(*) AS n FROM f JOIN g ON g.tag = f.tag LEFT JOIN c ON f.cid = c.id "
    "WHERE (c.region IS NULL AND f.qty = 1) OR (c.region = 'r3' AND (f.qty = 2 OR g.grp = 'g1')) GROUP BY g.grp, c.region",
    # Joins formed whole from inputs narrowed to the columns read later: an
    # ON condition reading a column nothing else reads, a later key naming
    # a right key an earlier join dropped, a residual comparison of two sides.
    "SELECT g.grp, COUNT(*) AS n, SUM(f.qty) AS q FROM f JOIN c ON f.cid = c.id AND c.region <> f.tag "
    "JOIN g ON g.tag = f.tag GROUP BY g.grp",
    "SELECT c2.region, COUNT(*) AS n, SUM(f.amount) AS s FROM f JOIN c ON f.cid = c.id JOIN c c2 ON c2.id = c.id "
    "GROUP BY c2.region",
    "SELECT c.region, SUM(f.qty) AS q FROM g, f, c WHERE g.tag = f.tag AND c.id = f.cid AND c.region > g.grp "
    "GROUP BY c.region",
    # Conjuncts of one source each, applied to it before the joins and not
    # again after them (one with a subquery); kept under a LEFT join.
    "SELECT g.grp, COUNT(*) AS n FROM f, c, g WHERE f.cid = c.id AND f.tag = g.tag AND f.qty > 30 "
    "AND c.region IN (SELECT region FROM c WHERE id < 300) AND g.grp <> 'g1' GROUP BY g.grp",
    "SELECT g.grp, COUNT(*) AS n FROM f JOIN g ON f.tag = g.tag LEFT JOIN c ON f.cid = c.id "
    "WHERE c.region = 'r1' AND f.qty > 30 GROUP BY g.grp",
    # The fact table read only where its key meets the keys a narrowed
    # dimension kept: duplicated and NULL keys, text keys, a dimension left
    # without rows, two dimensions filtering one fact table.
    "SELECT c.region, COUNT(*) AS n, SUM(f.qty) AS q FROM f, c WHERE f.cid = c.id AND c.region = 'r1' "
    "GROUP BY c.region",
    "SELECT f.cid, f.tag, f.qty, c.region FROM f JOIN c ON c.id = f.cid WHERE c.region IN ('r2', 'r5') "
    "AND f.qty > 45 ORDER BY f.amount, f.cid, f.tag, f.qty LIMIT 40",
    "SELECT g.grp, COUNT(*) AS n, SUM(f.amount) AS s FROM g, f WHERE g.tag = f.tag AND g.grp = 'g1' GROUP BY g.grp",
    "SELECT COUNT(*) AS n, SUM(f.qty) AS q FROM f, c WHERE f.cid = c.id AND c.region = 'nowhere'",
    "SELECT c.region, g.grp, COUNT(*) AS n FROM f, c, g WHERE f.cid = c.id AND f.tag = g.tag AND c.region = 'r3' "
    "AND g.grp <> 'g0' GROUP BY c.region, g.grp",
    # The facts filtered by the keys of a source as large, which its own
    # conjuncts narrow to a few rows.
    "SELECT f.tag, COUNT(*) AS n, SUM(f2.qty) AS q FROM f, f f2 WHERE f.cid = f2.cid AND f2.qty = 49 "
    "AND f2.tag = 't3' GROUP BY f.tag",
    # The dimension that filters the facts narrowed through another one.
    "SELECT c2.region, COUNT(*) AS n, SUM(f.qty) AS q FROM f, c, c c2 WHERE f.cid = c.id AND c.id = c2.id "
    "AND c2.region = 'r1' GROUP BY c2.region",
    "SELECT g.tag, COUNT(*) AS n FROM f, g, g g2 WHERE f.tag = g.tag AND g.grp = g2.grp AND g2.tag = 't4' "
    "GROUP BY g.tag",
    # What an OR over two dimensions implies of each narrows them first.
    "SELECT c.region, g.grp, COUNT(*) AS n, SUM(f.qty) AS q FROM f, c, g WHERE f.cid = c.id AND f.tag = g.tag "
    "AND ((c.region = 'r1' AND g.grp = 'g0') OR (c.region = 'r2' AND g.grp = 'g1') OR (c.region IS NULL AND f.qty = 7)) "
    "GROUP BY c.region, g.grp",
    # Plain joins over several pieces, in a fixed order.
    "SELECT f.cid, f.tag, f.qty, c.region, g.grp FROM f JOIN g ON f.tag = g.tag JOIN c ON f.cid = c.id "
    "ORDER BY f.amount DESC, f.qty, f.cid, g.grp, c.region LIMIT 50",
    "SELECT c.id, f.qty FROM g JOIN f ON f.tag = g.tag RIGHT JOIN c ON f.cid = c.id "
    "WHERE f.qty IS NULL ORDER BY c.id",
]


def duck_rows(duck, sql):
    return [tuple(r) for r in duck.execute(sql).fetchall()]


@pytest.mark.parametrize("sql", QUERIES)
def test_joins_over_many_pieces_agree_with_duckdb(engines, sql):
    db, duck = engines
    want = duck_rows(duck, sql)
    got = zarn_rows(db, sql)
    assert same_rows(got, want, "ORDER BY" in sql), f"{sql}\n got {got[:5]}\nwant {want[:5]}"


# Rows past a WHERE over the sources joined so far, the pieces shaped side by
# side: handed on in the probe's order, as the general road forms them.
SHAPED_IN_ORDER = [
    "SELECT f.cid, f.qty, c.region FROM f JOIN c ON f.cid = c.id WHERE f.qty > c.id % 40",
    "SELECT f.tag, c.region, g.grp FROM f JOIN c ON f.cid = c.id JOIN g ON g.tag = f.tag "
    "WHERE (c.region = 'r1' AND g.grp = 'g0') OR (c.region = 'r2' AND g.grp <> 'g0')",
]


@pytest.mark.parametrize("sql", SHAPED_IN_ORDER)
def test_shaped_pieces_keep_the_probe_order(engines, sql):
    db, _ = engines
    got = zarn_rows(db, sql)
    assert len(got) > 5_000 and got == general_road(db, sql)


def test_an_error_in_one_shaped_piece_fails_the_statement(engines):
    db, _ = engines
    # Only the rows of one late piece divide by zero.
    with pytest.raises(Exception, match="divide by zero"):
        db.execute("SELECT f.cid, c.region FROM f JOIN c ON f.cid = c.id "
                   "WHERE f.qty / (f.cid - c.id + CASE WHEN f.amount = 99.99 THEN 0 ELSE 1 END) > 0")


def test_count_and_names_of_counted_joins(engines):
    db, _ = engines
    # The count's column is named as the aggregation names it.
    assert list(db.execute("SELECT COUNT(*) FROM f JOIN g ON f.tag = g.tag JOIN c ON f.cid = c.id")
                ["columns_dict"]) == ["COUNT(*)"]
    assert list(db.execute("SELECT COUNT(*) AS n FROM f JOIN g ON f.tag = g.tag JOIN c ON f.cid = c.id")
                ["columns_dict"]) == ["n"]


def test_aggregation_after_joins_holds_only_what_it_reads(tmp_path, monkeypatch):
    """A join of 600,000 wide rows followed by a GROUP BY of two groups runs
    within a budget the whole joined batch would pass: WHERE reads the wide
    columns as the pieces form, and the groups read two narrow ones."""
    db = storage_of_kind("file", tmp_path)
    n = 600_000
    pad = "x" * 40
    db.create_table("a", {"k": "int64", "wide1": "string", "wide2": "string", "v": "int64"})
    db.use_table("a")
    db.store_columnar({"k": [i % 1000 for i in range(n)], "wide1": [pad] * n, "wide2": [pad] * n,
                       "v": list(range(n))})
    db.flush()
    db.create_table("b", {"k": "int64", "name": "string", "note": "string"})
    db.use_table("b")
    db.store_columnar({"k": list(range(1000)), "name": [f"n{i % 4}" for i in range(1000)],
                       "note": [pad if i % 10 else "y" for i in range(1000)]})
    db.flush()
    db.create_table("z", {"name": "string", "label": "string"})
    db.use_table("z")
    db.store_columnar({"name": ["n0", "n1", "n2", "n3"], "label": ["p", "q", "p", "q"]})
    db.flush()
    monkeypatch.setenv("DODI_RIREV_IVADOD_OR", "64")
    sql = ("SELECT z.label, COUNT(*) AS n, SUM(a.v) AS s FROM a JOIN b ON a.k = b.k "
           "JOIN z ON z.name = b.name WHERE a.wide2 = b.note AND a.wide1 <> b.name GROUP BY z.label ORDER BY z.label")
    got = db.execute(sql)["columns_dict"]
    kept = [i for i in range(n) if i % 1000 % 10]
    assert got["label"] == ["p", "q"]
    assert got["n"] == [sum(1 for i in kept if i % 1000 % 4 in (0, 2)), sum(1 for i in kept if i % 1000 % 4 in (1, 3))]
    assert sum(got["s"]) == sum(kept)
    # A statement that returns the wide columns needs every joined row's
    # and meets the budget.
    with pytest.raises(MemoryError, match="query memory budget exceeded"):
        db.execute("SELECT a.wide1, a.wide2, b.note, z.label FROM a JOIN b ON a.k = b.k JOIN z ON z.name = b.name")
    db.close()


def test_a_key_of_few_values_joins_after_the_keys_that_shrink_the_rows(tmp_path, monkeypatch):
    """Customers and suppliers share a nation key of five values: joined
    first, they would make 8,000,000 rows. The order follows the rows the
    sources keep and their keys' distinct values, so the statement runs
    within a budget that product would pass, and answers as DuckDB does."""
    import pyarrow as pa
    rng = np.random.default_rng(5)
    data = {
        "cust": {"id": np.arange(20_000), "nation": rng.integers(0, 5, 20_000)},
        "sup": {"id": np.arange(2_000), "nation": rng.integers(0, 5, 2_000)},
        "ord": {"id": np.arange(20_000), "cust": rng.integers(0, 20_000, 20_000), "day": rng.integers(0, 100, 20_000)},
        "line": {"ord": rng.integers(0, 20_000, 100_000), "sup": rng.integers(0, 2_000, 100_000),
                 "price": np.round(rng.random(100_000) * 100, 2)},
    }
    db = storage_of_kind("file", tmp_path)
    duck = duckdb.connect()
    for name, cols in data.items():
        db.create_table(name, {c: "float64" if c == "price" else "int64" for c in cols})
        db.use_table(name)
        db.store_columnar({c: v.tolist() for c, v in cols.items()})
        db.flush()
        duck.register("src", pa.table(cols))
        duck.execute(f"CREATE TABLE {name} AS SELECT * FROM src")
        duck.unregister("src")
    monkeypatch.setenv("DODI_RIREV_IVADOD_OR", "64")
    sql = ("SELECT s.nation, COUNT(*) AS n, SUM(l.price) AS revenue FROM cust c, sup s, ord o, line l "
           "WHERE c.id = o.cust AND l.ord = o.id AND l.sup = s.id AND c.nation = s.nation AND o.day < 50 "
           "GROUP BY s.nation ORDER BY s.nation")
    assert same_rows(zarn_rows(db, sql), duck_rows(duck, sql), True)
    db.close()


def test_fact_rows_filtered_by_dimension_keys_see_deletes_and_pending_rows(tmp_path):
    """A fact table large enough to be read only where its key meets the
    keys a narrowed dimension kept, with rows deleted from its row groups and
    from its pending rows, and a dimension with deleted and pending rows of
    its own: every answer as DuckDB gives it after the same deletes."""
    import pyarrow as pa
    rng = np.random.default_rng(31)
    n = 160_000
    facts = {"k": [None if i % 23 == 0 else int(v) for i, v in enumerate(rng.integers(0, 3000, n))],
             "v": rng.integers(0, 100, n).tolist()}
    dims = {"id": list(range(2500)) + [7, 7, None], "kind": [f"k{i % 9}" for i in range(2503)]}
    db = storage_of_kind("file", tmp_path)
    duck = duckdb.connect()
    for name, values, types in (("fact", facts, {"k": "int64", "v": "int64"}),
                                ("dim", dims, {"id": "int64", "kind": "string"})):
        db.create_table(name, types)
        db.use_table(name)
        cut = len(next(iter(values.values()))) // 2
        db.store_columnar({c: v[:cut] for c, v in values.items()})
        db.flush()
        db.store_columnar({c: v[cut:] for c, v in values.items()})
        duck.register("src", pa.table(values))
        duck.execute(f"CREATE TABLE {name} AS SELECT * FROM src")
        duck.unregister("src")
    for sql in ("DELETE FROM fact WHERE v < 10 AND k % 3 = 0", "DELETE FROM fact WHERE k BETWEEN 100 AND 140",
                "DELETE FROM dim WHERE id % 11 = 0"):
        db.execute(sql)
        duck.execute(sql)
    for sql in ("SELECT d.kind, COUNT(*) AS n, SUM(f.v) AS s FROM fact f, dim d WHERE f.k = d.id AND d.kind = 'k4' "
                "GROUP BY d.kind",
                "SELECT COUNT(*) AS n FROM fact f JOIN dim d ON d.id = f.k WHERE d.kind IN ('k1', 'k2') AND f.v > 50",
                "SELECT f.k, f.v FROM fact f JOIN dim d ON f.k = d.id WHERE d.id = 7 ORDER BY f.v, f.k"):
        assert same_rows(zarn_rows(db, sql), duck_rows(duck, sql), "ORDER BY" in sql), sql
    db.close()
