"""store_one_memtable: one row stored on the fast road, read back as `store`
stores it on every read road; ids never repeat across roads and processes,
and no acknowledged row is lost to another write road, a DDL, a flush of
another table, close, the end of the process or another process's writes."""

import subprocess
import sys

import pyarrow as pa
import pytest

from zarndb._core import ZarnStorage

COLUMNS = {"w": "int64", "k": "int64", "s": "string"}


def new_table(tmp_path, durability="fast"):
    path = str(tmp_path / "db")
    db = ZarnStorage(path, durability=durability)
    db.create_table("t", COLUMNS)
    # The fast road takes rows once the table file holds some.
    db.store_batch([{"w": 0, "k": -1, "s": "seed"}])
    return path, db


def check(db, expected):
    """`expected` maps every acknowledged id to its (w, k)."""
    ids = sorted(expected)
    got = db.retrieve_many(ids)["columns_dict"]
    assert dict(zip(got["_id"], zip(got["w"], got["k"]))) == expected
    assert db.row_count() == len(expected)


def reopened(path, durability="fast"):
    db = ZarnStorage(path, durability=durability)
    db.use_table("t")
    return db


def every_read(db, table):
    sql = f"SELECT * FROM {table} ORDER BY _id"
    arrow = pa.ipc.open_stream(db._execute_arrow_ipc(sql)).read_all().to_pydict()
    rows = [db.retrieve(i) for i in range(1, 22)]
    return db.execute(sql)["columns_dict"], arrow, rows, db.row_count()


def test_rows_read_back_as_store_stores_them(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    rows = [{"w": i, "k": i * i, "s": f"r{i}"} for i in range(20)]
    answers = {}
    for table, store in [("a", lambda r: [db.store(r)]), ("b", db.store_one_memtable)]:
        db.create_table(table, COLUMNS)
        db.store_batch([{"w": -1, "k": -1, "s": "seed"}])
        assert [i for r in rows for i in store(r)] == list(range(2, 22))
        answers[table] = every_read(db, table)
    assert answers["a"] == answers["b"]
    db.close()
    db = ZarnStorage(str(tmp_path / "db"))
    db.use_table("b")
    assert every_read(db, "b") == answers["a"]


@pytest.mark.parametrize("columns, row", [
    (COLUMNS, {"w": 1, "k": 1}),
    (COLUMNS, {"w": 1, "k": 1, "s": "x", "extra": 1}),
    (COLUMNS, {"w": None, "k": 1, "s": "x"}),
    (COLUMNS, {"w": 1.5, "k": 1, "s": "x"}),
    ({"w": "int64", "v": "float32_vector"}, {"w": 1, "v": [1.0, 2.0]}),
    ({"w": "int64", "b": "binary"}, {"w": 1, "b": b"xy"}),
], ids=["column missing", "unknown column", "null", "value of another kind", "vector", "bytes"])
def test_rows_it_cannot_take_answer_none_and_store_nothing(tmp_path, columns, row):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", columns)
    first = {c: [1.0, 2.0] if "vector" in t else b"ab" if t == "binary" else "a" if t == "string" else 0
             for c, t in columns.items()}
    db.store_batch([first])
    try:
        answer = db.store_one_memtable(row)
    except ValueError:
        answer = "refused"
    assert answer in (None, "refused")
    assert db.row_count() == 1
    assert db.store_one_memtable({}) == []


def test_a_table_with_an_index_or_no_file_yet_answers_none(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("t", COLUMNS)
    assert db.store_one_memtable({"w": 1, "k": 1, "s": "x"}) is None
    db.store_batch([{"w": 0, "k": 0, "s": "x"}])
    db.execute("CREATE INDEX tk ON t (k)")
    assert db.store_one_memtable({"w": 1, "k": 1, "s": "x"}) is None
    assert db.row_count() == 1


def sql_insert(db, k):
    db.execute(f"INSERT INTO t (w, k, s) VALUES (6, {k}, 's')")
    return db.execute("SELECT MAX(_id) AS m FROM t")["columns_dict"]["m"], (6, k)


# Every other write road, each run right after rows of the fast road.
ROADS = {
    "store": lambda db, k: ([db.store({"w": 1, "k": k, "s": "s"})], (1, k)),
    "store_batch": lambda db, k: (db.store_batch([{"w": 2, "k": k, "s": "s"}]), (2, k)),
    "store_one": lambda db, k: (db.store_one({"w": 3, "k": k, "s": "s"}), (3, k)),
    "store_columnar": lambda db, k: (db.store_columnar({"w": [4], "k": [k], "s": ["s"]}), (4, k)),
    "store_one_delta": lambda db, k: (db.store_one_delta({"w": 5, "k": k, "s": "s"}), (5, k)),
    "sql insert": sql_insert,
    "flush": lambda db, k: (db.flush(), None),
}


@pytest.mark.parametrize("road", sorted(ROADS))
@pytest.mark.parametrize("durability", ["fast", "max"])
def test_every_write_road_after_its_rows(tmp_path, road, durability):
    path, db = new_table(tmp_path, durability)
    expected = {1: (0, -1)}
    for k in range(4):
        [i] = db.store_one_memtable({"w": 9, "k": k, "s": "m"})
        assert i not in expected
        expected[i] = (9, k)
        ids, value = ROADS[road](db, k)
        for j in ids or []:
            assert j not in expected, f"_id {j} handed out twice"
            expected[j] = value
        check(db, expected)
    # Its rows changed through the other roads and SQL.
    [replaced] = db.store_one_memtable({"w": 9, "k": 100, "s": "m"})
    assert db.replace(replaced, {"w": 9, "k": 101, "s": "m"})
    expected[replaced] = (9, 101)
    [gone] = db.store_one_memtable({"w": 9, "k": 102, "s": "m"})
    assert db.execute(f"DELETE FROM t WHERE _id = {gone}")["rows"] == [[1]]
    [updated] = db.store_one_memtable({"w": 9, "k": 103, "s": "m"})
    assert db.execute(f"UPDATE t SET k = 104 WHERE _id = {updated}")["rows"] == [[1]]
    expected[updated] = (9, 104)
    [numeric] = db.store_one_memtable({"w": 9, "k": 105, "s": "m"})
    assert db.update_numeric_by_id_inplace(numeric, "k", 106) == 1
    expected[numeric] = (9, 106)
    check(db, expected)
    db.close()
    check(reopened(path, durability), expected)


def test_ddl_caches_other_tables_and_close_keep_its_rows(tmp_path):
    path, db = new_table(tmp_path)
    expected = {1: (0, -1)}

    def memtable(k, **extra):
        [i] = db.store_one_memtable({"w": 9, "k": k, "s": "m", **extra})
        expected[i] = (9, k)

    memtable(0)
    db.create_table("other", {"a": "int64"})
    db.store_batch([{"a": 1}])
    db.flush()
    db.use_table("t")
    memtable(1)
    db.execute("ALTER TABLE t ADD COLUMN extra BIGINT")
    check(db, expected)
    memtable(2, extra=1)
    db.execute("TRUNCATE TABLE other")
    memtable(3, extra=2)
    db.use_table("other")
    db.close()
    # Read back by a new process.
    out = subprocess.run([sys.executable, "-c", READ_BACK, path], capture_output=True, text=True, check=True)
    assert eval(out.stdout) == expected


READ_BACK = """
import sys
from zarndb._core import ZarnStorage
s = ZarnStorage(sys.argv[1])
s.use_table("t")
c = s.execute("SELECT _id, w, k FROM t")["columns_dict"]
print(dict(zip(c["_id"], zip(c["w"], c["k"]))))
"""


# A process that runs the calls it reads, one a line, and answers each with
# the ids it was given.
STEPPED_WRITER = """
import sys
from zarndb._core import ZarnStorage
s = ZarnStorage(sys.argv[1])
s.use_table("t")
for line in sys.stdin:
    call, k = line.split()
    if call == "close":
        s.close()
        ids = []
    elif call == "store":
        ids = [s.store({"w": 2, "k": int(k), "s": "p"})]
    else:
        ids = getattr(s, call)({"w": 2, "k": int(k), "s": "p"})
    print(" ".join(map(str, ids)), flush=True)
"""


class Stepped:
    def __init__(self, path):
        self.p = subprocess.Popen([sys.executable, "-c", STEPPED_WRITER, path],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def __call__(self, call, k=0):
        self.p.stdin.write(f"{call} {k}\n")
        self.p.stdin.flush()
        return [int(i) for i in self.p.stdout.readline().split()]

    def end(self):
        # The process ends without close.
        self.p.stdin.close()
        assert self.p.wait() == 0


def test_ids_stay_unique_when_another_process_folds_the_log(tmp_path):
    # Another process folds the row log into the file at close while rows
    # this process acknowledged are not in the file yet; a third process
    # then stores, and nobody may be handed their ids again.
    path, db = new_table(tmp_path)
    expected = {1: (0, -1)}
    other = Stepped(path)
    for k, i in enumerate(other("store_one_delta", 0) + other("store_one_delta", 1)):
        expected[i] = (2, k)
    for k in range(2):
        [i] = db.store_one_memtable({"w": 1, "k": k, "s": "m"})
        expected[i] = (1, k)
    assert other("close") == []
    third = Stepped(path)
    for k in range(2, 5):
        [i] = third("store", k)
        assert i not in expected, f"_id {i} handed out twice"
        expected[i] = (2, k)
    other.end()
    third.end()
    db.flush()
    check(db, expected)


def test_rows_of_a_process_that_ends_without_close_stay(tmp_path):
    path, db = new_table(tmp_path)
    expected = {1: (0, -1)}
    other = Stepped(path)
    for k in range(3):
        [i] = other("store_one_memtable", k)
        expected[i] = (2, k)
        [i] = db.store_one_memtable({"w": 1, "k": k, "s": "m"})
        expected[i] = (1, k)
    other.end()
    check(db, expected)
    check(reopened(path), expected)



def test_the_log_companion_follows_a_log_another_process_replaced(tmp_path):
    # This process keeps the log's companion (its largest id, which opens
    # and other processes trust) open between stores. Another process's
    # fold removes the log and the companion; the next store here must
    # write the companion of the new log, not the removed one.
    path, db = new_table(tmp_path)
    meta = tmp_path / "t.zarn.delta.meta"
    expected = {1: (0, -1)}
    for turn in range(3):
        for k in range(2):
            [i] = db.store_one_memtable({"w": 1, "k": k, "s": "m"})
            expected[i] = (1, k)
            assert int.from_bytes(meta.read_bytes(), "little") == i
        other = Stepped(path)
        [i] = other("store_one_delta", turn)
        expected[i] = (2, turn)
        assert other("close") == []
        other.end()
        assert not meta.exists()
    check(db, expected)
    check(reopened(path), expected)


RETYPE_COLUMN = """
import sys
from zarndb._core import ZarnStorage
s = ZarnStorage(sys.argv[1])
s.use_table("t")
s.drop_column("k")
s.add_column("k", "string")
s.close()
"""


def test_a_column_another_process_retypes_between_two_stores_is_honoured(tmp_path):
    # The store converts against the shape its last store left while the
    # table's counter stays; another process's DDL moves it, and text no
    # longer has to be a number.
    path, db = new_table(tmp_path)
    [first] = db.store_one_memtable({"w": 1, "k": 1, "s": "m"})
    subprocess.run([sys.executable, "-c", RETYPE_COLUMN, path], check=True)
    [second] = db.store_one_memtable({"w": 1, "k": "text", "s": "m"})
    assert db.retrieve(second)["k"] == "text"
    assert db.retrieve(first)["w"] == 1


CREATE_INDEX = """
import sys
from zarndb._core import ZarnStorage
s = ZarnStorage(sys.argv[1])
s.use_table("t")
s.execute("CREATE INDEX tk ON t (k)")
s.close()
"""


def test_an_index_another_process_creates_between_two_stores_is_honoured(tmp_path):
    # The log road keeps no index in step, so it must hear of the new index
    # at once; the general store then keeps it current.
    path, db = new_table(tmp_path)
    [first] = db.store_one_memtable({"w": 1, "k": 5, "s": "m"})
    subprocess.run([sys.executable, "-c", CREATE_INDEX, path], check=True)
    assert db.store_one_memtable({"w": 1, "k": 5, "s": "m"}) is None
    second = db.store({"w": 2, "k": 5, "s": "m"})
    found = db.execute("SELECT _id FROM t WHERE k = 5 ORDER BY _id")["columns_dict"]["_id"]
    assert found == [first, second]
