"""Text a row group keeps as a dictionary, read batch by batch from the
mapped table file by the roads that take dictionary arrays (a join's filtered
source, a GROUP BY folded over batches, a LIKE), answers exactly as the
general road (every route family off): several row groups with dictionaries
of their own, NULLs, empty texts, multi-byte texts, deleted rows (in the file
and pending) and rows held in memory."""
import pytest

from route_checks import answer, with_switch
from zarndb._core import ZarnStorage

# Each flush writes a row group; the groups' texts overlap only in part, so
# that their dictionaries differ in entries and in order.
GROUP_TEXTS = [
    ["", "a", "é", "naïve café", "日本語"],
    ["日本語", "b", "", "x" * 40, "ab"],
    ["a", "ab", "é", "Ω≈ç√", "zz"],
]
ROWS_PER_GROUP = 240


def t_row(group, k):
    texts = GROUP_TEXTS[group]
    return {"k": k % 9, "v": k - 100, "s": None if k % 11 == 3 else texts[(k * 7 + group) % len(texts)]}


U_ROWS = [{"k": k, "tag": f"u{k}", "s": s} for k, s in enumerate(["", "a", "é", "日本語", "zz", "never", None])]

# How the rows lie when the statements run.
STATES = ["file", "file_deletes", "pending_deletes", "pending_updates", "pending_rows"]


@pytest.fixture(params=STATES)
def db(tmp_path, request):
    state = request.param
    db = ZarnStorage(str(tmp_path / "db"))
    db.execute("SET VARIABLE zarn_fused_routes = 'off'")
    db.create_table("u", {"k": "int64", "tag": "string", "s": "string"})
    db.use_table("u")
    for r in U_ROWS:
        db.store(r)
    db.flush()
    db.create_table("t", {"k": "int64", "v": "int64", "s": "string"})
    db.use_table("t")
    ids = []
    for group in range(len(GROUP_TEXTS)):
        ids += [db.store(t_row(group, group * ROWS_PER_GROUP + k)) for k in range(ROWS_PER_GROUP)]
        db.flush()
    if state in ("file_deletes", "pending_deletes"):
        for rid in ids[5::13]:
            db.delete(rid)
        if state == "file_deletes":
            db.flush()
    if state == "pending_updates":
        for n, rid in enumerate(ids[2::17]):
            db.replace(rid, {"k": n % 9, "v": n, "s": ["é", "", None, "new text"][n % 4]})
    if state == "pending_rows":
        for k in range(30):
            db.store(t_row(k % 3, 5000 + k))
    yield db
    db.close()


STATEMENTS = [
    # joins: on the dictionary text, and on a key with the text carried along
    "SELECT t._id, t.s, u.tag FROM t JOIN u ON t.s = u.s ORDER BY t._id",
    "SELECT t._id, t.s, u.tag FROM t, u WHERE t.k = u.k AND t.s >= 'a' ORDER BY t._id, u.tag",
    "SELECT t._id, t.s, u.s FROM t LEFT JOIN u ON t.k = u.k WHERE t.v > 0 ORDER BY t._id",
    "SELECT u.tag, COUNT(*), SUM(t.v) FROM t JOIN u ON t.s = u.s GROUP BY u.tag ORDER BY u.tag",
    # GROUP BY on the text, with and without a filter
    "SELECT s, COUNT(*), SUM(v), MIN(k) FROM t GROUP BY s ORDER BY s NULLS FIRST",
    "SELECT s, k, COUNT(*) FROM t WHERE v BETWEEN -50 AND 400 GROUP BY s, k ORDER BY s NULLS LAST, k",
    "SELECT s, COUNT(*) FROM t WHERE s <> 'a' GROUP BY s ORDER BY s",
    # LIKE over the text
    "SELECT _id, s FROM t WHERE s LIKE '%é%' ORDER BY _id",
    "SELECT COUNT(*) FROM t WHERE s LIKE 'a%' OR s LIKE ''",
    "SELECT s, COUNT(*) FROM t WHERE s NOT LIKE '%本%' GROUP BY s ORDER BY s",
    "SELECT t._id, u.tag FROM t JOIN u ON t.k = u.k WHERE t.s LIKE '_' ORDER BY t._id, u.tag",
]


@pytest.mark.parametrize("sql", STATEMENTS)
def test_dictionary_text_batches_answer_as_the_general_road(db, sql, monkeypatch):
    general = with_switch(db, "all", "off", lambda: answer(db, sql))
    assert isinstance(general, dict), general
    assert answer(db, sql) == general, sql
    monkeypatch.setenv("ZARN_PARALLEL_SCAN", "4")
    assert answer(db, sql) == general, "parallel: " + sql


# Two date-like text columns of many entries per row group, of which a
# filter keeps a few rows (fewer than the entries): those rows' texts are
# read without their dictionary, and the comparisons and joins over them
# must answer as with the whole dictionary.
def wide_row(k):
    day = lambda d: "" if d % 97 == 5 else f"1995-{1 + d % 12:02d}-{1 + d % 28:02d}"
    return {"k": k, "j": k % 7, "m": "MAIL" if k % 301 == 0 else "RAIL", "a": None if k % 89 == 7 else day(k * 7),
            "b": day(k * 13 + 3)}


@pytest.mark.parametrize("sql", [
    "SELECT _id, a, b FROM w WHERE m = 'MAIL' AND a < b ORDER BY _id",
    "SELECT _id, a, b FROM w WHERE m = 'MAIL' AND a >= b AND b > '1995-03' ORDER BY _id",
    "SELECT w.a, u.tag, COUNT(*) FROM w JOIN u ON w.j = u.k WHERE w.m = 'MAIL' AND w.a <> w.b "
    "GROUP BY w.a, u.tag ORDER BY w.a NULLS FIRST, u.tag",
    "SELECT u.tag, SUM(CASE WHEN w.a < '1995-06' THEN 1 ELSE 0 END), COUNT(*) FROM u, w "
    "WHERE u.k = w.j AND w.m IN ('MAIL', 'SHIP') AND w.a < w.b AND w.b >= '1995-02' GROUP BY u.tag ORDER BY u.tag",
    "SELECT b, COUNT(*) FROM w WHERE m = 'MAIL' GROUP BY b ORDER BY b",
])
def test_few_kept_rows_of_a_large_dictionary_answer_as_the_general_road(tmp_path, sql):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("u", {"k": "int64", "tag": "string", "s": "string"})
    db.use_table("u")
    for r in U_ROWS:
        db.store(r)
    db.flush()
    db.create_table("w", {"k": "int64", "j": "int64", "m": "string", "a": "string", "b": "string"})
    db.use_table("w")
    for group in range(2):
        rows = [wide_row(k) for k in range(group * 12000, (group + 1) * 12000)]
        db.store_columnar({c: [r[c] for r in rows] for c in rows[0]})
        db.flush()
    general = with_switch(db, "all", "off", lambda: answer(db, sql))
    assert isinstance(general, dict), general
    assert answer(db, sql) == general, sql
    db.close()
