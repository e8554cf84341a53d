"""Nearest-vector searches through the storage class: results match a numpy
brute force, see rows wherever they wait (memory, row log, file) and never
rows deleted a moment ago; bad queries raise clear errors."""

import struct

import numpy as np
import pyarrow as pa
import pytest

from zarndb._core import ZarnStorage

DIM = 8


def topk(s, col, q, k, metric):
    schema, array = s._topk_distance_ffi(col, np.asarray(q, dtype=np.float32).tobytes(), k, metric)
    if schema == 0:
        return [], []
    try:
        batch = pa.RecordBatch._import_from_c(array, schema)
    finally:
        s._free_arrow_ffi(schema, array)
    return batch.column("_id").to_pylist(), batch.column("dist").to_pylist()


def batch_topk(s, col, queries, k, metric):
    raw = s._batch_topk_ffi(col, np.asarray(queries, dtype=np.float32).tobytes(), len(queries), k, metric)
    pairs = np.frombuffer(raw, dtype="<f8").reshape(len(queries), k, 2)
    return pairs[:, :, 0].astype(np.int64), pairs[:, :, 1]


def reference(vectors, q, metric):
    """numpy brute force: (order, reported distance) as the searches rank."""
    v = vectors.astype(np.float64)
    q = np.asarray(q, dtype=np.float64)
    dot = v @ q
    sim = dot / (np.linalg.norm(v, axis=1) * np.linalg.norm(q))
    ranking, reported = {
        "l2": (((v - q) ** 2).sum(1), np.sqrt(((v - q) ** 2).sum(1))),
        "l2_squared": (((v - q) ** 2).sum(1),) * 2,
        "l1": (np.abs(v - q).sum(1),) * 2,
        "linf": (np.abs(v - q).max(1),) * 2,
        "dot": (-dot, -dot),
        "neg_inner_product": (-dot, -dot),
        "cosine_similarity": (-sim, sim),
        "cosine": (1 - sim, 1 - sim),
    }[metric]
    return np.argsort(ranking, kind="stable"), reported


@pytest.fixture
def db(tmp_path):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t", {"n": "int64", "v": "float32_vector"})
    yield s
    s.close()


METRICS = ["l2", "l2_squared", "l1", "linf", "dot", "neg_inner_product", "cosine_similarity", "cosine"]


@pytest.mark.parametrize("metric", METRICS)
def test_results_equal_numpy_argsort(db, metric):
    rng = np.random.default_rng(1)
    vectors = rng.standard_normal((500, DIM)).astype(np.float32)
    ids = db.store_columnar({"n": list(range(500)), "v": list(vectors)})
    db.flush()
    queries = rng.standard_normal((3, DIM)).astype(np.float32)
    got_batch_ids, got_batch_dist = batch_topk(db, "v", queries, 10, metric)
    for qi, q in enumerate(queries):
        order, reported = reference(vectors, q, metric)
        got_ids, got_dist = topk(db, "v", q, 10, metric)
        assert got_ids == [ids[i] for i in order[:10]]
        np.testing.assert_allclose(got_dist, reported[order[:10]], rtol=1e-4, atol=1e-4)
        # The batch shares one pass over the rows and sums in another order:
        # the same rows, distances equal to float32 rounding.
        assert list(got_batch_ids[qi]) == got_ids
        np.testing.assert_allclose(got_batch_dist[qi], got_dist, rtol=1e-5, atol=1e-5)


def test_searches_see_fresh_rows_and_not_deleted_ones(db):
    # Row groups on file, then rows in memory; deletes both in the file and
    # pending, so positions after a deleted row must not lend it their ids.
    base = [np.full(DIM, float(i), dtype=np.float32) for i in range(10)]
    ids = db.store_columnar({"n": list(range(10)), "v": base})
    db.flush()
    fresh = db.store({"n": 100, "v": np.full(DIM, 0.25, dtype=np.float32)})
    (batched,) = db.store_batch([{"n": 101, "v": np.full(DIM, 0.5, dtype=np.float32)}])
    db.delete(ids[0])
    db.delete(ids[2])
    got, _ = topk(db, "v", np.zeros(DIM), 4, "l2")
    assert got == [fresh, batched, ids[1], ids[3]]
    got_batch, _ = batch_topk(db, "v", [np.zeros(DIM)], 4, "l2")
    assert list(got_batch[0]) == got
    db.flush()
    assert topk(db, "v", np.zeros(DIM), 4, "l2")[0] == got


def test_fewer_rows_than_k_pad_the_batch_and_empty_tables_answer_nothing(db):
    assert topk(db, "v", np.ones(DIM), 3, "l2") == ([], [])
    a, b = db.store_columnar({"n": [1, 2], "v": [np.ones(DIM, np.float32), np.zeros(DIM, np.float32)]})
    ids, dists = topk(db, "v", np.ones(DIM), 5, "l2")
    assert ids == [a, b]
    raw = db._batch_topk_ffi("v", np.ones((2, DIM), np.float32).tobytes(), 2, 3, "l2")
    assert len(raw) == 96
    assert struct.unpack_from("<dd", raw, 32) == (-1.0, float("inf"))
    assert struct.unpack_from("<dd", raw, 80) == (-1.0, float("inf"))
    assert db._batch_topk_ffi("v", b"", 0, 3, "l2") == b""


def test_bad_queries_raise_clear_errors(db):
    db.store_columnar({"n": [1], "v": [np.ones(DIM, np.float32)]})
    good = np.ones(DIM, np.float32).tobytes()
    nan = np.array([1.0, np.nan] * (DIM // 2), np.float32).tobytes()
    inf = np.array([np.inf] * DIM, np.float32).tobytes()
    cases = [
        (lambda: db._topk_distance_ffi("v", b"\0" * 6, 3, "l2"), ValueError,
         "_topk_distance_ffi: query_bytes must be raw little-endian float32 bytes"),
        (lambda: db._topk_distance_ffi("v", b"", 3, "l2"), ValueError, "non-empty and contain only finite values"),
        (lambda: db._topk_distance_ffi("v", nan, 3, "l2"), ValueError, "non-empty and contain only finite values"),
        (lambda: db._topk_distance_ffi("v", inf, 3, "l2"), ValueError, "non-empty and contain only finite values"),
        (lambda: db._topk_distance_ffi("v", good, 0, "l2"), ValueError, "_topk_distance_ffi: k must be greater than 0"),
        (lambda: db._topk_distance_ffi("v", good, -1, "l2"), OverflowError, "negative"),
        (lambda: db._topk_distance_ffi("v", good, 3, "xyz"), RuntimeError, "_topk_distance_ffi: unknown metric 'xyz'"),
        (lambda: db._topk_distance_ffi("v", good[:12], 3, "l2"), RuntimeError,
         f"topk_distance: query dimension 3 does not match column dimension {DIM}"),
        (lambda: db._topk_distance_ffi("n", good, 3, "l2"), RuntimeError, "column 'n' is not a vector column"),
        (lambda: db._topk_distance_ffi("nope", good, 3, "l2"), RuntimeError, "column 'nope' not found"),
        (lambda: db._topk_distance_ffi("v", "text", 3, "l2"), TypeError, "argument 'query_bytes'"),
        (lambda: db._batch_topk_ffi("v", good, 1, 0, "l2"), ValueError, "_batch_topk_ffi: k must be greater than 0"),
        (lambda: db._batch_topk_ffi("v", good, 1 << 40, 1 << 40, "l2"), ValueError,
         "_batch_topk_ffi: n_queries * k is too large"),
        (lambda: db._batch_topk_ffi("v", good, (1 << 62), 4, "l2"), ValueError, "n_queries * k is too large"),
        (lambda: db._batch_topk_ffi("v", good + b"\0", 1, 3, "l2"), ValueError,
         "_batch_topk_ffi: queries_bytes length must be a multiple of 4"),
        (lambda: db._batch_topk_ffi("v", good, 3, 3, "l2"), ValueError,
         "_batch_topk_ffi: queries_bytes length must be divisible by n_queries"),
        (lambda: db._batch_topk_ffi("v", nan, 1, 3, "l2"), ValueError,
         "_batch_topk_ffi: query vectors must be non-empty and contain only finite values"),
        (lambda: db._batch_topk_ffi("v", good, 1, 3, "hamming"), RuntimeError,
         "_batch_topk_ffi: unknown metric 'hamming'"),
        (lambda: db._batch_topk_ffi("v", np.ones(6, np.float32).tobytes(), 2, 3, "l2"), RuntimeError,
         f"topk_distance: query dimension 3 does not match column dimension {DIM}"),
    ]
    for call, error, text in cases:
        with pytest.raises(error) as info:
            call()
        assert text in str(info.value)


def test_no_table_selected(tmp_path):
    s = ZarnStorage(str(tmp_path / "db"))
    with pytest.raises(ValueError, match="^ValueError: No table selected"):
        s._topk_distance_ffi("v", np.ones(2, np.float32).tobytes(), 1, "l2")


def rescore(s, q, k, candidate_k, metric="l2", accelerator="vq"):
    schema, array = s._topk_rescore_ffi("v", accelerator, np.asarray(q, np.float32).tobytes(), k, candidate_k, metric)
    if schema == 0:
        return []
    try:
        return pa.RecordBatch._import_from_c(array, schema).column("_id").to_pylist()
    finally:
        s._free_arrow_ffi(schema, array)


@pytest.mark.parametrize("codec", ["float16", "bfloat16", "int8", "uint8", "1bit", "turboquant4"])
def test_quantized_candidates_rescored_give_the_exact_top_ten(db, codec):
    rng = np.random.default_rng(4)
    vectors = rng.standard_normal((2000, 32)).astype(np.float32)
    db.drop_table("t")
    db.create_table("t", {"v": "float32_vector"})
    db.store_columnar({"v": list(vectors)})
    db.create_quantized_column("v", "vq", codec)
    db.flush()
    for metric in ("l2", "cosine", "dot"):
        q = rng.standard_normal(32).astype(np.float32)
        exact = topk(db, "v", q, 10, metric)[0]
        approx = topk(db, "vq", q, 10, metric)[0]
        recall = len(set(exact) & set(approx)) / 10
        print(f"{codec} {metric} recall@10 without rescoring: {recall:.2f}")
        assert rescore(db, q, 10, 400, metric) == exact


def test_rescore_refusals(db):
    ids = db.store_columnar({"n": [1, 2], "v": [np.ones(DIM, np.float32)] * 2})
    db.create_quantized_column("v", "vq", "int8")
    db.flush()
    q = np.ones(DIM, np.float32)
    cases = [
        (lambda: rescore(db, q, 0, 5), ValueError, "candidate_k must be greater than or equal to k"),
        (lambda: rescore(db, q, 5, 4), ValueError, "candidate_k must be greater than or equal to k"),
        (lambda: rescore(db, q, 1, 5, "xyz"), ValueError, "unknown vector distance metric"),
        (lambda: rescore(db, np.array([np.nan] * DIM), 1, 5), ValueError, "only finite values"),
        (lambda: rescore(db, q, 1, 5, accelerator="n"), RuntimeError,
         "column 'n' is not a registered quantized accelerator"),
        (lambda: rescore(db, q[:3], 1, 5), RuntimeError, "query dimension 3 does not match accelerator dimension 8"),
    ]
    for call, error, text in cases:
        with pytest.raises(error) as info:
            call()
        assert text in str(info.value)
    assert len(rescore(db, q, 1, 5)) == 1
    # A delete goes into the file's deletion vectors: the row is left out.
    db.delete(ids[0])
    assert rescore(db, q, 2, 5) == [ids[1]]
    # A transaction's delete waits beside the file until a flush.
    db.execute("BEGIN")
    db.execute(f"DELETE FROM t WHERE _id = {ids[1]}")
    db.execute("COMMIT")
    with pytest.raises(RuntimeError, match="quantized rescore requires pending writes to be flushed"):
        rescore(db, q, 1, 5)


def sql_rows(db, seed, copied):
    """300 rows in the file and one in memory (half of row `copied`); a query
    and its SQL array literal."""
    rng = np.random.default_rng(seed)
    vectors = rng.standard_normal((300, DIM)).astype(np.float32)
    db.store_columnar({"n": list(range(300)), "v": list(vectors)})
    db.flush()
    db.store_batch([{"n": 300, "v": vectors[copied] * 0.5}])
    q = rng.standard_normal(DIM).astype(np.float32)
    return vectors, q, "[" + ", ".join(repr(float(x)) for x in q) + "]"


@pytest.mark.parametrize("function,metric", [("l2_distance", "l2"), ("array_cosine_distance", "cosine"),
                                             ("l1_distance", "l1"), ("negative_inner_product", "dot")])
def test_sql_order_by_distance_limit_gives_the_method_rows(db, function, metric):
    vectors, q, literal = sql_rows(db, seed=8, copied=5)
    cols = db.execute(f"SELECT _id FROM t ORDER BY {function}(v, '{literal}') LIMIT 10")["columns_dict"]
    assert cols["_id"] == topk(db, "v", q, 10, metric)[0]


def test_sql_explode_rename_gives_the_method_ids_and_distances(db):
    vectors, q, literal = sql_rows(db, seed=9, copied=7)
    call = f"EXPLODE_RENAME(TOPK_DISTANCE(v, {literal}, 6, 'cosine'), 'id', 'd')"
    cols = db.execute(f"SELECT {call} FROM t")["columns_dict"]
    ids, dists = topk(db, "v", q, 6, "cosine")
    assert cols["id"] == ids
    assert cols["d"] == dists
    # With a WHERE only the rows passing it are ranked.
    kept = db.execute(f"SELECT {call} FROM t WHERE n >= 150")["columns_dict"]
    passing = np.vstack([vectors[150:], vectors[7] * 0.5])
    order, _ = reference(passing, q, "cosine")
    assert kept["id"] == [int(i) + 151 for i in order[:6]]


def test_binary_columns_of_float32_blobs_are_searched_wherever_rows_wait(tmp_path):
    s = ZarnStorage(str(tmp_path / "bin"))
    s.create_table("t", {"n": "int64", "b": "binary"})
    rng = np.random.default_rng(3)
    vectors = rng.standard_normal((200, DIM)).astype(np.float32)
    # NULL rows and blobs of another length are not vectors of the column.
    blobs = [None if i % 17 == 4 else v.tobytes()[: 4 * DIM - (4 if i % 23 == 6 else 0)] for i, v in enumerate(vectors)]
    s.store_columnar({"n": list(range(150)), "b": blobs[:150]})
    s.flush()
    s.store_batch([{"n": i, "b": blobs[i]} for i in range(150, 200)])
    kept = [i for i, b in enumerate(blobs) if b is not None and len(b) == 4 * DIM]
    q = rng.standard_normal(DIM).astype(np.float32)
    order, reported = reference(vectors[kept], q, "l2")
    for _ in range(2):
        ids, dists = topk(s, "b", q, 7, "l2")
        assert ids == [kept[i] + 1 for i in order[:7]]
        np.testing.assert_allclose(dists, reported[order[:7]], rtol=1e-5)
        s.close()
        s = ZarnStorage(str(tmp_path / "bin"))
        s.use_table("t")
    s.close()


@pytest.mark.parametrize("memory_row", [False, True])
def test_a_vector_column_of_nulls_reads_as_vectors(tmp_path, memory_row):
    # Rows in the file and a pending delete send reads down the merged road.
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t", {"k": "int64", "v": "float32_vector"})
    s.store_batch([{"k": 1, "v": None}, {"k": 2, "v": None}, {"k": 3, "v": None}])
    s.flush()
    s.delete(3)
    if memory_row:
        s.store({"k": 4, "v": None})
    for sql in ("SELECT k, v FROM t", "SELECT k, v FROM t WHERE k > 1"):
        table = pa.ipc.open_stream(s._execute_arrow_ipc(sql)).read_all()
        assert pa.types.is_fixed_size_list(table.schema.field("v").type), sql
        assert table.schema.field("v").type.value_type == pa.float32()
        assert table["v"].null_count == table.num_rows
    got = s.execute("SELECT k, l2_distance(v, [1.0, 2.0]) AS d FROM t ORDER BY k")["columns_dict"]
    assert got["d"] == [None] * len(got["k"])
    assert topk(s, "v", [1.0, 2.0], 2, "l2") == ([], [])
    s.close()
