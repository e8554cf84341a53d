"""Nearest-vector search on ZarnDB and numpy brute force in one run (FAISS
flat search too when `faiss` is importable; nothing is installed for it).

Data: n random 128-d float32 vectors; k = 10; L2 and cosine; one query and a
batch of 32. numpy's column is a matrix product plus argpartition, the floor
an exact search stands on. ZarnDB's single query goes through
_topk_distance_ffi (imported into pyarrow), the batch through _batch_topk_ffi.
Then the same table opened anew (its rows searched in the mapped file), the
same search through SQL's ORDER BY L2_DISTANCE(...) LIMIT 10, and
recall@10 and latency per stored codec on 100,000 rows (quantized columns
scored from their codes, against the exact float32 top 10). Last, 1-bit
columns of 128 and 512 dimensions searched under L2 (a Hamming prefilter
keeps max(64, 8k) rows, scored exactly): latency and recall against exact
scoring of the same 1-bit rows and against the float32 top k.
Run: .venv/bin/python bench/vector_bench.py [rows]   (default 1,000,000)
     .venv/bin/python bench/vector_bench.py bit1     (the 1-bit part alone)
"""

import shutil
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa

from zarndb._core import ZarnStorage

BIT1_ONLY = sys.argv[1:] == ["bit1"]
ROWS = int(sys.argv[1]) if len(sys.argv) > 1 and not BIT1_ONLY else 1_000_000
DIM, K, BATCH, REPEATS = 128, 10, 32, 3

try:
    import faiss  # noqa: F401
except ImportError:
    faiss = None


def best(fn):
    times = []
    for _ in range(REPEATS):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def numpy_topk(data, norms, queries, metric):
    if metric == "l2":
        dist = norms[None, :] - 2.0 * (queries @ data.T)
    else:
        qn = queries / np.linalg.norm(queries, axis=1, keepdims=True)
        dist = -(qn @ data.T) / np.sqrt(norms)[None, :]
    idx = np.argpartition(dist, K, axis=1)[:, :K]
    return np.take_along_axis(idx, np.argsort(np.take_along_axis(dist, idx, 1), 1), 1)


def zarn_single(s, q, metric, column="v", k=K):
    schema, array = s._topk_distance_ffi(column, q.tobytes(), k, metric)
    batch = pa.RecordBatch._import_from_c(array, schema)
    s._free_arrow_ffi(schema, array)
    return batch.column("_id").to_numpy()


def zarn_batch(s, qs, metric):
    raw = s._batch_topk_ffi("v", qs.tobytes(), len(qs), K, metric)
    return np.frombuffer(raw, "<f8").reshape(len(qs), K, 2)[:, :, 0].astype(np.int64)


def main():
    rng = np.random.default_rng(3)
    data = rng.standard_normal((ROWS, DIM), dtype=np.float32)
    queries = rng.standard_normal((BATCH, DIM), dtype=np.float32)
    norms = (data.astype(np.float32) ** 2).sum(1)
    root = tempfile.mkdtemp()
    try:
        s = ZarnStorage(root + "/db")
        s.create_table("t", {"v": "float32_vector"})
        t = time.perf_counter()
        step = 100_000
        for i in range(0, ROWS, step):
            s.store_columnar({"v": list(data[i:i + step])})
        s.flush()
        print(f"rows {ROWS:,} x {DIM}, k={K}; load {time.perf_counter() - t:.2f}s")
        if faiss is None:
            print("faiss: not importable, skipped")
        header = f"{'case':<22}{'zarndb ms':>12}{'numpy ms':>12}" + (f"{'faiss ms':>12}" if faiss else "") + f"{'recall':>10}"
        print(header)
        for metric in ("l2", "cosine"):
            for name, qs in (("single", queries[:1]), (f"batch {BATCH}", queries)):
                if len(qs) == 1:
                    z = lambda: zarn_single(s, qs[0], metric)  # noqa: E731
                else:
                    z = lambda: zarn_batch(s, qs, metric)  # noqa: E731
                n = lambda: numpy_topk(data, norms, qs, metric)  # noqa: E731
                zt, nt = best(z), best(n)
                got = np.atleast_2d(z()) - 1  # ids start at 1
                want = n()
                recall = np.mean([len(set(g) & set(w)) / K for g, w in zip(got, want)])
                row = f"{metric + ' ' + name:<22}{zt * 1e3:>12.2f}{nt * 1e3:>12.2f}"
                if faiss:
                    index = faiss.IndexFlatL2(DIM) if metric == "l2" else faiss.IndexFlatIP(DIM)
                    base = data if metric == "l2" else data / np.sqrt(norms)[:, None]
                    index.add(base)
                    qq = qs if metric == "l2" else qs / np.linalg.norm(qs, axis=1, keepdims=True)
                    row += f"{best(lambda: index.search(qq, K)) * 1e3:>12.2f}"
                print(row + f"{recall:>10.3f}")
        s.close()
        s = ZarnStorage(root + "/db")
        s.use_table("t")
        for metric in ("l2", "cosine"):
            q = queries[0]
            zt = best(lambda: zarn_single(s, q, metric))  # noqa: B023
            nt = best(lambda: numpy_topk(data, norms, queries[:1], metric))  # noqa: B023
            print(f"{metric + ' single, reopened':<22}{zt * 1e3:>12.2f}{nt * 1e3:>12.2f}")
        # The same search through SQL, the query given as vector text.
        q = queries[0]
        text = "[" + ", ".join(repr(float(x)) for x in q) + "]"
        sql = f"SELECT _id FROM t ORDER BY L2_DISTANCE(v, '{text}') LIMIT {K}"
        st = best(lambda: s.execute(sql))
        ft = best(lambda: zarn_single(s, q, "l2"))
        same = sorted(s.execute(sql)["columns_dict"]["_id"]) == sorted(zarn_single(s, q, "l2").tolist())
        print(f"SQL ORDER BY L2_DISTANCE LIMIT {K}: {st * 1e3:.2f} ms, _topk_distance_ffi {ft * 1e3:.2f} ms "
              f"(SQL / ffi {st / ft:.2f}x; same ids: {same})")
        s.close()
        codec_recall(root, rng)
        bit1_prefilter(root, rng)
    finally:
        shutil.rmtree(root, ignore_errors=True)


CODECS = ("float16", "bfloat16", "int8", "uint8", "1bit", "turboquant4")


def codec_recall(root, rng, rows=100_000, n_queries=20):
    data = rng.standard_normal((rows, DIM), dtype=np.float32)
    queries = rng.standard_normal((n_queries, DIM), dtype=np.float32)
    norms = (data ** 2).sum(1)
    s = ZarnStorage(root + "/codecs")
    s.create_table("c", {"v": "float32_vector"})
    s.store_columnar({"v": list(data)})
    for codec in CODECS:
        s.create_quantized_column("v", "q_" + codec, codec)
    s.flush()
    print(f"\ncodecs: {rows:,} x {DIM}, k={K}, {n_queries} queries, L2, recall@10 against exact float32")
    print(f"{'codec':<14}{'ms/query':>10}{'recall':>10}")
    want = numpy_topk(data, norms, queries, "l2")
    for column in ["v"] + ["q_" + c for c in CODECS]:
        got, total = [], 0.0
        for q in queries:
            t = time.perf_counter()
            got.append(zarn_single(s, q, "l2", column) - 1)
            total += time.perf_counter() - t
        recall = np.mean([len(set(g) & set(w)) / K for g, w in zip(got, want)])
        print(f"{'float32' if column == 'v' else column[2:]:<14}{total / n_queries * 1e3:>10.2f}{recall:>10.3f}")
    s.close()


def bit1_prefilter(root, rng, n_queries=20):
    print("\n1-bit columns, L2: ms per query; recall against exact scoring of the 1-bit rows and against float32")
    print(f"{'rows x dim':<16}{'k':>6}{'ms/query':>10}{'recall bit1':>13}{'recall f32':>12}")
    for dim, rows in ((128, 200_000), (512, 100_000)):
        data = rng.standard_normal((rows, dim), dtype=np.float32)
        queries = rng.standard_normal((n_queries, dim), dtype=np.float32)
        path = f"{root}/bit1_{dim}"
        s = ZarnStorage(path)
        s.create_table(f"b{dim}", {"v": "bit1_vector"})
        for i in range(0, rows, 50_000):
            s.store_columnar({"v": list(data[i:i + 50_000])})
        s.flush()
        s.close()
        s = ZarnStorage(path)
        s.use_table(f"b{dim}")
        # The stored rows decoded: +-scale, scale the mean absolute value.
        scale = np.abs(data).mean(1, dtype=np.float64)
        signs = np.where(data >= 0, 1.0, -1.0)
        for k in (10, 100):
            got, total = [], 0.0
            for q in queries:
                t = time.perf_counter()
                got.append(zarn_single(s, q, "l2", k=k) - 1)
                total += time.perf_counter() - t
            exact_bit1 = [np.argsort(scale * scale * dim - 2 * scale * (signs @ q), kind="stable")[:k] for q in queries]
            exact_f32 = [np.argsort(((data - q) ** 2).sum(1), kind="stable")[:k] for q in queries]
            r1 = np.mean([len(set(g) & set(w)) / k for g, w in zip(got, exact_bit1)])
            r32 = np.mean([len(set(g) & set(w)) / k for g, w in zip(got, exact_f32)])
            print(f"{f'{rows:,} x {dim}':<16}{k:>6}{total / n_queries * 1e3:>10.2f}{r1:>13.3f}{r32:>12.3f}")
        s.close()


if __name__ == "__main__":
    if BIT1_ONLY:
        root = tempfile.mkdtemp()
        try:
            bit1_prefilter(root, np.random.default_rng(5))
        finally:
            shutil.rmtree(root, ignore_errors=True)
    else:
        main()
