"""The dimension join grouped by the dimension's columns (one or several,
text, integers or booleans, under a WHERE on either table or both): the same
answer as the general road in every storage state of both tables, and as
DuckDB on random small tables."""

import math
import random

import pytest

from route_checks import STORAGE_STATES, fill, normalise, open_db
from test_route_joins import general

TRICKY_FLOATS = [1e16, 0.1, -1e16, 3.3, float("nan"), -0.0, 0.0, None, 2.5e-7, -7.75]

# (statement, whether the route answers it when every row lies in the files)
CASES = [
    ("SELECT d.grp, COUNT(*), SUM(f.x) FROM f JOIN d ON f.fk = d.dk GROUP BY d.grp", True),
    ("SELECT d.grp AS g, d.region, COUNT(f.x) AS n, SUM(f.y), AVG(f.x), MIN(f.x), MAX(f.y) "
     "FROM f JOIN d ON f.fk = d.dk GROUP BY d.grp, d.region", True),
    ("SELECT d.flag, SUM(f.y) AS s, COUNT(*) FROM f JOIN d ON f.fk = d.dk GROUP BY d.flag ORDER BY s", True),
    ("SELECT d.ts, d.flag, MIN(f.x), COUNT(*) FROM f JOIN d ON f.fk = d.dk GROUP BY d.ts, d.flag", True),
    ("SELECT d.grp, COUNT(*), SUM(f.x) FROM f JOIN d ON f.fk = d.dk WHERE d.region = 'north' GROUP BY d.grp", True),
    ("SELECT d.region, SUM(f.y), MAX(f.x) FROM f JOIN d ON f.fk = d.dk "
     "WHERE d.region IN ('north', 'east') AND d.grp > 1 GROUP BY d.region ORDER BY d.region", True),
    ("SELECT grp, SUM(x) FROM f JOIN d ON fk = dk WHERE grp IS NULL OR grp < 3 GROUP BY grp ORDER BY grp", True),
    # Conditions on the fact rows: kept by row bitmaps as the fact is folded
    # (NaN and NULL floats among them), beside the dimension's own, or
    # keeping no row at all.
    ("SELECT d.grp, COUNT(*) FROM f JOIN d ON f.fk = d.dk WHERE f.y > 0 GROUP BY d.grp", True),
    ("SELECT d.region, COUNT(*), SUM(f.x), AVG(f.y), MIN(f.x) FROM f JOIN d ON f.fk = d.dk "
     "WHERE f.x > 0.05 AND d.grp < 3 AND f.y <> 7 GROUP BY d.region", True),
    ("SELECT region, COUNT(x), MAX(y) FROM f JOIN d ON fk = dk WHERE y BETWEEN -10 AND 30 AND x IS NOT NULL "
     "AND region IS NOT NULL GROUP BY region ORDER BY region", True),
    ("SELECT d.grp, COUNT(*), SUM(f.x) FROM f JOIN d ON f.fk = d.dk WHERE f.y > 1000 GROUP BY d.grp", True),
    # A condition the scan filter cannot answer exactly, one over both
    # tables, the fact's row ids, an expression, a LEFT join or grouping by
    # the key are the general road's.
    ("SELECT d.grp, COUNT(*) FROM f JOIN d ON f.fk = d.dk WHERE f.y + 1 > 3 GROUP BY d.grp", False),
    ("SELECT d.grp, COUNT(*) FROM f JOIN d ON f.fk = d.dk WHERE f.y > 0 OR d.grp = 1 GROUP BY d.grp", False),
    ("SELECT d.grp, COUNT(*) FROM f JOIN d ON f.fk = d.dk WHERE f._id < 50 GROUP BY d.grp", False),
    ("SELECT d.grp, COUNT(*) FROM f JOIN d ON f.fk = d.dk WHERE d.grp + f.y > 3 GROUP BY d.grp", False),
    ("SELECT d.grp, COUNT(*), SUM(f.x) FROM f LEFT JOIN d ON f.fk = d.dk GROUP BY d.grp", False),
    ("SELECT d.dk, COUNT(*) FROM f JOIN d ON f.fk = d.dk GROUP BY d.dk", False),
    ("SELECT d.grp, COUNT(*) FROM f JOIN d ON f.fk = d.dk WHERE d._id < 5 GROUP BY d.grp", False),
]


def route_taken(db, sql):
    plan = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0]
    return [line.split(":", 1)[1].strip() for line in plan.split("\n") if line.strip().startswith("Actual Path:")][0]


def exact(cols):
    # NaN equals NaN; a zero keeps its sign; float sums must agree bit for bit.
    return {k: [repr(v) for v in normalise(vs)] for k, vs in cols.items()}


def fact_rows(n):
    # Keys 0..24 (20..24 without a dimension row), some NULL.
    return [{"fk": None if i % 17 == 0 else (i * 7) % 25, "x": TRICKY_FLOATS[(i * 3) % len(TRICKY_FLOATS)],
             "y": None if i % 11 == 0 else (i * 37) % 101 - 40} for i in range(n)]


def dim_rows(duplicate=False):
    # Keys 0..19 and a NULL key; NULL grp and region among the labels.
    rows = [{"dk": i, "grp": None if i % 7 == 3 else i % 4, "region": [None, "north", "east", "south"][i % 4],
             "flag": i % 3 == 0, "ts": None if i % 9 == 4 else 1700000000000000 + (i % 3) * 1000}
            for i in range(20)]
    rows.append({"dk": None, "grp": 1, "region": "north", "flag": True, "ts": 5})
    if duplicate:
        rows.append({"dk": 5, "grp": 9, "region": "north", "flag": False, "ts": 5})
    return rows


FACT = {"fk": "int64", "x": "float64", "y": "int64"}
DIM = {"dk": "int64", "grp": "int32", "region": "string", "flag": "bool", "ts": "timestamp"}


@pytest.mark.parametrize("state", STORAGE_STATES)
def test_dimension_groups_match_the_general_road(tmp_path, state):
    db = open_db(tmp_path, state)
    fill(db, "f", FACT, fact_rows(300), state)
    fill(db, "d", DIM, dim_rows(), state,
         replacement=lambda n: {"dk": 30 + n, "grp": 2, "region": "north", "flag": False, "ts": 7})
    for sql, routed in CASES:
        got = db.execute(sql)["columns_dict"]
        assert exact(got) == exact(general(db, sql)), (state, sql)
        if state == "file":
            assert (route_taken(db, sql) == "join_preaggregated_dimension") == routed, sql
    db.close()


def test_dimension_keys_far_apart_match_the_general_road(tmp_path):
    # Keys spread over a range too wide to number by position: hashed.
    db = open_db(tmp_path, "file")
    spread = 10 ** 12
    fill(db, "f", FACT, [dict(r, fk=None if r["fk"] is None else r["fk"] * spread - 7) for r in fact_rows(200)],
         "file")
    fill(db, "d", DIM, [dict(r, dk=None if r["dk"] is None else r["dk"] * spread - 7) for r in dim_rows()], "file")
    for sql in (CASES[0][0], CASES[1][0], "SELECT d.region, SUM(f.y), COUNT(*) FROM f JOIN d ON f.fk = d.dk "
                "GROUP BY d.region", "SELECT d.region, SUM(f.y), COUNT(*) FROM f JOIN d ON f.fk = d.dk "
                "WHERE f.y >= 0 AND f.x < 3 GROUP BY d.region"):
        assert exact(db.execute(sql)["columns_dict"]) == exact(general(db, sql)), sql
        assert route_taken(db, sql) == "join_preaggregated_dimension", sql
    db.close()


def test_repeated_dimension_keys_are_the_general_join(tmp_path):
    # A key on two dimension rows joins each fact row twice.
    db = open_db(tmp_path, "file")
    fill(db, "f", FACT, fact_rows(100), "file")
    fill(db, "d", DIM, dim_rows(duplicate=True), "file")
    sql = CASES[0][0]
    assert exact(db.execute(sql)["columns_dict"]) == exact(general(db, sql))
    # The join road (its grouping may be folded into the probe, a detail).
    assert route_taken(db, sql).split(" (")[0] == "hash_join"
    db.close()


def test_fact_where_every_row_passes(tmp_path):
    # q is never NULL and lies in [0, 49]: a WHERE its stored ranges show
    # every row to pass is no filter; one a row fails, or over a column
    # with NULLs (y), still filters.
    db = open_db(tmp_path, "file")
    fill(db, "f", dict(FACT, q="int64"), [dict(r, q=i % 50) for i, r in enumerate(fact_rows(300))], "file")
    fill(db, "d", DIM, dim_rows(), "file")
    for where in ("f.q >= 0", "f.q BETWEEN 0 AND 49 AND q <> 50 AND f.q > -1", "f.q > 0", "f.q < 49",
                  "f.q <> 7", "f.y > -100", "f.q >= 0 AND d.region = 'north'"):
        sql = f"SELECT d.grp, COUNT(*), SUM(f.x), MAX(f.y) FROM f JOIN d ON f.fk = d.dk WHERE {where} GROUP BY d.grp"
        assert exact(db.execute(sql)["columns_dict"]) == exact(general(db, sql)), where
        assert route_taken(db, sql) == "join_preaggregated_dimension", where
    db.close()


@pytest.mark.parametrize("labels", [6, 300])
def test_fact_where_over_row_groups_matches_the_general_road(tmp_path, labels):
    # Several row groups, labels few (slots made as the fold goes) and many
    # (slots made first): rows the fact's WHERE refuses count nowhere, the
    # groups keep the order of their first passing row and float sums their
    # row order.
    db = open_db(tmp_path, "file")
    db.create_table("f", FACT)
    db.use_table("f")
    for part in range(4):
        rows = [dict(r, fk=None if r["fk"] is None else (r["fk"] * 13 + part) % 330)
                for r in fact_rows(5000)]
        db.store_columnar({name: [r[name] for r in rows] for name in FACT})
        db.flush()
    fill(db, "d", {"dk": "int64", "grp": "int64"}, [{"dk": k, "grp": k % labels} for k in range(320)], "file")
    for where in ("f.y > 20", "f.y <= -30 OR f.y = 5", "f.x > 0.05 AND f.y <> 7", "f.y > 5000"):
        sql = (f"SELECT d.grp, COUNT(*), SUM(f.x), MIN(f.x), AVG(f.y) FROM f JOIN d ON f.fk = d.dk "
               f"WHERE {where} GROUP BY d.grp")
        assert exact(db.execute(sql)["columns_dict"]) == exact(general(db, sql)), where
        assert route_taken(db, sql) == "join_preaggregated_dimension", where
    db.close()


@pytest.mark.parametrize("seed", range(4))
def test_random_dimension_groups_match_duckdb(tmp_path, seed):
    duckdb = pytest.importorskip("duckdb")
    rng = random.Random(seed)
    keys = rng.randint(3, 40)
    fact = [{"fk": rng.choice([None] + list(range(keys + 5))), "x": rng.choice([None, rng.uniform(-9, 9)]),
             "y": rng.choice([None, rng.randint(-50, 50)])} for _ in range(rng.randint(1, 400))]
    dims = [{"dk": k, "grp": rng.choice([None, 0, 1, 2]), "region": rng.choice([None, "north", "south", "east"]),
             "flag": rng.random() < 0.5, "ts": rng.choice([None, 1, 2])}
            for k in rng.sample(range(keys), rng.randint(1, keys))]
    db = open_db(tmp_path, "file")
    fill(db, "f", FACT, fact, "file")
    fill(db, "d", DIM, dims, "file")
    duck = duckdb.connect()
    duck.execute("CREATE TABLE f (fk BIGINT, x DOUBLE, y BIGINT)")
    duck.execute("CREATE TABLE d (dk BIGINT, grp INTEGER, region VARCHAR, flag BOOLEAN, ts BIGINT)")
    duck.executemany("INSERT INTO f VALUES (?, ?, ?)", [list(r.values()) for r in fact])
    duck.executemany("INSERT INTO d VALUES (?, ?, ?, ?, ?)", [list(r.values()) for r in dims])
    statements = [
        "SELECT d.grp, COUNT(*), SUM(f.y), SUM(f.x), MIN(f.x), MAX(f.y), COUNT(f.x) FROM f JOIN d ON f.fk = d.dk "
        "GROUP BY d.grp",
        "SELECT d.region, d.flag, COUNT(*), AVG(f.y) FROM f JOIN d ON f.fk = d.dk GROUP BY d.region, d.flag",
        "SELECT d.grp, COUNT(*), SUM(f.x) FROM f JOIN d ON f.fk = d.dk WHERE d.region = 'north' GROUP BY d.grp",
        "SELECT d.flag, SUM(f.y) FROM f JOIN d ON f.fk = d.dk WHERE d.grp >= 1 AND d.region <> 'east' "
        "GROUP BY d.flag",
        "SELECT d.grp, COUNT(*), SUM(f.x), MAX(f.x) FROM f JOIN d ON f.fk = d.dk WHERE f.y > 0 "
        "AND d.region <> 'east' GROUP BY d.grp",
        "SELECT d.region, COUNT(f.y), AVG(f.x) FROM f JOIN d ON f.fk = d.dk WHERE f.x < 2.5 GROUP BY d.region",
    ]
    for sql in statements:
        ours = sorted(zip(*db.execute(sql)["columns_dict"].values()), key=repr)
        theirs = sorted(duck.execute(sql).fetchall(), key=repr)
        assert len(ours) == len(theirs), (seed, sql)
        for a, b in zip(ours, theirs):
            assert all(u == v or (isinstance(u, float) and v is not None and math.isclose(u, v, abs_tol=1e-9))
                       for u, v in zip(a, b)), (seed, sql, a, b)
    db.close()
