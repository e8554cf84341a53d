"""retrieve_many reads a few ids one by one, more from the row groups that
hold them, and ids for half the table or more from one read of the whole
table: every road answers what reads of a few ids answer, wherever the rows
are."""
import random

from route_checks import fill, open_db

ROWS = 8500
FEW = 25  # read one by one


def row(k):
    return {"k": k, "f": k / 4, "s": None if k % 11 == 0 else f"s{k % 37}", "ok": k % 3 == 0}


def test_many_ids_answer_as_few_ids(tmp_path, storage_state):
    db = open_db(tmp_path, storage_state)
    ids = fill(db, "t", {"k": "int64", "f": "float64", "s": "string", "ok": "bool"},
               [row(k) for k in range(ROWS)], storage_state, replacement=lambda n: row(-n))
    rng = random.Random(7)
    gone = sorted(set(range(1, ROWS + 1)) - set(ids))[:5]
    live = set(ids)
    for count in (20, 1000, 5000):  # one by one, by row groups, the whole table
        twice = rng.choice(ids)
        wanted = rng.sample(ids, count) + [10 ** 9, -3, twice] + gone
        many = db.retrieve_many(wanted)
        few = [db.retrieve_many(wanted[b:b + FEW]) for b in range(0, len(wanted), FEW)]
        assert many["rows_affected"] == sum(f["rows_affected"] for f in few) == count + 1
        assert many["columns_dict"] == {c: [v for f in few for v in f["columns_dict"].get(c, [])]
                                        for c in few[0]["columns_dict"]}
        assert many["columns_dict"]["_id"] == [i for i in wanted if i in live]


def test_every_plain_kind_reads_alike_on_every_road(tmp_path):
    import datetime
    from zarndb._core import ZarnStorage
    db = ZarnStorage(str(tmp_path / "db"))
    n = 400
    db.create_table("t", {"i": "int64", "j": "int32", "f": "float64", "s": "string", "ok": "bool", "u": "uint16",
                          "h": "float32", "b": "binary", "d": "date", "ts": "timestamp", "v": "float32_vector"})
    db.store_columnar({"i": list(range(n)), "j": [k % 7 for k in range(n)], "f": [k / 3 for k in range(n)],
                       "s": [f"é{k % 13}" for k in range(n)], "ok": [k % 2 == 0 for k in range(n)],
                       "u": [k % 60000 for k in range(n)], "h": [k / 7 for k in range(n)],
                       "b": [bytes([k % 256]) * (k % 3) for k in range(n)],
                       "d": [datetime.date(2020, 1, 1 + k % 28) for k in range(n)],
                       "ts": [datetime.datetime(2020, 1, 1, 0, 0, k % 60) for k in range(n)],
                       "v": [None if k % 5 == 0 else [k, -k, 0.5] for k in range(n)]})
    db.flush()
    db.store({"i": -1, "s": None, "v": [1.0, 2.0, 3.0]})
    db.delete(7)
    db.replace(11, {"i": 5, "s": "new"})
    wanted = list(range(3, 120, 2)) + [401, 7]  # by row groups: fewer than half the rows
    many = db.retrieve_many(wanted)["columns_dict"]
    one_by_one = [db.retrieve(i) for i in wanted]
    assert [dict(zip(many, values)) for values in zip(*many.values())] == [r for r in one_by_one if r is not None]


KINDS = {"i": "int64", "j": "int32", "u": "uint16", "f": "float64", "h": "float32", "s": "string", "tag": "string",
         "ok": "bool", "b": "binary", "d": "date", "ts": "timestamp", "v": "float32_vector", "g": "string"}


def kind_row(k):
    import datetime
    cell = lambda value: None if k % 10 == 3 else value  # noqa: E731 - a NULL in every column now and then
    return {"i": cell(k * 7_919 - 10 ** 12), "j": cell(k % 7 - 3), "u": cell(k % 60_000),
            "f": cell(float("nan") if k % 9 == 0 else k / 3), "h": cell(k / 8), "s": cell(f"é{k * 31 % 997}"),
            "tag": cell(f"tag-{k % 4}"), "ok": cell(k % 2 == 0), "b": cell(bytes([k % 256]) * (k % 3)),
            "d": cell(datetime.date(2020, 1, 1 + k % 28)), "ts": cell(datetime.datetime(2020, 1, 1, 0, 0, k % 60)),
            "v": cell([k, -k, 0.5]), "g": f"g{k % 5}"}  # never NULL: read as a dictionary


def same_cells(rows):
    """The rows with NaN made comparable."""
    return [{c: "NaN" if isinstance(v, float) and v != v else v for c, v in r.items()} for r in rows]


def test_whole_table_and_every_kind_read_as_one_by_one(tmp_path, storage_state):
    # Ids for the whole table in order, in reverse and by row groups: every
    # cell kind, NULL and NaN as retrieve gives them, deleted and unknown ids
    # passed over.
    db = open_db(tmp_path, storage_state)
    n = 300
    ids = fill(db, "t", KINDS, [kind_row(k) for k in range(n)], storage_state,
               replacement=lambda m: kind_row(1_000 + m))
    gone = sorted(set(range(1, n + 1)) - set(ids))[:5]
    for wanted in (sorted(ids + gone) + [n + 50], list(reversed(ids)) + gone, ids[:60] + [ids[3]] + gone):
        many = db.retrieve_many(wanted)
        alone = [r for r in (db.retrieve(i) for i in wanted) if r is not None]
        assert many["rows_affected"] == len(alone)
        cols = many["columns_dict"]
        assert same_cells([dict(zip(cols, values)) for values in zip(*cols.values())]) == same_cells(alone)


def test_empty_table_reads_nothing(tmp_path):
    from zarndb._core import ZarnStorage
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", KINDS)
    db.use_table("t")
    for wanted in (list(range(1, 100)), list(range(1, 5))):
        got = db.retrieve_many(wanted)
        assert got["rows_affected"] == 0 and not any(got["columns_dict"].values())
