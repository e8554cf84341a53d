"""CREATE VIEW and DROP VIEW through `execute`: views are expanded wherever a
table may be named, nest, are replaced and dropped, live in
".zarn_views.json" across processes, survive a writer killed mid-change, and
a view file written by someone else is read view by view: a view that is not
a plain query, nests too deep, is cut short, holds invalid UTF-8 or refers
back to itself gives a clear error, runs nothing and costs no other view."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from zarndb._core import ZarnStorage

VIEW_FILE = ".zarn_views.json"


def open_db(tmp_path, kind="file"):
    if kind == "memory":
        return ZarnStorage(f"zarndb_memory:{tmp_path.name}/db", drop_if_exists=True)
    return ZarnStorage(str(tmp_path / "db"))


def ks(db, sql):
    return sorted(db.execute(sql)["columns_dict"]["k"])


@pytest.fixture(params=["file", "memory"])
def db(request, tmp_path):
    db = open_db(tmp_path, request.param)
    db.execute("CREATE TABLE t (k INT, s TEXT)")
    db.execute("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd')")
    return db


def test_create_select_nest_replace_drop(db):
    db.execute("CREATE VIEW v AS SELECT k, s FROM t WHERE k > 1")
    assert ks(db, "SELECT * FROM v") == [2, 3, 4]
    assert ks(db, "SELECT k FROM \"V\" WHERE k < 4 ORDER BY k") == [2, 3]
    assert ks(db, "SELECT x.k FROM v x WHERE x.k = 3") == [3]
    # A view over a view stores the inner query inlined.
    db.execute('CREATE VIEW "Nested" AS SELECT k FROM v WHERE k < 4')
    assert ks(db, "SELECT * FROM nested") == [2, 3]
    db.execute("CREATE VIEW v AS SELECT k FROM t WHERE k = 1")
    assert ks(db, "SELECT * FROM v") == [1]
    assert ks(db, "SELECT * FROM nested") == [2, 3]
    # Views in subqueries of FROM and of expressions.
    assert ks(db, "SELECT k FROM (SELECT k FROM nested WHERE k > 2) s") == [3]
    assert ks(db, "SELECT k FROM t WHERE k IN (SELECT k FROM v)") == [1]
    db.execute("DROP VIEW v")
    db.execute("DROP VIEW v")  # an unknown name is no error
    assert ks(db, "SELECT * FROM nested") == [2, 3]
    db.execute("DROP VIEW NESTED")
    with pytest.raises(Exception, match="Table 'nested' does not exist"):
        db.execute("SELECT * FROM nested")


def test_views_in_set_operations_and_with(db):
    db.execute("CREATE VIEW low AS SELECT k FROM t WHERE k <= 2")
    assert ks(db, "SELECT k FROM low UNION ALL SELECT k FROM t WHERE k = 4") == [1, 2, 4]
    assert ks(db, "SELECT k FROM t EXCEPT SELECT k FROM low") == [3, 4]
    assert ks(db, "WITH w AS (SELECT k FROM low WHERE k > 1) SELECT k FROM w") == [2]


def test_views_over_subqueries_and_aggregates(db):
    db.execute("CREATE VIEW big AS SELECT k FROM (SELECT k, s FROM t WHERE k >= 2) sub WHERE s <> 'c'")
    assert ks(db, "SELECT * FROM big") == [2, 4]
    db.execute("CREATE VIEW n AS SELECT COUNT(*) AS k FROM t WHERE k IN (SELECT k FROM big)")
    assert ks(db, "SELECT k FROM n") == [2]


@pytest.mark.parametrize("sql, message", [
    ("CREATE VIEW default AS SELECT k FROM t", "View name conflicts with default table"),
    ("CREATE VIEW t AS SELECT k FROM t", "View name conflicts with existing table"),
    ("CREATE VIEW inf AS SELECT k FROM t WHERE k > 1e999", "View 'inf' cannot be stored"),
    ("CREATE VIEW deep AS SELECT k FROM t WHERE " + "(" * 150 + "k > 1" + ")" * 150,
     "View 'deep' cannot be stored: the query nests more than"),
    ("CREATE VIEW chain AS SELECT k FROM t WHERE k = 0" + " OR k = 1" * 2000,
     "View 'chain' cannot be stored: the query nests more than"),
])
def test_refused_views_change_nothing(db, sql, message):
    db.execute("CREATE VIEW keep AS SELECT k FROM t WHERE k < 3")
    with pytest.raises(Exception, match=message):
        db.execute(sql)
    assert ks(db, "SELECT * FROM keep") == [1, 2]
    assert ks(db, "SELECT * FROM t") == [1, 2, 3, 4]
    # Long operator chains of statements that run are expanded too.
    assert ks(db, "SELECT k FROM t WHERE k IN (SELECT k FROM keep) AND (k = 0" + " OR k = 2" * 2000 + ")") == [2]


def test_dropping_the_last_view_leaves_an_empty_map(tmp_path):
    db = open_db(tmp_path)
    db.execute("CREATE TABLE t (k INT)")
    db.execute("CREATE VIEW v AS SELECT k FROM t")
    db.execute("DROP VIEW v")
    assert json.loads((tmp_path / VIEW_FILE).read_text()) == {"views": {}}


CHILD = """
import sys
from zarndb._core import ZarnStorage
db = ZarnStorage(sys.argv[1])
prefix, count = sys.argv[2], int(sys.argv[3])
for i in range(count):
    db.execute(f"CREATE VIEW {prefix}{i} AS SELECT k FROM t WHERE k > {i % 4} AND s <> '" + "x" * 2000 + "'")
print("done", flush=True)
"""


def run_child(tmp_path, prefix, count):
    return subprocess.Popen([sys.executable, "-c", CHILD, str(tmp_path / "db"), prefix, str(count)],
                            stdout=subprocess.PIPE, text=True, env={**os.environ})


@pytest.mark.quiet
def test_other_processes_see_views_and_concurrent_creates_lose_none(tmp_path):
    db = open_db(tmp_path)
    db.execute("CREATE TABLE t (k INT, s TEXT)")
    db.execute("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')")
    db.execute("CREATE VIEW mine AS SELECT k FROM t WHERE k = 2")
    children = [run_child(tmp_path, p, 15) for p in ("a", "b", "c")]
    for i in range(15):
        db.execute(f"CREATE VIEW d{i} AS SELECT k FROM t")
    for c in children:
        assert c.communicate()[0].strip() == "done"
    names = set(json.loads((tmp_path / VIEW_FILE).read_text())["views"])
    want = {"mine"} | {f"{p}{i}" for p in "abcd" for i in range(15)}
    assert names == want
    assert ks(db, "SELECT * FROM a14") == [3]
    out = subprocess.run([sys.executable, "-c", "import sys; from zarndb._core import ZarnStorage; "
                          "print(sorted(ZarnStorage(sys.argv[1]).execute('SELECT * FROM mine')['columns_dict']['k']))",
                          str(tmp_path / "db")], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[2]"


@pytest.mark.quiet
def test_a_writer_killed_mid_change_leaves_old_or_new_file(tmp_path):
    db = open_db(tmp_path)
    db.execute("CREATE TABLE t (k INT, s TEXT)")
    db.execute("INSERT INTO t VALUES (1, 'a'), (2, 'b')")
    db.execute("CREATE VIEW start AS SELECT k FROM t WHERE k = 1")
    for round_ in range(3):
        child = run_child(tmp_path, f"r{round_}_", 100000)
        # Kill once the child is writing: its views have begun to appear.
        while not any(n.startswith(f"r{round_}_") for n in json.loads((tmp_path / VIEW_FILE).read_text())["views"]):
            time.sleep(0.01)
        child.send_signal(signal.SIGKILL)
        child.wait()
        views = json.loads((tmp_path / VIEW_FILE).read_text())["views"]
        assert "start" in views
        for name in views:
            db.execute(f"SELECT * FROM {name}")
        assert ks(db, "SELECT * FROM start") == [1]
        db.execute(f"CREATE VIEW after{round_} AS SELECT k FROM t")


# --- view files written by someone else -------------------------------------

def good_select(db_dir):
    return json.loads((db_dir / VIEW_FILE).read_text())["views"]["good"]


def select_from(stmt, alias="s"):
    body = json.loads(json.dumps(GOOD_BODY))
    body["from"] = {"Subquery": {"stmt": stmt, "alias": alias}}
    return body


GOOD_BODY = None


def union_with(select, other):
    return {"Union": {"left": {"Select": select}, "right": other, "all": True, "set_op": "Union", "order_by": []}}


def hostile_cases(good, tmp_path):
    """(name, raw JSON text of the bad view or None for a whole-file text, error)"""
    deep = good
    for _ in range(80):
        deep = select_from({"Select": deep})
    return [
        ("drop_in_union", json.dumps(select_from(union_with(good, {"DropTable": {"table": "t", "if_exists": False}}))),
         "a DropTable statement stands where only a query may"),
        ("copy_in_union",
         json.dumps(select_from(union_with(good, {"CopyToParquet": {"table": "t", "file_path": str(tmp_path / "out.parquet")}}))),
         "a CopyToParquet statement stands where only a query may"),
        ("deep", json.dumps(deep), "nesting deeper than 127 arrays and objects"),
        ("nan", json.dumps(good).replace('{"Int64": 1}', '{"Float64": null}'), "invalid type, expected a number"),
        ("bad_utf8", json.dumps(good).replace('"k"', '"k\udcff"', 1), "invalid unicode"),
    ]


def write_views(db_dir, members):
    text = '{"views":{' + ",".join(json.dumps(n) + ":" + raw for n, raw in members) + "}}"
    (db_dir / VIEW_FILE).write_bytes(text.encode("utf-8", "surrogateescape"))
    return text


@pytest.fixture
def hostile_db(tmp_path):
    global GOOD_BODY
    db = open_db(tmp_path)
    db.execute("CREATE TABLE t (k INT, s TEXT)")
    db.execute("INSERT INTO t VALUES (1, 'a'), (2, 'b')")
    db.execute("CREATE VIEW good AS SELECT k FROM t WHERE k > 1")
    GOOD_BODY = good_select(tmp_path)
    return db


@pytest.mark.parametrize("case", ["drop_in_union", "copy_in_union", "deep", "nan", "bad_utf8"])
def test_hostile_view_is_refused_alone(hostile_db, tmp_path, case):
    db = hostile_db
    name, raw, message = next(c for c in hostile_cases(GOOD_BODY, tmp_path) if c[0] == case)
    write_views(tmp_path, [("bad", raw), ("good", json.dumps(GOOD_BODY))])
    with pytest.raises(Exception, match=f"View 'bad' cannot be used: .*{message}"):
        db.execute("SELECT * FROM bad")
    assert ks(db, "SELECT * FROM t") == [1, 2]  # nothing ran
    assert not (tmp_path / "out.parquet").exists()
    assert ks(db, "SELECT * FROM good") == [2]
    # Other changes keep the refused view's text as it was.
    db.execute("CREATE VIEW more AS SELECT k FROM t")
    text = (tmp_path / VIEW_FILE).read_bytes()
    assert raw.encode("utf-8", "surrogateescape").replace(b" ", b"") in text.replace(b" ", b"")
    assert ks(db, "SELECT * FROM more") == [1, 2]
    db.execute("DROP VIEW bad")
    assert set(json.loads((tmp_path / VIEW_FILE).read_text())["views"]) == {"good", "more"}


def test_cycle_of_views_is_refused(hostile_db, tmp_path):
    db = hostile_db
    a = json.loads(json.dumps(GOOD_BODY))
    a["from"] = {"Table": {"table": "b", "alias": None}}
    b = json.loads(json.dumps(GOOD_BODY))
    b["from"] = {"Table": {"table": "a", "alias": None}}
    write_views(tmp_path, [("a", json.dumps(a)), ("b", json.dumps(b)), ("good", json.dumps(GOOD_BODY))])
    with pytest.raises(Exception, match="View 'a' refers to itself"):
        db.execute("SELECT * FROM a")
    assert ks(db, "SELECT * FROM good") == [2]


@pytest.mark.parametrize("text", [
    '{"views":{"good":{"distinct":false,"colu',
    '{"views":[]}',
    '{}',
    '{"views":{}} trailing',
])
def test_unreadable_file_stops_changes_but_not_tables(hostile_db, tmp_path, text):
    db = hostile_db
    (tmp_path / VIEW_FILE).write_text(text)
    assert ks(db, "SELECT * FROM t") == [1, 2]
    for sql in ["CREATE VIEW v AS SELECT k FROM t", "DROP VIEW good", "SELECT * FROM nothere"]:
        with pytest.raises(Exception, match="View file .* cannot be read"):
            db.execute(sql)
    assert (tmp_path / VIEW_FILE).read_text() == text
