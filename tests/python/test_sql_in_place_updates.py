"""UPDATE of numeric literals and the numeric update methods written straight
into the table file: random statements leave the same rows as sqlite3 and as
the general road, also read by a new process, the methods leave no pending
cells behind, and two processes writing in place lose nothing. (A change killed at each of its steps: the C++ tests of
the in-place writer.)"""

import os
import random
import sqlite3
import subprocess
import sys

import pytest

from zarndb._core import ZarnStorage

ROWS = 3000


def filled(directory, name="t", rows=ROWS):
    directory.mkdir(exist_ok=True)
    db = ZarnStorage(str(directory / "db"))
    db.execute(f"CREATE TABLE {name} (k BIGINT, x BIGINT, f DOUBLE, n INT)")
    values = ", ".join(f"({k}, {k * 7 % 1000}, {k}.5, {'NULL' if k % 3 == 0 else k})" for k in range(rows))
    db.execute(f"INSERT INTO {name} VALUES {values}")
    db.use_table(name)
    db.flush()
    return db


def table_rows(db, name="t"):
    res = db.execute(f"SELECT k, x, f, n FROM {name} ORDER BY k")["columns_dict"]
    return list(zip(res["k"], res["x"], res["f"], res["n"]))


def random_update(rnd):
    sets = rnd.sample(["x = {}", "f = {}", "n = {}"], rnd.randint(1, 2))
    sets = ", ".join(s.format(rnd.choice([rnd.randint(-50, 900), f"{rnd.randint(-9, 9)}.25", "-3"])
                              if s[0] == "f" else rnd.randint(-50, 900)) for s in sets)
    lo = rnd.randint(-5, ROWS)
    where = rnd.choice([
        f"k = {lo}", f"k BETWEEN {lo} AND {lo + rnd.randint(0, 400)}", f"k < {lo}", f"k >= {lo}",
        f"k > {lo} AND k <= {lo + 50}", f"x = {rnd.randint(0, 999)}", f"x < {rnd.randint(0, 100)}",
        f"f > {lo}.5", f"_id = {rnd.randint(0, ROWS + 2)}", f"n BETWEEN {lo} AND {lo + 30}",
    ])
    return f"UPDATE t SET {sets} WHERE {where}"


@pytest.mark.parametrize("seed", range(3))
def test_random_updates_match_sqlite_and_the_general_road(tmp_path, seed):
    rnd = random.Random(seed)
    fast = filled(tmp_path / "fast")
    general = filled(tmp_path / "general")
    general.execute("SET VARIABLE zarn_inplace_routes = 'off'")
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t (k INT, x INT, f REAL, n INT)")
    lite.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", table_rows(fast))
    for _ in range(40):
        sql = random_update(rnd)
        got = fast.execute(sql)["rows"][0][0]
        assert got == general.execute(sql.replace(" WHERE ", " WHERE 1 = 1 AND "))["rows"][0][0], sql
        # sqlite3 numbers rows from 1 as we do.
        assert got == lite.execute(sql.replace("_id =", "rowid =")).rowcount, sql
        if rnd.random() < 0.1:
            # Pending cells of some columns send later statements down the general road.
            for db in (fast, general):
                db.execute("UPDATE t SET x = x + 0 WHERE k < 10")
            lite.execute("UPDATE t SET x = x + 0 WHERE k < 10")
    mine = table_rows(fast)
    assert mine == table_rows(general)
    assert mine == [tuple(r) for r in lite.execute("SELECT k, x, f, n FROM t ORDER BY k")]
    fast.close()
    assert table_rows(ZarnStorage(str(tmp_path / "fast" / "db"))) == mine


def test_numeric_methods_write_the_file_and_match_pending_cells(tmp_path):
    file_db = filled(tmp_path / "f")
    memory = ZarnStorage(f"zarndb_memory:{tmp_path.name}/m", drop_if_exists=True)
    memory.execute("CREATE TABLE t (k BIGINT, x BIGINT, f DOUBLE, n INT)")
    memory.execute("INSERT INTO t VALUES " + ", ".join(
        f"({k}, {k * 7 % 1000}, {k}.5, {'NULL' if k % 3 == 0 else k})" for k in range(ROWS)))
    memory.use_table("t")
    for db in (file_db, memory):
        assert db.update_numeric_by_id_inplace(4, "x", 12) == 1
        assert db.update_numeric_by_id_inplace(ROWS + 5, "x", 12) == 0
        assert db.update_numeric_by_id_batch([1, 2, 99999, 1], "f", [1, -2.5, 3, 7]) == [1, 1, 0, 1]
        assert db.update_numeric_by_id_batch([1, 4, 7], "n", [10, 11, 12]) == [1, 1, 1]  # 4 and 7 held NULL
        with pytest.raises(ValueError, match="Cannot store float value 2.5 in column 'x'"):
            db.update_numeric_by_id_batch([5, 6], "x", [1, 2.5])
    assert not os.path.exists(tmp_path / "f" / "t.zarn.deltastore")
    for db in (file_db, memory):
        # Wider than the file's bit-packed chunk: the chunk is stored anew.
        assert db.update_numeric_by_id_inplace(10, "x", 2 ** 40) == 1
    assert not os.path.exists(tmp_path / "f" / "t.zarn.deltastore")
    assert table_rows(file_db) == table_rows(memory)
    assert [file_db.retrieve(i)["f"] for i in (1, 2)] == [7.0, -2.5]


IN_PLACE_WRITER = """
import sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1])
p = int(sys.argv[2])
for i in range(60):
    # Values beyond every zone map, so that footers are rewritten as well.
    db.execute(f"UPDATE t SET f = {p * 1000000 + i}.5 WHERE _id = {p * 1000 + i + 1}")
    db.execute(f"UPDATE t SET n = {p * 10 + i % 7} WHERE k BETWEEN {p * 1000 + 100} AND {p * 1000 + 199}")
    db.use_table("t")
    db.update_numeric_by_id_batch([p * 1000 + 300 + i, p * 1000 + 301 + i], "x", [i, i])
print("done")
"""


@pytest.mark.quiet
def test_two_processes_writing_in_place_lose_nothing(tmp_path):
    db = filled(tmp_path)
    db.close()
    procs = [subprocess.Popen([sys.executable, "-c", IN_PLACE_WRITER, str(tmp_path / "db"), str(p)],
                              stdout=subprocess.PIPE, text=True) for p in (1, 2)]
    assert [p.communicate(timeout=120)[0].strip() for p in procs] == ["done", "done"]
    db = ZarnStorage(str(tmp_path / "db"))
    rows = {r[0]: r for r in table_rows(db)}
    for p in (1, 2):
        base = p * 1000
        assert [rows[base + i][2] for i in range(60)] == [p * 1000000 + i + 0.5 for i in range(60)]
        assert {rows[k][3] for k in range(base + 100, base + 200)} == {p * 10 + 59 % 7}
        assert [rows[base + 299 + i][1] for i in range(60)] == list(range(60))  # _id is k + 1


def calendar_filled(directory):
    directory.mkdir(exist_ok=True)
    db = ZarnStorage(str(directory / "db"))
    db.execute("CREATE TABLE c (k BIGINT, x BIGINT, r FLOAT, d DATE, ts TIMESTAMP)")
    values = ", ".join(
        f"({k}, {k * 7 % 1000}, {k % 50}.25, '2024-{1 + k % 12:02d}-{1 + k % 28:02d}', "
        + ("NULL" if k % 9 == 4 else f"'2024-{1 + k % 12:02d}-{1 + k % 28:02d} {k % 24:02d}:{k % 60:02d}:00'") + ")"
        for k in range(ROWS))
    db.execute(f"INSERT INTO c VALUES {values}")
    db.use_table("c")
    db.flush()
    return db


@pytest.mark.parametrize("seed", range(2))
def test_date_timestamp_and_float_ranges_with_pending_deletes_match_the_general_road(tmp_path, seed):
    rnd = random.Random(seed)
    fast = calendar_filled(tmp_path / "fast")
    general = calendar_filled(tmp_path / "general")
    general.execute("SET VARIABLE zarn_inplace_routes = 'off'")

    def day():
        return f"'2024-{rnd.randint(1, 12):02d}-{rnd.randint(1, 28):02d}'"

    for _ in range(40):
        where = rnd.choice([
            f"d = {day()}", f"d BETWEEN {day()} AND {day()}", f"d > {day()} AND d <= {day()}",
            f"{day()} < d", f"ts >= {day()}", f"ts BETWEEN {day()} AND {day()[:-1]} 12:30:00'",
            f"r < {rnd.randint(0, 50)}.25", f"r = {rnd.randint(0, 50)}.25", f"r >= {rnd.randint(0, 50)}",
        ])
        # Values the bit-packed x takes, so that the in-place road runs.
        sql = f"UPDATE c SET x = {rnd.randint(0, 900)} WHERE {where}"
        got = fast.execute(sql)["rows"][0][0]
        assert got == general.execute(sql.replace(" WHERE ", " WHERE 1 = 1 AND "))["rows"][0][0], sql
        if rnd.random() < 0.15:
            gone = f"DELETE FROM c WHERE k = {rnd.randint(0, ROWS)} OR k = {rnd.randint(0, ROWS)}"
            for db in (fast, general):
                db.execute(gone)
    rows = "SELECT k, x, r, d, ts FROM c ORDER BY k"
    assert fast.execute(rows)["columns_dict"] == general.execute(rows)["columns_dict"]


def keyed_bal(k):
    # Wide values in every row group, so that each bit-packed chunk of bal
    # takes every new value the statements below compute.
    if k % 7 == 3:
        return "NULL"
    return (-1) ** k * 2 ** 40 if k % 500 >= 498 else (k * 37 % 1000 - 500) * 10 ** 6


def opened(directory, inplace, *more_switches):
    """A database in `directory`; without `inplace`, the in-place routes
    (and the further route families named) are switched off."""
    directory.mkdir(exist_ok=True)
    db = ZarnStorage(str(directory / "db"))
    if not inplace:
        for family in ("inplace", *more_switches):
            db.execute(f"SET VARIABLE zarn_{family}_routes = 'off'")
    return db


def keyed_filled(directory, inplace):
    db = opened(directory, inplace)
    db.execute("CREATE TABLE acc (aid BIGINT, bal BIGINT, f DOUBLE, n INT NOT NULL, c BIGINT CHECK (c >= 0))")
    db.execute("INSERT INTO acc VALUES " + ", ".join(
        f"({k}, {keyed_bal(k)}, {'NULL' if k % 5 == 1 else f'{k}.25'}, "
        f"{k % 100}, {k})" for k in range(ROWS)))
    db.execute("CREATE INDEX acc_aid ON acc (aid)")
    db.use_table("acc")
    db.flush()
    return db


# Every expression evaluated over the rows read, as the general road does:
# NULL cells stay NULL, overflow, the INT range, CHECK and NOT NULL fail alike.
KEYED_STATEMENTS = [
    "UPDATE acc SET bal = bal + 5 WHERE aid = 16",
    "UPDATE acc SET bal = bal + 5 WHERE aid = 10",  # bal NULL: stays NULL
    "UPDATE acc SET bal = bal * 2, f = f + 0.5 WHERE _id = 40",
    "UPDATE acc SET bal = -bal WHERE aid BETWEEN 100 AND 180",
    "UPDATE acc SET f = f + 0.5 WHERE aid < 60",
    "UPDATE acc SET bal = bal + n WHERE aid > 200 AND aid < 260",
    "UPDATE acc SET bal = bal * 2 WHERE _id BETWEEN 300 AND 320",
    "UPDATE acc SET n = n * 100000000 WHERE aid = 77",
    "UPDATE acc SET bal = bal * 9223372036854775807 WHERE aid = 18",
    "UPDATE acc SET c = c - 5000 WHERE aid BETWEEN 400 AND 410",
    "UPDATE acc SET n = NULL WHERE aid = 5",
    "UPDATE acc SET c = c + 1, n = n - 1 WHERE aid = 1234",
    "UPDATE acc SET bal = bal - 1 WHERE aid = 999999",
]


def keyed_rows(db):
    res = db.execute("SELECT _id, aid, bal, f, n, c FROM acc ORDER BY aid")["columns_dict"]
    return list(zip(*res.values()))


def answer(db, sql):
    try:
        return db.execute(sql)["rows"][0][0]
    except Exception as e:  # noqa: BLE001 - the message is what is compared
        return type(e).__name__, str(e)


def sums_in_new_process(directory):
    script = ("import sys; from zarndb._core import ZarnStorage; "
              "print(ZarnStorage(sys.argv[1]).execute('SELECT SUM(bal), SUM(f), SUM(n), SUM(c) FROM acc')['columns_dict'])")
    return subprocess.run([sys.executable, "-c", script, str(directory / "db")],
                          capture_output=True, text=True, check=True).stdout


def test_expression_updates_by_key_write_in_place_as_the_general_road_answers(tmp_path):
    fast = keyed_filled(tmp_path / "fast", True)
    general = keyed_filled(tmp_path / "general", False)
    for sql in KEYED_STATEMENTS:
        assert answer(fast, sql) == answer(general, sql), sql
    mine = keyed_rows(fast)
    assert mine == keyed_rows(general)
    assert mine[16][2] == (16 * 37 % 1000 - 500) * 10 ** 6 + 5 and mine[10][2] is None
    # Written into the file: nothing left pending, where the general road records cells.
    assert not os.path.exists(tmp_path / "fast" / "acc.zarn.deltastore")
    assert os.path.exists(tmp_path / "general" / "acc.zarn.deltastore")
    assert fast.execute("SELECT bal FROM acc WHERE aid = 16")["columns_dict"]["bal"] == [mine[16][2]]
    fast.close()
    assert keyed_rows(ZarnStorage(str(tmp_path / "fast" / "db"))) == mine
    assert sums_in_new_process(tmp_path / "fast") == sums_in_new_process(tmp_path / "general")


def test_a_null_over_a_number_or_an_indexed_column_records_pending_cells(tmp_path):
    fast = keyed_filled(tmp_path / "fast", True)
    general = keyed_filled(tmp_path / "general", False)
    for sql in ["UPDATE acc SET aid = aid + 10000 WHERE aid = 3", "UPDATE acc SET bal = NULL WHERE aid = 4",
                "UPDATE acc SET bal = bal + 1 WHERE aid = 4", "UPDATE acc SET f = f * 2 WHERE aid < 30"]:
        assert answer(fast, sql) == answer(general, sql), sql
    assert keyed_rows(fast) == keyed_rows(general)
    assert fast.execute("SELECT _id FROM acc WHERE aid = 10003")["columns_dict"]["_id"] == [4]


def one_valued(directory, inplace):
    # Every number column holds one value when written (balances all 0): its
    # chunks are packed to no bits, in three row groups.
    db = opened(directory, inplace, "preparse")
    db.execute("CREATE TABLE acc (aid BIGINT, bal BIGINT, f DOUBLE, filler TEXT)")
    db.execute("CREATE INDEX acc_aid ON acc (aid)")
    db.use_table("acc")
    for part in range(3):
        db.execute("INSERT INTO acc VALUES " + ", ".join(
            f"({k}, 0, 1.5, 'x')" for k in range(part * 1000, (part + 1) * 1000)))
        db.flush()
    return db


def test_updates_wider_than_a_one_valued_column_are_written_into_the_file(tmp_path):
    fast = one_valued(tmp_path / "fast", True)
    general = one_valued(tmp_path / "general", False)
    statements = [f"UPDATE acc SET bal = bal + 5 WHERE aid = {k}" for k in (7, 7, 1500, 2999, 7)] + [
        "UPDATE acc SET bal = bal - 1000000, f = f * 3 WHERE aid = 1500",
        "UPDATE acc SET bal = 2 WHERE aid BETWEEN 990 AND 1010",
        f"UPDATE acc SET bal = bal + {2 ** 40} WHERE _id = 12",
        "UPDATE acc SET f = f + 0.25 WHERE aid = 12",
    ]
    for sql in statements:
        assert answer(fast, sql) == answer(general, sql), sql
        # Every statement leaves the table settled: nothing waits as a pending cell.
        assert not os.path.exists(tmp_path / "fast" / "acc.zarn.deltastore"), sql
    reads = ["SELECT _id, aid, bal, f FROM acc ORDER BY _id", "SELECT bal, f FROM acc WHERE aid = 1500",
             "SELECT COUNT(*), SUM(bal), MIN(bal), MAX(bal), SUM(f) FROM acc WHERE bal > 0"]
    for sql in reads:
        assert fast.execute(sql)["columns_dict"] == general.execute(sql)["columns_dict"], sql
    mine = fast.execute(reads[0])["columns_dict"]
    assert mine["bal"][7] == 15 and mine["bal"][1500] == -999995 and mine["f"][1500] == 4.5
    fast.close()
    assert ZarnStorage(str(tmp_path / "fast" / "db")).execute(reads[0])["columns_dict"] == mine


RETYPED = """
import sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1])
db.execute("DROP TABLE acc")
db.execute("CREATE TABLE acc (aid BIGINT, bal DOUBLE, note TEXT)")
db.execute("INSERT INTO acc VALUES " + ", ".join(f"({k}, {k}.5, 'n{k}')" for k in range(50)))
db.execute("CREATE INDEX acc_aid ON acc (aid)")
db.use_table("acc")
db.flush()
"""


def test_keyed_reads_between_in_place_updates_keep_their_shapes_and_see_another_process(tmp_path):
    # Keyed UPDATEs written in place keep the shapes of keyed reads learned
    # before them (read as a session with the keyed roads off reads them); a
    # table another process made anew, with other types, is read as it now
    # stands, by this process's keyed SELECT and UPDATE alike.
    fast = keyed_filled(tmp_path / "fast", True)
    general = opened(tmp_path / "fast", False, "preparse", "index", "point")
    steps = []
    for k in (16, 16, 40, 16):
        steps += [f"SELECT bal, aid FROM acc WHERE aid = {k}", f"UPDATE acc SET bal = bal + 5 WHERE aid = {k}"]
    steps += ["SELECT bal, aid FROM acc WHERE aid = 16", "SELECT * FROM acc WHERE aid = 40"]
    for sql in steps:
        if sql.startswith("UPDATE"):
            assert answer(fast, sql) == 1, sql
        else:
            assert fast.execute(sql)["columns_dict"] == general.execute(sql)["columns_dict"], sql
    assert fast.execute("SELECT bal FROM acc WHERE aid = 16")["columns_dict"]["bal"] == [keyed_bal(16) + 15]
    subprocess.run([sys.executable, "-c", RETYPED, str(tmp_path / "fast" / "db")], check=True)
    got = fast.execute("SELECT bal, aid FROM acc WHERE aid = 16")["columns_dict"]
    assert got == {"bal": [16.5], "aid": [16]}
    assert answer(fast, "UPDATE acc SET bal = bal + 5 WHERE aid = 16") == 1
    for sql in ("SELECT bal, aid FROM acc WHERE aid = 16", "SELECT * FROM acc WHERE aid = 16"):
        assert fast.execute(sql)["columns_dict"] == general.execute(sql)["columns_dict"], sql
    assert fast.execute("SELECT bal, note FROM acc WHERE aid = 16")["columns_dict"] == {"bal": [21.5], "note": ["n16"]}
