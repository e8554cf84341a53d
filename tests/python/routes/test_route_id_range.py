"""`_id` ranges read from the row groups whose id span meets the bounds: the
answers equal the general road's over every place the rows can be in, at and
past the groups' edges, for empty ranges and deleted ids, and EXPLAIN ANALYZE
names the route only where it read fewer groups."""
import pytest

from route_checks import answer, assert_same_as_general, open_db, with_switch

SCHEMA = {"i": "int64", "f": "float64", "s": "string"}
GROUPS, PER_GROUP = 4, 30


def row(k):
    return {"i": None if k % 11 == 5 else k * 3 - 40, "f": k / 4, "s": None if k % 17 == 3 else f"s{k % 9}"}


def grouped(tmp_path, state):
    """A table of four row groups (one flush each) left in `state` as
    route_checks.fill leaves tables; the ids of each group's first and last
    row as stored."""
    db = open_db(tmp_path, state)
    db.create_table("t", SCHEMA)
    db.use_table("t")
    groups = []
    for g in range(GROUPS):
        ids = [db.store(row(k)) for k in range(g * PER_GROUP, (g + 1) * PER_GROUP)]
        groups.append((ids[0], ids[-1]))
        if state in ("file", "pending_rows", "deletes", "updates"):
            db.flush()
    if state == "pending_rows":
        for k in range(5):
            db.store(row(200 + k))
    if state == "deletes":
        for g in range(GROUPS):
            for rid in range(groups[g][0], groups[g][1] + 1, 7):
                db.delete(rid)
    if state == "updates":
        for rid in range(groups[0][0], groups[-1][1] + 1, 5):
            db.replace(rid, row(rid * 3 % 120))
    return db, groups


@pytest.fixture
def table(tmp_path, storage_state):
    db, groups = grouped(tmp_path, storage_state)
    yield db, groups
    db.close()


# {aN}/{zN}: the first/last id of group N.
WHERES = [
    "_id BETWEEN {a1} AND {z1}",
    "_id BETWEEN {z0} AND {a2}",
    "_id BETWEEN {a1} AND {a1}",
    "_id BETWEEN {z1} AND {z1}",
    "_id >= {a3}",
    "_id > {z2}",
    "_id < {a1}",
    "_id <= {z0}",
    "{a2} <= _id AND _id < {a3}",
    "_id > {a1} AND _id >= {z0} AND _id <= {z1}",
    "_id = {a2}",
    "_id BETWEEN {z1} AND {a1}",
    "_id > 100000",
    "_id < 0",
    "_id <= -5",
    "_id > {z3}",
    "_id > {z1} AND _id < {a2}",
    "_id BETWEEN {a1} AND {z2} AND i > 0",
    "(i IS NULL OR s = 's3') AND (_id BETWEEN {a2} AND {z3})",
    "_id BETWEEN {a1} AND {z1} OR i = 20",
    "_id NOT BETWEEN {a1} AND {z2}",
    "_id BETWEEN {a1} AND {z1} AND _id < 2.5",
]


def filled(text, groups):
    names = {f"a{g}": a for g, (a, _) in enumerate(groups)} | {f"z{g}": z for g, (_, z) in enumerate(groups)}
    return text.format(**names)


@pytest.mark.parametrize("where", WHERES)
@pytest.mark.parametrize("select", ["SELECT * FROM t WHERE {}", "SELECT _id, s FROM t WHERE {} ORDER BY i DESC LIMIT 4",
                                    "SELECT COUNT(*), SUM(i) FROM t WHERE {}"])
def test_id_ranges_answer_as_the_general_road(table, select, where):
    db, groups = table
    sql = select.format(filled(where, groups))
    routed = assert_same_as_general(db, sql, "point")
    assert not (isinstance(routed, tuple) and routed[0] == "error"), routed


def actual_path(db, sql):
    plan = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0].split("\n")
    return next(line.split(": ", 1)[1] for line in plan if line.startswith("  Actual Path: "))


@pytest.mark.parametrize(
    "where,routed",
    [
        ("_id BETWEEN {a1} AND {z1}", True),
        ("_id BETWEEN {z1} AND {a1}", True),
        ("_id >= {a1} AND s = 's1'", True),
        ("_id >= {a0}", False),  # meets every group: the scan reads no more
        ("_id BETWEEN {a1} AND {z1} OR i = 20", False),
    ],
)
def test_explain_analyze_names_the_route_where_it_reads_fewer_groups(tmp_path, where, routed):
    db, groups = grouped(tmp_path, "file")
    sql = "SELECT * FROM t WHERE " + filled(where, groups)
    assert (actual_path(db, sql) == "id_range_read") == routed
    assert with_switch(db, "point", "off", lambda: actual_path(db, sql)) != "id_range_read"


@pytest.mark.parametrize("state", ["deletes", "updates"])
def test_pending_deletes_and_cell_updates_keep_the_route(tmp_path, state):
    # The read lays them over the stored rows it takes by position.
    db, groups = grouped(tmp_path, state)
    for where in ("_id BETWEEN {a1} AND {z1}", "_id >= {a3}", "_id BETWEEN {z0} AND {a2} AND i > 0"):
        sql = "SELECT * FROM t WHERE " + filled(where, groups)
        assert actual_path(db, sql) == "id_range_read", sql
        assert_same_as_general(db, sql, "point")
    db.close()


def test_stored_deletions_and_later_rows_are_never_missed(tmp_path):
    # Deleted ids inside the range, then rows past every group held in
    # memory: the route must step aside or count them.
    db, groups = grouped(tmp_path, "file")
    sql = f"SELECT _id, i FROM t WHERE _id >= {groups[3][0]}"
    db.delete(groups[3][0] + 1)
    db.flush()
    assert_same_as_general(db, sql, "point")
    new_id = db.store(row(7))
    got = assert_same_as_general(db, sql, "point")
    assert new_id in got["_id"] and groups[3][0] + 1 not in got["_id"]
    assert answer(db, f"SELECT COUNT(*) FROM t WHERE _id BETWEEN {groups[3][0]} AND {new_id}") == {
        "COUNT(*)": [PER_GROUP]}


PIECE = 40


def overlapping(tmp_path, state):
    """Rows stored PIECE at a time, alternately as columns (a row group of
    their own) and into the pending-row log (one row group at the flush),
    over three flushes: each flush's log group spans the ids of its column
    groups. Left in `state` (deleted from the file, or pending deletes,
    updates or rows); the (first, last) id of each piece."""
    db = open_db(tmp_path, "file")
    db.create_table("t", SCHEMA)
    db.use_table("t")
    pieces, k = [], 0
    for flush in range(3):
        for p in range(4):
            rows = [row(k + i) for i in range(PIECE)]
            if p % 2 == 0:
                db.store_columnar({c: [r[c] for r in rows] for c in SCHEMA})
            else:
                db.store_rows_delta(rows)
            pieces.append((k + 1, k + PIECE))  # ids are handed out in order from 1
            k += PIECE
        db.flush()
    some = [i for a, z in pieces for i in (a, a + 3, z)]
    if state == "file_deletes":
        db.execute(f"DELETE FROM t WHERE _id IN ({', '.join(map(str, some))})")
    elif state == "deletes":
        for rid in some:
            db.delete(rid)
    elif state == "updates":
        for rid in some:
            db.replace(rid, row(rid * 3 % 120))
    elif state == "pending_rows":
        db.store_batch([row(500 + i) for i in range(5)])
    return db, pieces


@pytest.mark.parametrize("state", ["file", "file_deletes", "deletes", "updates", "pending_rows"])
def test_ranges_over_overlapping_groups_answer_as_the_general_road(tmp_path, state):
    db, pieces = overlapping(tmp_path, state)
    (a1, z1), (a2, z2), (a5, z5), (a6, _) = pieces[1], pieces[2], pieces[5], pieces[6]
    wheres = [
        f"_id BETWEEN {a1} AND {z1}",  # a piece of the log: its group spans the flush
        f"_id BETWEEN {a2} AND {z2}",  # a column group's piece
        f"_id BETWEEN {z1} AND {a2}",  # across the edge of two pieces
        f"_id BETWEEN {a1 - 1} AND {a1 + 1}",
        f"_id BETWEEN {a5 + 7} AND {a6 + 3}",  # from one flush into the next
        f"_id >= {z5} AND _id < {a6}",
        f"_id BETWEEN {z2} AND {a1}",  # empty
        f"_id > {pieces[-1][1]}",  # past every row
        f"_id BETWEEN {a2} AND {z5} AND i > 0",
    ]
    for where in wheres:
        for select in ["SELECT * FROM t WHERE {}", "SELECT COUNT(*), SUM(i) FROM t WHERE {}",
                       "SELECT _id, s FROM t WHERE {} ORDER BY _id DESC LIMIT 3"]:
            got = assert_same_as_general(db, select.format(where), "point")
            assert not isinstance(got, tuple), got
    if state in ("file", "file_deletes"):
        # Inside the log's group, whose span covers the next piece too: the
        # route reads the three rows in range only.
        sql = f"SELECT * FROM t WHERE _id BETWEEN {a5 + 7} AND {a5 + 9}"
        assert actual_path(db, sql) == "id_range_read"
        assert answer(db, sql)["_id"] == [a5 + 7, a5 + 8, a5 + 9]
    db.close()
