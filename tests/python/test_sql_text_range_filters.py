"""Text ranges tested by the scan filter order texts byte for byte, as the
evaluator and sqlite3 do: texts that share their first eight bytes with a
bound, are shorter than eight bytes, a prefix of it, or hold bytes past
ASCII, in dictionary and plain row groups, with NULLs, pending deletes and
rows still in the row log."""

import random
import sqlite3

import pytest

from sql_rows import general_road, same_rows, storage_of_kind, zarn_rows

TEXTS = ["1996-01-01", "1996-01-0", "1996-01-", "1996-01-011", "1996-01-02", "1996-01-1", "1996-02", "1995-12-31",
         "", "a", "abcdefg", "abcdefgh", "abcdefgi", "abcdefgh\u00e9", "abcdefg\u00e9", "\u00e9t\u00e9", "\u00fcber-lang",
         "zzzzzzzzzz", "abcdefgha"]
BOUNDS = ["1996-01-01", "1996-01-0", "1996-01-011", "1996-01-", "abcdefgh", "abcdefg", "abcdefgh\u00e9", "", "a",
          "\u00e9", "1996-02-01"]


@pytest.fixture(scope="module", params=["memory", "dictionary", "plain", "pending"])
def engines(request, tmp_path_factory):
    state = request.param
    rnd = random.Random(11)
    db = storage_of_kind("memory" if state == "memory" else "file", tmp_path_factory.mktemp("text_ranges"))
    lite = sqlite3.connect(":memory:")
    db.create_table("t", {"s": "string", "n": "int64"})
    db.use_table("t")
    lite.execute("CREATE TABLE t (s TEXT, n INTEGER)")
    for part in range(2):
        rows = []
        for i in range(3000):
            if state == "plain" and i % 2:
                s = f"{rnd.choice(TEXTS)}{rnd.randint(0, 10 ** 6)}"  # mostly distinct: no dictionary
            else:
                s = rnd.choice(TEXTS)
            rows.append((None if rnd.random() < 0.05 else s, part * 3000 + i))
        db.store_columnar({"s": [r[0] for r in rows], "n": [r[1] for r in rows]})
        lite.executemany("INSERT INTO t VALUES (?, ?)", rows)
        if state != "memory" and (state != "pending" or part == 0):
            db.flush()
    if state == "pending":
        for sql in ("DELETE FROM t WHERE n % 7 = 3", "DELETE FROM t WHERE s = 'abcdefgi'"):
            db.execute(sql)
            lite.execute(sql)
    yield db, lite
    db.close()
    lite.close()


def quoted(text):
    return "'" + text.replace("'", "''") + "'"


def predicates():
    out = []
    for b in BOUNDS:
        out += [f"s {op} {quoted(b)}" for op in ("<", "<=", ">", ">=")]
    for lo, hi in [("1996-01-0", "1996-01-011"), ("1996-01-01", "1996-02"), ("abcdefg", "abcdefgh\u00e9"),
                   ("", "a"), ("abcdefgh", "\u00fcber")]:
        out.append(f"s BETWEEN {quoted(lo)} AND {quoted(hi)}")
        out.append(f"s >= {quoted(lo)} AND s < {quoted(hi)}")
        out.append(f"s > {quoted(lo)} AND s <= {quoted(hi)} AND n >= 100")
    return out


def test_text_ranges_order_bytes_as_the_evaluator_and_sqlite(engines):
    db, lite = engines
    kept = 0
    for p in predicates():
        sql = f"SELECT n, s FROM t WHERE {p}"
        got = zarn_rows(db, sql)
        want = [tuple(r) for r in lite.execute(sql).fetchall()]
        assert same_rows(got, want, False), p
        assert same_rows(got, general_road(db, sql), False), p
        db.execute("SET VARIABLE zarn_filterfirst_routes = 'off'")
        try:
            assert same_rows(zarn_rows(db, f"SELECT COUNT(*), MIN(n) FROM t WHERE {p}"),
                             lite.execute(f"SELECT COUNT(*), MIN(n) FROM t WHERE {p}").fetchall(), False), p
        finally:
            db.execute("SET VARIABLE zarn_filterfirst_routes = 'on'")
        assert same_rows(zarn_rows(db, f"SELECT COUNT(*), MIN(n) FROM t WHERE {p}"),
                         lite.execute(f"SELECT COUNT(*), MIN(n) FROM t WHERE {p}").fetchall(), False), p
        kept += len(got) > 0
    assert kept > len(predicates()) // 2
