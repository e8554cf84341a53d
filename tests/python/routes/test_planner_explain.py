"""EXPLAIN and EXPLAIN ANALYZE over the access planner: the plan text of a
scan, an index read and a join, the measured run and its plan feedback, and
the optimizer files that are never trusted when stale or damaged."""
import os
import re

import pytest

from route_checks import answer, fill, open_db, with_switch


def plan_lines(db, sql):
    result = db.execute(sql)
    cols = result["columns_dict"]
    assert list(cols) == ["plan"]
    assert len(cols["plan"]) == 1
    return cols["plan"][0].split("\n")


def without_times(lines):
    return [re.sub(r"\d+\.\d{3}ms", "<t>ms", line) for line in lines]


@pytest.fixture
def db(tmp_path):
    db = open_db(tmp_path, "file")
    fill(db, "t", {"a": "int64", "s": "string"}, [{"a": i, "s": f"x{i % 4}"} for i in range(200)], "file")
    return db


def table_file(tmp_path, name="t"):
    return tmp_path / f"{name}.zarn"


def test_explain_of_a_scan(db):
    assert without_times(plan_lines(db, "EXPLAIN SELECT * FROM t")) == [
        "Query Plan:",
        "  Scan: table=t",
        "    Rows: ~200",
        "    Columns: 2",
        "  Chosen Plan: OlapFullScan (estimated_cost=10000.000, estimated_rows=10000.0, stats=default)",
        "    Planning Time: <t>ms",
        "    Candidate: sequential-scan cost=10000.000 rows=10000.0 [chosen]",
        "  Output: *",
    ]


def test_explain_of_an_index_read(db):
    db.execute("CREATE INDEX ia ON t (a)")
    lines = without_times(plan_lines(db, "EXPLAIN SELECT a, s FROM t WHERE a = 5 ORDER BY a LIMIT 3 OFFSET 1"))
    assert lines == [
        "Query Plan:",
        "  Scan: table=t",
        "    Rows: ~200",
        "    Columns: 2",
        '  Chosen Plan: OltpIndexLookup { column: "a", lookup_type: Equality } '
        "(estimated_cost=14.592, estimated_rows=4.0, stats=default)",
        "    Planning Time: <t>ms",
        "    Index Spec: preds=[a] composite=None covering_scan=true skip_residual_filter=false",
        # 10000 rows by default, 1% kept; width 2; a sort of 100 rows; LIMIT
        # 3 OFFSET 1 scales the index path to 4 of its 100 rows.
        "    Candidate: sequential-filtered-scan cost=4796.052 rows=4.0",
        "    Candidate: index-scan(a) cost=14.592 rows=4.0 [chosen]",
        "  Filter: WHERE <predicate>",
        "  Sort: a ASC",
        "  Limit: 3",
        "  Offset: 1",
        "  Output: a, s",
    ]


def test_explain_of_a_join(db):
    fill(db, "u", {"a": "int64", "v": "string"}, [{"a": i, "v": "y"} for i in range(5)], "file")
    lines = without_times(plan_lines(db, "EXPLAIN SELECT t.a, u.v FROM t LEFT JOIN u ON t.a = u.a WHERE t.a > 3"))
    assert lines == [
        "Query Plan:",
        "  Scan: table=t",
        "    Rows: ~200",
        "    Columns: 2",
        "  Chosen Plan: OlapFullScan (estimated_cost=0.000, estimated_rows=0.0, stats=default)",
        "    Planning Time: <t>ms",
        "  LEFT JOIN: u",
        "  Filter: WHERE <predicate>",
        "  Output: t.a, u.v",
    ]
    analyzed = plan_lines(db, "EXPLAIN ANALYZE SELECT t.a, u.v FROM t LEFT JOIN u ON t.a = u.a")
    assert "  Actual Rows: 200" in analyzed


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("EXPLAIN DELETE FROM t WHERE a = 1", ["Query Plan:", "  Delete: table=t"]),
        ("EXPLAIN UPDATE t SET a = 2", ["Query Plan:", "  Update: table=t"]),
        ("EXPLAIN INSERT INTO t VALUES (1, 'a'), (2, 'b')", ["Query Plan:", "  Insert: table=t, rows=2"]),
        ("EXPLAIN INSERT INTO t SELECT * FROM t", ["Query Plan:", "  InsertSelect: table=t"]),
        ("EXPLAIN CREATE TABLE c AS SELECT * FROM t", ["Query Plan:", "  CreateTableAs: table=c"]),
        ("EXPLAIN SELECT a FROM t UNION SELECT a FROM t", ["Query Plan:", "  Union"]),
        ("EXPLAIN WITH w AS (SELECT a FROM t) SELECT * FROM w", ["Query Plan:", "  CTE: w"]),
        ("EXPLAIN DROP TABLE t", ["Query Plan: Discriminant(5)"]),
        ("EXPLAIN SELECT COUNT(*), MAX(a) FROM t",
         ["Query Plan:", "  Scan: table=t", "    Rows: ~200", "    Columns: 2",
          "  Chosen Plan: OlapAggregation (estimated_cost=0.000, estimated_rows=0.0, stats=default)",
          "    Planning Time: <t>ms", "  Output: COUNT(*), MAX(a)"]),
        ("EXPLAIN SELECT 1", ["Query Plan:", "  Output: <expr>"]),
        # A table that does not exist only shortens the output.
        ("EXPLAIN SELECT * FROM nowhere", ["Query Plan:", "  Scan: table=nowhere", "  Output: *"]),
    ],
)
def test_explain_changes_nothing(db, tmp_path, sql, expected):
    before = sorted(os.listdir(tmp_path))
    assert without_times(plan_lines(db, sql)) == expected
    assert answer(db, "SELECT COUNT(*) FROM t") == {"COUNT(*)": [200]}
    assert sorted(os.listdir(tmp_path)) == before


def test_explain_analyze_runs_measures_and_records_feedback(tmp_path, storage_state):
    db = open_db(tmp_path, storage_state)
    fill(db, "t", {"a": "int64"}, [{"a": i % 10} for i in range(300)], storage_state)
    db.execute("CREATE INDEX ia ON t (a)")
    sql = "SELECT * FROM t WHERE a = 3"
    expected_rows = len(answer(db, sql)["a"])
    lines = plan_lines(db, "EXPLAIN ANALYZE " + sql)
    times = [line.split(": ")[1] for line in lines if line.startswith(("  Execution Time", "  Actual Time"))]
    assert len(times) == 2 and times[0] == times[1]
    assert f"  Actual Rows: {expected_rows}" in lines
    assert any(line.startswith("  Actual Path: ") for line in lines)
    assert lines[-1] == "  Feedback Recorded: yes"
    assert "    Feedback: applied" not in lines
    if storage_state != "memory_db":
        assert table_file(tmp_path).with_name("t.zarn.plan_feedback").exists()
    # The next plan of the same statement uses what was measured; another
    # statement does not.
    assert "    Feedback: applied" in plan_lines(db, "EXPLAIN " + sql)
    assert "    Feedback: applied" not in plan_lines(db, "EXPLAIN SELECT * FROM t WHERE a = 4")


def test_explain_analyze_of_a_write_runs_it(db):
    lines = plan_lines(db, "EXPLAIN ANALYZE DELETE FROM t WHERE a < 10")
    assert lines[:2] == ["Query Plan:", "  Delete: table=t"]
    assert "  Actual Rows: 1" in lines  # the count of deleted rows is one row
    assert not any("Feedback" in line for line in lines)
    assert answer(db, "SELECT COUNT(*) FROM t") == {"COUNT(*)": [190]}


def test_explain_analyze_of_a_failing_statement_raises(db):
    with pytest.raises(RuntimeError, match="does not exist"):
        db.execute("EXPLAIN ANALYZE SELECT * FROM nowhere")


def test_a_failed_feedback_write_is_reported(db, tmp_path):
    # A directory where the feedback file goes makes its write fail.
    (tmp_path / "t.zarn.plan_feedback").mkdir()
    lines = plan_lines(db, "EXPLAIN ANALYZE SELECT * FROM t WHERE a = 1")
    assert "  Actual Rows: 1" in lines
    assert lines[-1].startswith("  Feedback Recorded: no (") and lines[-1].endswith(")")


def test_a_damaged_feedback_file_is_ignored_and_replaced(db, tmp_path):
    path = tmp_path / "t.zarn.plan_feedback"
    path.write_bytes(b"\x03\x00\x00\x00" + os.urandom(64))
    sql = "SELECT * FROM t WHERE a = 1"
    assert "    Feedback: applied" not in plan_lines(db, "EXPLAIN " + sql)
    assert plan_lines(db, "EXPLAIN ANALYZE " + sql)[-1] == "  Feedback Recorded: yes"
    assert path.read_bytes()[:4] == b"\x03\x00\x00\x00"
    assert "    Feedback: applied" in plan_lines(db, "EXPLAIN " + sql)


@pytest.mark.parametrize("change", ["DROP TABLE t", "ALTER TABLE t ADD COLUMN b INT64"])
def test_drop_and_alter_forget_feedback(db, tmp_path, change):
    sql = "SELECT * FROM t WHERE a = 1"
    plan_lines(db, "EXPLAIN ANALYZE " + sql)
    path = tmp_path / "t.zarn.plan_feedback"
    assert path.exists()
    db.execute(change)
    assert not path.exists()
    if change.startswith("DROP"):
        fill(db, "t", {"a": "int64", "s": "string"}, [{"a": 1, "s": "x"}], "file")
    assert "    Feedback: applied" not in plan_lines(db, "EXPLAIN " + sql)


def chosen(db, sql):
    return next(line for line in plan_lines(db, "EXPLAIN " + sql) if line.startswith("  Chosen Plan"))


def test_statistics_decide_between_index_and_scan(tmp_path):
    db = open_db(tmp_path, "file")
    fill(db, "t", {"few": "int64", "many": "int64"}, [{"few": i % 2, "many": i} for i in range(1000)], "file")
    db.execute("CREATE INDEX i_few ON t (few)")
    db.execute("CREATE INDEX i_many ON t (many)")
    # Without statistics every equality is taken to keep 1% of the rows.
    assert "OltpIndexLookup" in chosen(db, "SELECT * FROM t WHERE few = 1")
    db.execute("ANALYZE t")
    # Half the rows match: a scan (filtered, since no row waits in memory).
    assert chosen(db, "SELECT * FROM t WHERE few = 1").startswith("  Chosen Plan: OlapFilteredScan")
    assert "stats=available" in chosen(db, "SELECT * FROM t WHERE few = 1")
    assert '"many"' in chosen(db, "SELECT * FROM t WHERE many = 7")


def test_feedback_keeps_a_composite_point_lookup_on_its_index(tmp_path):
    # The first index run pays for opening the index; feedback must neither
    # set that time against the scan's abstract cost nor keep it.
    db = open_db(tmp_path, "file")
    n = 100_000
    db.create_table("t", {"a": "int64", "b": "int64", "x": "string"})
    db.use_table("t")
    db.store_columnar({"a": [i % 1000 for i in range(n)], "b": [i // 1000 for i in range(n)],
                       "x": [f"v{i}" for i in range(n)]})
    db.flush()
    db.execute("CREATE INDEX iab ON t (a, b)")
    sql = "SELECT x FROM t WHERE a = 7 AND b = 42"
    expected = with_switch(db, "all", "off", lambda: answer(db, sql))
    assert expected == {"x": ["v42007"]}
    for _ in range(4):
        lines = plan_lines(db, "EXPLAIN ANALYZE " + sql)
        assert "  Actual Path: index_accelerated_read" in lines
        assert lines[-1] == "  Feedback Recorded: yes"
        assert "OltpIndexLookup" in chosen(db, sql)
        assert answer(db, sql) == expected


@pytest.mark.parametrize(
    "write",
    [
        lambda db: db.execute("INSERT INTO t VALUES (1, 'n')"),
        lambda db: db.execute("UPDATE t SET s = 'u' WHERE a = 3"),
        lambda db: db.execute("DELETE FROM t WHERE a = 3"),
        lambda db: db.store({"a": 1, "s": "n"}),
        lambda db: db.delete(1),
        lambda db: db.execute("TRUNCATE TABLE t"),
    ],
    ids=["insert", "update", "delete", "store", "row_delete", "truncate"],
)
def test_writes_make_statistics_stale(db, write):
    db.execute("ANALYZE t")
    assert "stats=available" in chosen(db, "SELECT * FROM t WHERE a = 1")
    write(db)
    assert "stats=default" in chosen(db, "SELECT * FROM t WHERE a = 1")


def test_a_damaged_statistics_file_is_ignored(db, tmp_path):
    (tmp_path / "t.zarn.cbo_stats").write_bytes(b"\x01\x00\x00\x00garbage")
    assert "stats=default" in chosen(db, "SELECT * FROM t WHERE a = 1")
    assert answer(db, "SELECT COUNT(*) FROM t WHERE a = 1") == {"COUNT(*)": [1]}


def test_unreadable_indexes_make_a_scan_plan_that_says_so(db, tmp_path):
    (tmp_path / "indexes").mkdir(exist_ok=True)
    (tmp_path / "indexes" / "t.idxcat").write_bytes(b"not a catalog")
    lines = plan_lines(db, "EXPLAIN SELECT * FROM t WHERE a = 1")
    assert [line for line in lines if "Candidate" in line] == ["    Candidate: sequential-filtered-scan cost=10000.000 rows=100.0 [chosen]"]
    fallback = [line for line in lines if line.startswith("    Planner Fallback: ")]
    assert len(fallback) == 1 and "planned as a scan" in fallback[0]
