"""ORDER BY a distance LIMIT n over a vector column, answered from the
nearest-vector search: the general road's answer (the "vector" family
switched off) wherever the rows are, with NULL vectors, ties, several
metrics and a query of the wrong dimension; and numpy's nearest rows."""
import numpy as np
import pytest

from route_checks import assert_same_as_general, fill, open_db


def rows():
    rng = np.random.default_rng(4)
    out = []
    for k in range(150):
        # Every ninth vector is NULL; every seventh repeats an earlier one (ties).
        if k % 9 == 4:
            v = None
        elif k % 7 == 3:
            v = [float(k % 5), 1.0, 0.0, 2.0]
        else:
            v = [float(x) for x in rng.integers(-4, 5, size=4)]
        out.append({"n": k, "v": v})
    return out


@pytest.fixture
def table(tmp_path, storage_state):
    db = open_db(tmp_path, storage_state)
    ids = fill(db, "t", {"n": "int64", "v": "float32_vector"}, rows(), storage_state,
               lambda n: {"n": 500 + n, "v": [0.0, 0.0, 0.0, float(n)]})
    yield db, ids
    db.close()


@pytest.mark.parametrize("sql", [
    "SELECT _id, n FROM t ORDER BY l2_distance(v, '[0, 0, 0, 0]') LIMIT 10",
    "SELECT n FROM t ORDER BY L2_DISTANCE(v, '[1.0, 1.0, 0.0, 2.0]') LIMIT 7 OFFSET 3",
    "SELECT _id FROM t ORDER BY cosine_distance(v, '[1, 2, 3, 4]') LIMIT 10",
    "SELECT n FROM t ORDER BY negative_inner_product(v, '[0.5, -1, 2, 0]') LIMIT 8",
    "SELECT _id, n FROM t ORDER BY l2_squared_distance(v, [3.0, 1.0, 0.0, 2.0]) LIMIT 200",
    "SELECT n FROM t ORDER BY l2_distance(v, '[1, 2, 3]') LIMIT 5",
    "SELECT n FROM t ORDER BY l2_distance(v, '[1, 2, 3, 4, 5]') LIMIT 5",
    # The distance named by its alias, the common spelling.
    "SELECT _id, l2_distance(v, '[1, 0, 0, 2]') AS d FROM t ORDER BY d LIMIT 9",
    "SELECT n, cosine_distance(v, '[1, 2, 3, 4]') AS \"Dist\" FROM t ORDER BY \"Dist\" LIMIT 6 OFFSET 2",
    # An alias that is also a column's name, or given twice, stays with the general road.
    "SELECT _id, l2_distance(v, '[1, 0, 0, 2]') AS n FROM t ORDER BY n LIMIT 9",
    "SELECT l2_distance(v, '[1, 0, 0, 2]') AS d, l2_distance(v, '[0, 0, 0, 2]') AS d FROM t ORDER BY d LIMIT 4",
])
def test_nearest_rows_answer_as_the_general_road(table, sql):
    db, _ = table
    assert_same_as_general(db, sql, "vector")


def test_nearest_rows_are_numpys(tmp_path):
    db = open_db(tmp_path, "file")
    rng = np.random.default_rng(9)
    data = rng.standard_normal((3000, 16)).astype(np.float32)
    db.create_table("t", {"v": "float32_vector"})
    db.use_table("t")
    ids = db.store_columnar({"v": list(data)})
    db.flush()
    q = rng.standard_normal(16).astype(np.float32)
    text = "[" + ", ".join(repr(float(x)) for x in q) + "]"
    want = np.argsort(((data - q) ** 2).sum(1), kind="stable")[:10]
    for sql in (f"SELECT _id FROM t ORDER BY L2_DISTANCE(v, '{text}') LIMIT 10",
                f"SELECT _id, L2_DISTANCE(v, '{text}') AS d FROM t ORDER BY d LIMIT 10"):
        got = db.execute(sql)["columns_dict"]["_id"]
        plan = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0]
        assert "Actual Path: vector_distance_topk" in plan
        assert got == [ids[i] for i in want]
    db.close()
