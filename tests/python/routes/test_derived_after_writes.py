"""What reads derive from a table and keep (group codes, answers about its
columns, statistics) must not outlive a change: after each kind of write,
every read that kept something before it answers as the general road does."""

import pytest

from route_checks import answer, open_db, routed_and_general, routes_taken

SCHEMA = {"k": "int64", "s": "string", "w": "string", "f": "float64"}
N = 3000

# Each read keeps something of the table the first or second time it runs.
READS = [
    # the text column's group codes
    "SELECT s, COUNT(*), SUM(k) FROM t GROUP BY s ORDER BY s",
    # codes of SUBSTR groups, kept beside the column's
    "SELECT SUBSTR(s, 1, 2) AS p, SUM(f), COUNT(*) FROM t GROUP BY p ORDER BY p",
    # whether the float column holds a NaN
    "SELECT _id, f FROM t ORDER BY f DESC LIMIT 5",
    # whether the text column lies sorted, and whether k holds a NULL
    "SELECT COUNT(*) FROM t WHERE k NOT BETWEEN 100 AND 900 AND w NOT LIKE 'w01%'",
    "SELECT COUNT(*) FROM t WHERE k >= 0",
    # dictionary output of a column of few texts, and the columns of many
    "SELECT s, w, COUNT(*) OVER (PARTITION BY s) AS c FROM t ORDER BY w LIMIT 5",
    # the statistics ANALYZE kept
    "SELECT COUNT(*), MIN(w) FROM t WHERE k = 5",
]


def row(i):
    return {"k": i % 1000, "s": None if i % 97 == 0 else f"s{i % 13}", "w": f"w{i:05d}", "f": (i * 7919 % 10007) / 10}


def transaction(db, *statements):
    db.execute("BEGIN")
    for sql in statements:
        db.execute(sql)
    # Inside the transaction too, reads see what it wrote.
    assert_reads_agree(db)
    db.execute("COMMIT")


# Every way a table changes, by SQL and by the storage object's calls. Each
# one changes what some read above answers.
WRITES = {
    "insert": lambda db: db.execute("INSERT INTO t (k, s, w, f) VALUES (5, 's1', 'a0', 1e9), (NULL, 'zz', 'w01x', 2)"),
    "update_texts": lambda db: db.execute("UPDATE t SET s = 'new', w = UPPER(w) WHERE k < 50"),
    "update_numbers_in_place": lambda db: db.execute("UPDATE t SET k = 5 WHERE k BETWEEN 900 AND 999"),
    "update_to_null": lambda db: db.execute("UPDATE t SET k = NULL, f = NULL WHERE _id % 10 = 0"),
    "delete_range": lambda db: db.execute("DELETE FROM t WHERE k BETWEEN 0 AND 120"),
    "delete_texts": lambda db: db.execute("DELETE FROM t WHERE s = 's3' OR w LIKE 'w02%'"),
    "add_column": lambda db: (db.execute("ALTER TABLE t ADD COLUMN extra BIGINT"),
                              db.execute("UPDATE t SET extra = 1, s = 'x' WHERE k = 5")),
    "transaction": lambda db: transaction(db, "INSERT INTO t (k, s, w, f) VALUES (5, 's2', 'w0', 1e308)",
                                          "DELETE FROM t WHERE k = 7"),
    "store_rows": lambda db: [db.store({"k": 5, "s": f"t{i}", "w": "b", "f": float("nan")}) for i in range(3)],
    "store_columns_and_flush": lambda db: (db.store_columnar({"k": [5, 6], "s": ["s1", "q"], "w": ["a", "w01"],
                                                              "f": [float("inf"), -1.0]}), db.flush()),
    "delete_ids": lambda db: [db.delete(rid) for rid in range(1, N, 3)],
    "replace_and_flush": lambda db: ([db.replace(rid, {"k": 5, "s": "r", "w": "c", "f": 1e12})
                                      for rid in range(2, 200, 5)], db.flush()),
}


def assert_reads_agree(db):
    answers = {}
    for sql in READS:
        routed, general = routed_and_general(db, sql)
        assert routed == general, sql
        assert not isinstance(routed, tuple), (sql, routed)
        answers[sql] = routed
    return answers


def table_read_twice(tmp_path, place):
    db = open_db(tmp_path, place)
    db.create_table("t", SCHEMA)
    db.use_table("t")
    db.store_columnar({c: [row(i)[c] for i in range(N)] for c in SCHEMA})
    db.flush()
    db.execute("ANALYZE t")
    # Twice: some reads keep what they derive only from their second run on.
    assert_reads_agree(db)
    return db


@pytest.fixture(params=["file", "memory_db"])
def kept_table(request, tmp_path):
    db = table_read_twice(tmp_path, request.param)
    yield db
    db.close()


def test_reads_keep_what_they_derive(tmp_path):
    """Over a table file the reads above take the roads that keep
    something: without that, the test below would prove little."""
    db = table_read_twice(tmp_path, "file")
    taken = " ".join(route for sql in READS for route in routes_taken(db, sql))
    db.close()
    for route in ("cached_group_by", "substr_group_by", "mapped_topk", "not_filter_count", "statistics_true_where",
                  "direct_column_read"):
        assert route in taken, (route, taken)


@pytest.mark.parametrize("write", list(WRITES))
def test_a_write_leaves_no_derived_answer_behind(kept_table, write):
    before = assert_reads_agree(kept_table)
    WRITES[write](kept_table)
    after = assert_reads_agree(kept_table)
    assert after != before, "the write changed no answer"
    # Once more: what the first reads after the write kept serves the next.
    assert assert_reads_agree(kept_table) == after
