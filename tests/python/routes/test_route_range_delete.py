"""DELETE of one numeric column's range through a delete patch of the table
file (the "rangedelete" family): every statement answers as with the family
switched off, and leaves the same rows, read at once, after a reopen and
after a kill right behind an acknowledged delete; a table whose rows other
structures follow by id (an index, a full-text index, a referencing table)
keeps the general road.
"""
import datetime
import math
import random
import subprocess
import sys
import textwrap

import pytest

from killed_process import lines_before_kill
from route_checks import STORAGE_STATES, open_db
from zarndb._core import ZarnStorage

SCHEMA = {"k": "int64", "x": "int64", "f": "float64", "d": "date", "s": "string"}
GROUP_ROWS = 150
GROUPS = 3
ROWS = GROUP_ROWS * GROUPS


def row(k):
    return {"k": k, "x": None if k % 9 == 4 else (k * 37) % 500 - 200,
            "f": math.nan if k % 50 == 7 else (None if k % 11 == 3 else k * 0.5),
            "d": datetime.date(2024, 1 + k % 12, 1 + k % 28), "s": f"s{k % 13}"}


def table_in(place, state):
    """The table in `state` (route_checks.STORAGE_STATES): file-held states
    keep GROUPS row groups of GROUP_ROWS rows, split at k = 150 and 300."""
    db = open_db(place, state)
    db.execute("CREATE TABLE t (k BIGINT, x BIGINT, f DOUBLE, d DATE, s TEXT)")
    db.use_table("t")
    for g in range(GROUPS):
        rows = [row(k) for k in range(g * GROUP_ROWS, (g + 1) * GROUP_ROWS)]
        if state == "log_rows":
            for r in rows:
                db.store(r)
        else:
            db.store_batch(rows)
            db.flush()
    if state == "pending_rows":
        for k in range(ROWS, ROWS + 20):
            db.store(row(k))
    if state == "deletes":
        db.delete_batch([r for r in db.execute("SELECT _id FROM t WHERE k % 7 = 0")["columns_dict"]["_id"]])
    if state == "updates":
        for i in db.execute("SELECT _id FROM t WHERE k % 5 = 1")["columns_dict"]["_id"]:
            db.replace(i, row(1000 + i))
    return db


def both(tmp_path, state):
    """The table twice: routes on, and the family switched off."""
    on = table_in(tmp_path / f"{tmp_path.name}on", state)
    off = table_in(tmp_path / f"{tmp_path.name}off", state)
    off.execute("SET VARIABLE zarn_rangedelete_routes = 'off'")
    return on, off


READ = "SELECT _id, k, x, f, d, s FROM t ORDER BY _id"


def rows_of(db, sql=READ):
    cols = db.execute(sql)["columns_dict"]
    return [tuple("NaN" if isinstance(v, float) and math.isnan(v) else v for v in r) for r in zip(*cols.values())]


def reads_of(db):
    """What later reads see: every row, the live count and filtered
    aggregates the zone maps and mapped routes answer."""
    return (rows_of(db), db.row_count(),
            rows_of(db, "SELECT COUNT(*), MIN(x), MAX(x), SUM(k) FROM t WHERE x > 100"),
            rows_of(db, "SELECT COUNT(*), MIN(k), MAX(k) FROM t WHERE k BETWEEN 100 AND 320"))


# Bounds at and past the row-group edges (k = 150, 300, 449), empty ranges,
# NULL and NaN cells, rows a statement before already deleted, a whole row
# group, float bounds on integers, dates against texts, a transaction.
STATEMENTS = [
    "DELETE FROM t WHERE k BETWEEN 140 AND 150",
    "DELETE FROM t WHERE k >= 300 AND k < 300",
    "DELETE FROM t WHERE k > 10 AND k < 5",
    "DELETE FROM t WHERE k BETWEEN 145 AND 160",
    "DELETE FROM t WHERE x < -150",
    "DELETE FROM t WHERE x = 0",
    "DELETE FROM t WHERE k >= 449",
    "DELETE FROM t WHERE k > 100000",
    "DELETE FROM t WHERE 1 > k",
    "DELETE FROM t WHERE f > 200.25",
    "DELETE FROM t WHERE f BETWEEN 10 AND 20.5",
    "DELETE FROM t WHERE k BETWEEN 2.5 AND 7.5",
    "DELETE FROM t WHERE k BETWEEN 300 AND 320 AND k <= 310",
    "DELETE FROM t WHERE d BETWEEN '2024-03-01' AND '2024-03-09'",
    "DELETE FROM t WHERE k BETWEEN 151 AND 299",
    "BEGIN; DELETE FROM t WHERE k BETWEEN 20 AND 40; ROLLBACK",
    "BEGIN; DELETE FROM t WHERE k BETWEEN 40 AND 45; COMMIT",
    "DELETE FROM t WHERE k < 60",
]


def run(db, statement):
    *first, last = [s.strip() for s in statement.split(";")]
    for s in first:
        db.execute(s)
    try:
        return db.execute(last)["rows"]
    except (RuntimeError, ValueError) as e:
        return type(e).__name__, str(e)


@pytest.mark.parametrize("state", STORAGE_STATES)
def test_range_deletes_answer_and_leave_the_rows_of_the_general_road(tmp_path, state):
    on, off = both(tmp_path, state)
    for sql in STATEMENTS:
        assert run(on, sql) == run(off, sql), sql
    assert reads_of(on) == reads_of(off)
    if state == "memory_db":
        return
    after = rows_of(on)
    on.close(), off.close()
    again = ZarnStorage(str(tmp_path / f"{tmp_path.name}on" / "db"))
    again.use_table("t")
    assert rows_of(again) == after
    assert again.row_count() == len(after)


def taken(db, sql):
    """The route EXPLAIN ANALYZE names for the statement, which it runs."""
    plan = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0]
    return [line.split(":", 1)[1].strip() for line in plan.split("\n") if line.strip().startswith("Actual Path:")]


def test_the_patch_takes_a_file_held_table_and_the_file_says_so(tmp_path):
    on, off = both(tmp_path, "file")
    before = (tmp_path / f"{tmp_path.name}on" / "t.zarn").stat().st_size
    # Integer columns are bit-packed in the file: the patch reads them too.
    for sql in ["DELETE FROM t WHERE k BETWEEN 100 AND 349", "DELETE FROM t WHERE f > 200"]:
        assert taken(on, sql) == ["delete_range_patch"]
        assert taken(off, sql) != ["delete_range_patch"]
        assert rows_of(on, "SELECT COUNT(*) FROM t") == rows_of(off, "SELECT COUNT(*) FROM t")
    # The row groups stay where they are: only vectors, footer and header change.
    assert abs((tmp_path / f"{tmp_path.name}on" / "t.zarn").stat().st_size - before) < 4096
    assert not (tmp_path / f"{tmp_path.name}on" / "t.zarn.deltastore").exists()
    other = ZarnStorage(str(tmp_path / f"{tmp_path.name}on" / "db"))
    other.use_table("t")
    assert reads_of(other) == reads_of(off)


READER = textwrap.dedent("""
    import sys
    from zarndb._core import ZarnStorage
    db = ZarnStorage(sys.argv[1])
    db.use_table("t")
    for line in sys.stdin:
        got = db.execute("SELECT COUNT(*) AS c, SUM(k) AS s FROM t WHERE x > 100")["columns_dict"]
        print(db.row_count(), got["c"][0], got["s"][0], flush=True)
""")


def test_a_process_that_read_the_table_before_sees_each_patch(tmp_path):
    on, off = both(tmp_path, "file")
    reader = subprocess.Popen([sys.executable, "-c", READER, str(tmp_path / f"{tmp_path.name}on" / "db")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask():
        reader.stdin.write("\n")
        reader.stdin.flush()
        return reader.stdout.readline().split()

    def want():
        got = rows_of(off, "SELECT COUNT(*), SUM(k) FROM t WHERE x > 100")[0]
        return [str(off.row_count()), str(got[0]), str(got[1])]

    try:
        assert ask() == want()
        for sql in ["DELETE FROM t WHERE k BETWEEN 20 AND 30", "DELETE FROM t WHERE x > 280",
                    "DELETE FROM t WHERE k >= 440"]:
            assert run(on, sql) == run(off, sql)
            assert ask() == want(), sql
    finally:
        reader.stdin.close()
        reader.wait()


@pytest.mark.parametrize("switch", ["on", "off"])
def test_a_transaction_open_across_a_patch_is_refused_at_commit(tmp_path, switch):
    writer = table_in(tmp_path, "file")
    deleter = ZarnStorage(str(tmp_path / "db"))
    deleter.use_table("t")
    deleter.execute(f"SET VARIABLE zarn_rangedelete_routes = '{switch}'")
    writer.execute("BEGIN")
    writer.execute("UPDATE t SET x = 1 WHERE k = 5")
    assert run(deleter, "DELETE FROM t WHERE k BETWEEN 3 AND 10") == [[8]]
    with pytest.raises(RuntimeError, match="changed by a write outside any transaction"):
        writer.execute("COMMIT")
    assert rows_of(writer, "SELECT COUNT(*) FROM t WHERE k < 12") == [(4,)]


def declined_table(tmp_path, follower):
    db = table_in(tmp_path / f"{tmp_path.name}{follower}", "file")
    if follower == "index":
        db.execute("CREATE INDEX t_k ON t (k)")
    elif follower == "fulltext":
        db.execute("CREATE FTS INDEX ON t")
    elif follower == "referenced":
        db.execute("CREATE TABLE child (c BIGINT REFERENCES t(k))")
        db.execute("INSERT INTO child VALUES (12), (305)")
    db.use_table("t")
    return db


@pytest.mark.parametrize("follower", ["index", "fulltext", "referenced"])
def test_rows_followed_by_id_keep_the_general_road(tmp_path, follower):
    on, off = (declined_table(tmp_path / w, follower) for w in ("on", "off"))
    off.execute("SET VARIABLE zarn_rangedelete_routes = 'off'")
    for sql in ["DELETE FROM t WHERE k BETWEEN 10 AND 20", "DELETE FROM t WHERE k BETWEEN 200 AND 310",
                "DELETE FROM t WHERE x > 250"]:
        assert run(on, sql) == run(off, sql), sql
    assert reads_of(on) == reads_of(off)
    # What follows the rows still agrees with them.
    for sql in ["SELECT _id FROM t WHERE k = 15", "SELECT _id FROM t WHERE k = 305"]:
        assert rows_of(on, sql) == rows_of(off, sql), sql
    if follower == "fulltext":
        sql = "SELECT _id FROM t WHERE MATCH('s2') ORDER BY _id"
        assert rows_of(on, sql) == rows_of(off, sql)


KILLED = textwrap.dedent("""
    import sys
    from zarndb._core import ZarnStorage
    db = ZarnStorage(sys.argv[1], durability=sys.argv[2])
    db.use_table("t")
    for sql in sys.argv[3:]:
        db.execute(sql)
        print("ok", flush=True)
""")


@pytest.mark.quiet
@pytest.mark.parametrize("durability, seed", [("safe", 1), ("max", 2), ("fast", 3)])
def test_a_kill_behind_an_acknowledged_patch_keeps_it_whole(tmp_path, durability, seed):
    rnd = random.Random(seed)
    killed = table_in(tmp_path / "killed", "file")
    killed.close()
    statements = []
    for _ in range(40):
        lo = rnd.randrange(ROWS)
        statements.append(f"DELETE FROM t WHERE k BETWEEN {lo} AND {lo + rnd.randint(0, 30)}")
    acked = len(lines_before_kill(KILLED, [tmp_path / "killed" / "db", durability, *statements],
                                  enough=rnd.randint(1, 30), delay=rnd.random() * 0.005, every_line=True))
    after = ZarnStorage(str(tmp_path / "killed" / "db"))
    after.use_table("t")
    got = reads_of(after)
    # The statement the kill interrupted went in whole or not at all.
    wanted = []
    for done in (acked, acked + 1):
        general = table_in(tmp_path / f"general{done}", "file")
        general.execute("SET VARIABLE zarn_rangedelete_routes = 'off'")
        for sql in statements[:done]:
            general.execute(sql)
        wanted.append(reads_of(general))
    assert got in wanted
