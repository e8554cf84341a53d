"""Row groups holding deleted rows read in place.

An uncompressed row group with a chunk index is read where it lies even when
its deletion vector marks rows: the body rows up to the last live row wanted
are decoded and the deleted ones moved out, and a read of chosen rows finds
their places past the deleted rows before them. A slip there shifts values
against ids, or hands back a deleted row for a live one, so every read here
is checked against the live rows themselves (the general road reads the same
groups) as well as against the general road, with deletions at the edges of
a group, beside NULLs, in runs, and of whole groups, and with pending rows,
updates and deletes laid over the file.
"""
import pytest

from route_checks import answer, assert_same_as_general, open_db, routes_taken as route_taken
from test_route_deleted_rows import delete_from_file, stored_in_groups

SCHEMA = {"k": "int64", "p": "int64", "r": "int64", "f": "float64", "n": "float64", "s": "string", "w": "string",
          "b": "bool"}
# Appends of 1024 rows or more make row groups of their own; a group size
# that is no multiple of 64 starts groups inside a word of the stored rows.
GROUP_ROWS = 1100
GROUPS = 4


def row(k):
    return {
        "k": k,                                            # unique: names the row
        "p": (k * 37) % 50,                                # bit-packed
        "r": k // 40,                                      # runs
        "f": ((k * 13) % 997) * 0.5,                       # many values: plain
        "n": None if k % 5 in (1, 2) else k * 0.25,        # NULLs in pairs
        "s": f"v{k % 7}",                                  # dictionary text
        "w": None if k % 11 == 3 else f"w{k:05d}-{'x' * (k % 9)}",  # plain text with NULLs
        "b": None if k % 13 == 0 else k % 3 == 0,
    }


def in_group(g, *offsets):
    return [g * GROUP_ROWS + o for o in offsets]


# Which rows go (positions among the stored rows).
DELETED = {
    "first_of_group": in_group(1, 0),
    "last_of_group": in_group(1, GROUP_ROWS - 1),
    "first_and_last_of_each": [x for g in range(GROUPS) for x in in_group(g, 0, GROUP_ROWS - 1)],
    "beside_nulls": [k for k in range(GROUPS * GROUP_ROWS) if row(k)["n"] is None and k % 3 == 0]
    + [k + 1 for k in range(GROUPS * GROUP_ROWS - 1) if row(k)["w"] is None],
    "every_other": list(range(1, GROUPS * GROUP_ROWS, 2)),
    "a_run_across_words": in_group(2, *range(5, 200)),
    "whole_group": in_group(1, *range(GROUP_ROWS)),
    "all_but_one_of_a_group": in_group(2, *[o for o in range(GROUP_ROWS) if o != 57]),
    "first_group_and_more": in_group(0, *range(GROUP_ROWS)) + in_group(3, 0, 1, 2, 64, GROUP_ROWS - 2),
}
# What is laid over the file after the deletes.
OVERLAYS = ["none", "pending_rows", "updates", "deletes"]

STATEMENTS = [
    "SELECT _id, * FROM t",
    "SELECT k, s, n FROM t LIMIT 7",
    "SELECT k, w, b FROM t LIMIT 150 OFFSET 20",
    # Few rows pass: the other columns are read at the kept rows alone.
    "SELECT _id, k, s, w, n FROM t WHERE p < 3",
    "SELECT k, s FROM t WHERE k < 100",
    "SELECT _id, k, s, n FROM t WHERE k BETWEEN 1100 AND 1300",
    "SELECT k, w FROM t WHERE k >= 4350",
    "SELECT k, b, w FROM t WHERE r = 4 AND f > 100",
    # Most rows pass: the other columns are read whole.
    "SELECT _id, k, w, n, b FROM t WHERE p > 1",
    "SELECT COUNT(*) FROM t WHERE s IN (SELECT s FROM t WHERE k < 100 AND p < 20)",
    "SELECT COUNT(*) FROM t WHERE s IN (SELECT s FROM t WHERE k BETWEEN 1100 AND 1102)",
    "SELECT COUNT(*) FROM t WHERE EXISTS (SELECT 1 FROM t t2 WHERE t2.p = t.r AND t2.k < 150)",
    "SELECT s, COUNT(*), SUM(f), COUNT(n), MAX(w) FROM t WHERE p BETWEEN 5 AND 40 GROUP BY s ORDER BY s",
]


def build(tmp_path, deleted, overlay, compressed=False):
    """Table t of GROUPS row groups with the rows at `deleted` deleted from
    the file and `overlay` laid over it; answers the database and the live
    rows by k."""
    db, ids = stored_in_groups(tmp_path, compressed, SCHEMA, row, GROUPS, GROUP_ROWS)
    delete_from_file(db, [ids[k] for k in deleted])
    live = {k: row(k) for k in range(len(ids)) if k not in set(deleted)}
    kept = [k for k in sorted(live)]
    if overlay == "pending_rows":
        for k in range(10_000, 10_012):
            db.store(row(k))
            live[k] = row(k)
    elif overlay == "updates":
        for j, k in enumerate(kept[1::9]):
            new = {**row(20_000 + j), "k": k}
            db.replace(ids[k], new)
            live[k] = new
    elif overlay == "deletes":
        for k in kept[2::8]:
            db.delete(ids[k])
            del live[k]
    return db, live


@pytest.fixture(params=[(d, o) for d in DELETED for o in OVERLAYS], ids=lambda p: f"{p[0]}-{p[1]}")
def table(request, tmp_path):
    deleted, overlay = request.param
    db, live = build(tmp_path, DELETED[deleted], overlay)
    yield db, live
    db.close()


def rows_of(columns):
    return [dict(zip(columns, r)) for r in zip(*columns.values())]


def test_reads_hand_back_the_live_rows(table):
    """The whole read and its cuts hold exactly the live rows, each column's
    values beside its own row's, in either road."""
    db, live = table
    for routes in ("on", "off"):
        db.execute(f"SET VARIABLE zarn_all_routes = '{routes}'")
        whole = rows_of(db.execute("SELECT _id, * FROM t")["columns_dict"])
        assert sorted(r["k"] for r in whole) == sorted(live)
        for r in whole:
            assert {c: r[c] for c in SCHEMA} == live[r["k"]], r
        order = [r["k"] for r in whole]
        for limit, offset in [(7, 0), (40, 1090), (1500, 150), (5, len(order) - 2)]:
            part = db.execute(f"SELECT k FROM t LIMIT {limit} OFFSET {offset}")["columns_dict"]["k"]
            assert part == order[offset:offset + limit], (limit, offset)
        few = rows_of(db.execute("SELECT _id, k, s, w, n FROM t WHERE p < 3 OR k BETWEEN 1100 AND 1110")
                      ["columns_dict"])
        assert sorted(r["k"] for r in few) == sorted(k for k, v in live.items() if v["p"] < 3 or 1100 <= k <= 1110)
        ids = {r["k"]: r["_id"] for r in whole}
        for r in few:
            assert r["_id"] == ids[r["k"]] and (r["s"], r["w"], r["n"]) == tuple(live[r["k"]][c] for c in "swn")
    db.execute("SET VARIABLE zarn_all_routes = 'on'")


@pytest.mark.parametrize("sql", STATEMENTS)
def test_statements_answer_as_the_general_road(table, sql):
    db, _ = table
    got = assert_same_as_general(db, sql)
    assert not isinstance(got, tuple), got


def test_compressed_groups_answer_alike(tmp_path):
    """Compressed groups are restored before they are read: the same rows."""
    plain_db, live = build(tmp_path / "plain", DELETED["beside_nulls"] + DELETED["whole_group"], "none")
    packed_db, _ = build(tmp_path / "packed", DELETED["beside_nulls"] + DELETED["whole_group"], "none",
                         compressed=True)
    for sql in STATEMENTS:
        assert answer(plain_db, sql) == answer(packed_db, sql) == assert_same_as_general(packed_db, sql), sql
    assert len(plain_db.execute("SELECT k FROM t")["columns_dict"]["k"]) == len(live)
    plain_db.close()
    packed_db.close()


PAIR_QUERIES = [
    "SELECT a, b, COUNT(*), MAX(k) FROM t GROUP BY a, b",
    "SELECT a, b, COUNT(*), MAX(k) FROM t GROUP BY a, b HAVING COUNT(*) > 2 ORDER BY a, b",
    "SELECT a, b, COUNT(*), SUM(x), MIN(k) FROM t GROUP BY a, b",
]


def test_two_key_groups_whose_first_rows_are_deleted(tmp_path):
    """The code fold counts every row, then takes the deleted ones back out:
    a pair whose first row was deleted keeps its first live row (the order
    the groups come out in without ORDER BY), a pair whose rows in a row
    group are all deleted first appears in a later group, and a pair deleted
    everywhere is gone."""
    db = open_db(tmp_path, "file")
    db.create_table("t", {"a": "string", "b": "string", "k": "int64", "x": "float64"})
    db.use_table("t")
    pairs = [(f"a{i % 4}", f"b{i % 3}") for i in range(12)]

    def pair_of(k):
        # Pair 11 appears only from the second group on; the rest cycle.
        return pairs[k % 11] if k < GROUP_ROWS else pairs[k % 12]
    ids = []
    for g in range(3):
        ids += db.store_batch([{"a": pair_of(k)[0], "b": pair_of(k)[1], "k": k, "x": k * 0.5}
                               for k in range(g * GROUP_ROWS, (g + 1) * GROUP_ROWS)])
        db.flush()
    first_rows = [0, 2, 4, 7]                                              # some pairs' first rows
    pair_3_in_group_0 = [k for k in range(GROUP_ROWS) if k % 11 == 3]      # all of pair 3 there
    pair_5 = [k for k in range(len(ids)) if pairs.index(pair_of(k)) == 5]  # pair 5 everywhere
    delete_from_file(db, [ids[k] for k in sorted(set(first_rows + pair_3_in_group_0 + pair_5))])
    for sql in PAIR_QUERIES:
        got = assert_same_as_general(db, sql)
        assert "two_key_group_by" in route_taken(db, sql), sql
        assert (pairs[5][0], pairs[5][1]) not in zip(got["a"], got["b"]), sql
    got = db.execute(PAIR_QUERIES[0])["columns_dict"]
    # First appearances among the live rows: pairs 0, 2, 4 and 7 after the
    # others (pair 3 from group 1 on), pair 11 from group 1.
    live = [k for k in range(len(ids)) if k not in set(first_rows + pair_3_in_group_0 + pair_5)]
    order = []
    for k in live:
        if pair_of(k) not in order:
            order.append(pair_of(k))
    assert list(zip(got["a"], got["b"])) == order
    db.close()
