"""Batched scans that decode a filter's columns first ("filterfirst" family):
a row group read straight from the file tests the pushed-down filter, then
each join-source test (keys of the other side, text comparisons, patterns)
over the rows still kept, and decodes the other columns only for the rows
that passed, by row from each chunk.

Every statement must answer exactly as with the family switched off, over
row groups of different sizes (one of a single row), NULLs among the kept
and the dropped rows, rows deleted from the file (deletion vectors: the
rows are then found past the deleted ones), pending deletes and updates
(the scan then tests the rows after the changes are laid over them),
compressed row groups and every column kind a join source reads, each in
the chunk forms the writer picks for it (bit-packed and run-length
integers, dictionary and plain texts and floats, Booleans).
"""
import random

import pytest

from route_checks import assert_same_as_general, damaged_and_reopened, open_db
from test_route_deleted_rows import delete_from_file

SCHEMA = {"k": "int64", "a": "int64", "r": "int64", "g": "int64", "u": "uint64", "f": "float64", "q": "float64",
          "s": "string", "w": "string", "c1": "string", "c2": "string", "b": "bool", "d": "date",
          "ts": "timestamp", "bn": "binary", "i": "int32", "e": "string"}
GROUP_SIZES = [1000, 37, 2500, 1, 700]
MODES = ["truck", "rail", "ship", "air"]


def row(n, rnd):
    def maybe(v, share=0.12):
        return None if rnd.random() < share else v
    return {
        "k": n % 97,
        "a": maybe(rnd.randint(0, 99)),                          # bit-packed
        "r": n // 400,                                           # runs
        "g": maybe(rnd.choice([2 ** 62 + n, -2 ** 61 - n, n])),  # wide
        "u": maybe(2 ** 63 + rnd.randint(0, 5) if n % 3 else n),
        "f": maybe(rnd.uniform(-50, 50)),                        # many values: plain
        "q": maybe(rnd.choice([0.5, 1.25, -3.0])),               # few values: dictionary
        "s": maybe(rnd.choice(MODES)),                           # few texts: dictionary
        "w": maybe(f"text {rnd.randint(0, 10 ** 9)} {'x' * (n % 13)}"),  # many texts: plain
        "c1": maybe(f"199{rnd.randint(2, 8)}-0{rnd.randint(1, 9)}-1{rnd.randint(0, 9)}", 0.05),
        "c2": maybe(f"199{rnd.randint(2, 8)}-0{rnd.randint(1, 9)}-1{rnd.randint(0, 9)}", 0.05),
        "b": maybe(rnd.random() < 0.3),
        "d": maybe(8000 + rnd.randint(0, 3000)),
        "ts": maybe(1_600_000_000_000_000 + rnd.randint(0, 10 ** 12)),
        "bn": maybe(bytes([n % 256, rnd.randint(0, 255)])),
        "i": maybe(rnd.randint(-1000, 1000)),
        # Few texts, the empty one among them, and NULLs (no draw: the other
        # columns keep their values).
        "e": None if n % 7 == 0 else ["", "1995-03-10", "1996-01-01", "1996-03-31", "1996-04-01", "zz"][n % 6],
    }


def stored(tmp_path, state):
    """Table t in row groups of GROUP_SIZES rows, left in `state`, and a
    small table d of keys joined to it."""
    rnd = random.Random(64)
    db = open_db(tmp_path, "file")
    db.create_table("d", {"dk": "int64", "name": "string", "lo": "int64"})
    db.use_table("d")
    db.store_batch([{"dk": k, "name": f"n{k % 5}", "lo": k % 40} for k in range(0, 97, 3)])
    db.flush()
    db.create_table("t", SCHEMA)
    db.use_table("t")
    if state == "compressed":
        db.set_compression("zstd")
    ids, n = [], 0
    for size in GROUP_SIZES:
        ids += db.store_batch([row(n + j, rnd) for j in range(size)])
        n += size
        db.flush()
    if state == "deleted_in_file":
        delete_from_file(db, ids[5::9] + ids[1000:1037] + [ids[3537]])
    elif state == "pending_deletes":
        for rid in ids[2::11]:
            db.delete(rid)
    elif state == "pending_updates":
        for j, rid in enumerate(ids[::17]):
            db.replace(rid, row(10 ** 6 + j, rnd))
    return db


STATES = ["file", "compressed", "deleted_in_file", "pending_deletes", "pending_updates"]


@pytest.fixture(scope="module", params=STATES)
def table(request, tmp_path_factory):
    db = stored(tmp_path_factory.mktemp(f"ff_{request.param}"), request.param)
    yield db
    db.close()


COLUMNS = ", ".join(f"t.{c}" for c in SCHEMA)
STATEMENTS = [
    # Join sources: every column gathered for the rows the filter keeps.
    f"SELECT {COLUMNS}, d.name FROM t JOIN d ON t.k = d.dk WHERE t.a < 20 ORDER BY t.w, t.g",
    f"SELECT {COLUMNS} FROM t JOIN d ON t.k = d.dk WHERE t.s = 'rail' AND t.q > 0 ORDER BY t.w, t.g",
    f"SELECT {COLUMNS} FROM t JOIN d ON t.k = d.dk WHERE t.r BETWEEN 2 AND 5 AND t.a IS NULL ORDER BY t.w, t.g",
    f"SELECT {COLUMNS} FROM t JOIN d ON t.k = d.dk WHERE t.b AND t.f > 40 ORDER BY t.w, t.g",
    f"SELECT {COLUMNS} FROM t JOIN d ON t.k = d.dk WHERE t.a > 1000 ORDER BY t.w",  # keeps nothing
    f"SELECT {COLUMNS} FROM t JOIN d ON t.k = d.dk WHERE t.r >= 0 ORDER BY t.w, t.g",  # keeps every row
    "SELECT d.name, COUNT(*), SUM(t.f), MIN(t.ts), MAX(t.w) FROM t JOIN d ON t.k = d.dk "
    "WHERE t.i < 0 OR t.s IN ('air', 'ship') GROUP BY d.name ORDER BY d.name",
    # Text comparisons and patterns of the join source, after the filter.
    "SELECT t.k, t.c1, t.c2, t.bn, t.u FROM t JOIN d ON t.k = d.dk WHERE t.c1 < t.c2 AND t.a < 50 "
    "ORDER BY t.w, t.g",
    "SELECT t.w, t.d, d.name FROM t JOIN d ON t.k = d.dk WHERE t.w LIKE 'text 1%' AND t.a >= 10 ORDER BY t.w",
    # Keys of the other side: the key test before the rest.
    "SELECT d.name, COUNT(*) FROM d WHERE EXISTS (SELECT * FROM t WHERE t.k = d.dk AND t.c1 < t.c2) "
    "GROUP BY d.name ORDER BY d.name",
    "SELECT COUNT(*), SUM(t.a) FROM t WHERE t.k IN (SELECT dk FROM d WHERE lo < 10) AND t.q < 1",
    # Folds of one table.
    "SELECT s, COUNT(*), SUM(f), AVG(q), MIN(d), MAX(g), SUM(i) FROM t WHERE a BETWEEN 10 AND 60 GROUP BY s ORDER BY s",
    "SELECT SUM(f * q), COUNT(w), MIN(c1) FROM t WHERE r < 4 AND b",
    "SELECT b, COUNT(*), MAX(ts) FROM t WHERE s <> 'truck' AND u > 5 GROUP BY b ORDER BY b",
    # Columns the filter alone reads are left out of the kept rows; one the
    # keys, the aggregates or a residual test also read is not.
    "SELECT k, SUM(f * (1 - q)) FROM t WHERE c1 >= '1995-03-10' AND c1 < '1996-05-1' GROUP BY k ORDER BY k",
    "SELECT s, SUM(f), COUNT(*) FROM t WHERE a < 50 AND a * 2 + r > 30 GROUP BY s ORDER BY s",
    "SELECT a, COUNT(*), SUM(q) FROM t WHERE a < 20 AND c2 > '1995' GROUP BY a ORDER BY a",
    "SELECT t.s, SUM(t.f), MIN(t.a) FROM t WHERE t.a < 50 AND t.c1 > '1994' GROUP BY t.s ORDER BY t.s",
    "SELECT COUNT(*) FROM t WHERE e > '1996-01-01' AND i < 0",
]


@pytest.mark.parametrize("sql", STATEMENTS)
def test_filter_first_answers_as_the_whole_read(table, sql):
    got = assert_same_as_general(table, sql, "filterfirst")
    assert not isinstance(got, tuple), got


# Text comparisons of one column, tested on a dictionary
# chunk's codes where the group keeps one (groups of 1,000 and 2,500 rows;
# the others, and the many-valued texts, are plain): bounds equal to
# entries and between them, past every entry, the empty text, NULLs.
TEXT_RANGES = [
    "c1 >= '1995-03-10' AND c1 < '1996-05-1'",
    "c1 > '1994-02-15' AND c1 <= '1997-08-19'",
    "c1 BETWEEN '1993-01-11' AND '1993-01-11'",
    "c1 = '1996-05-14'",
    "c1 <> '1996-05-14'",
    "c1 < '1990'",
    "c1 >= '1990'",
    "c1 > 'z'",
    "e < '1996'",
    "e >= ''",
    "e = ''",
    "e <> '' AND e < 'zz'",
    "e > '1996-01-01' AND e <= '1996-04-01'",
    "s > 'rail' AND s <= 'ship'",
    "w >= 'text 5' AND w < 'text 6'",
    # After another column's test: only the rows it kept.
    "a < 50 AND c1 >= '1995-03-10' AND c1 < '1996-05-1'",
    "b AND e < '1996'",
]


@pytest.mark.parametrize("where", TEXT_RANGES)
def test_text_comparisons_first_answer_as_the_whole_read(table, where):
    for sql in (f"SELECT s, COUNT(*), SUM(f), MIN(c2), MAX(w), COUNT(e) FROM t WHERE {where} GROUP BY s ORDER BY s",
                f"SELECT t.k, t.c1, t.e, t.f, d.name FROM t JOIN d ON t.k = d.dk WHERE {where} "
                "ORDER BY t.w, t.g, t.k"):
        got = assert_same_as_general(table, sql, "filterfirst")
        assert not isinstance(got, tuple), got


@pytest.mark.parametrize("place", [0.2, 0.35, 0.5, 0.65, 0.8, 0.95])
def test_damaged_chunks_answer_or_fail_cleanly(tmp_path, place):
    """A table file with bytes flipped inside its row groups: the read that
    decodes by row answers or reports the damage, and never reads outside
    the file's bytes."""
    db = stored(tmp_path, "file")
    db = damaged_and_reopened(db, tmp_path, "t", lambda size: range(int(size * place), int(size * place) + 24))
    try:
        for sql in STATEMENTS[:3] + STATEMENTS[-3:]:
            try:
                db.execute(sql)
            except RuntimeError:
                pass
    finally:
        db.close()
