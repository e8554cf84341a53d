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
