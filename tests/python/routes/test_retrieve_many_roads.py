"""retrieve_many reads many ids column-wise only when they are a large share
of the table, one by one otherwise; both roads answer what reads of a few
ids answer, wherever the rows are."""
import random

from route_checks import fill, open_db

ROWS = 8500  # 1000 ids are below an eighth of it, 1100 above


def row(k):
    return {"k": k, "f": k / 4, "s": None if k % 11 == 0 else f"s{k % 37}", "ok": k % 3 == 0}


def test_many_ids_answer_as_few_ids(tmp_path, storage_state):
    db = open_db(tmp_path, storage_state)
    ids = fill(db, "t", {"k": "int64", "f": "float64", "s": "string", "ok": "bool"},
               [row(k) for k in range(ROWS)], storage_state, replacement=lambda n: row(-n))
    rng = random.Random(7)
    gone = sorted(set(range(1, ROWS + 1)) - set(ids))[:5]
    for count in (1000, 1100):  # one by one, then column-wise
        wanted = rng.sample(ids, count - len(gone) - 2) + gone + [10 ** 9, -3]
        many = db.retrieve_many(wanted)
        few = [db.retrieve_many(wanted[b:b + 400]) for b in range(0, len(wanted), 400)]
        assert many["rows_affected"] == sum(f["rows_affected"] for f in few) == count - len(gone) - 2
        assert many["columns_dict"] == {c: [v for f in few for v in f["columns_dict"][c]]
                                        for c in few[0]["columns_dict"]}
        assert many["columns_dict"]["_id"] == wanted[:count - len(gone) - 2]
