"""A LATERAL VIEW's column named as a column of another source: the view's
alias finds the view's column, the other source's qualifier its own, and the
bare name is an error naming both; with and without a join before the view."""

import pytest

from sql_rows import storage_of_kind, zarn_rows


@pytest.fixture(params=["memory", "file"])
def db(request, tmp_path):
    db = storage_of_kind(request.param, tmp_path)
    db.execute("CREATE TABLE a (x BIGINT, s VARCHAR)")
    db.execute("INSERT INTO a VALUES (1, 'u,v'), (2, 'w'), (3, NULL)")
    db.execute("CREATE TABLE b (y BIGINT, tag VARCHAR)")
    db.execute("INSERT INTO b VALUES (1, 'p'), (2, 'q'), (4, 'r')")
    if request.param == "file":
        db.flush()
    yield db
    db.close()


JOINED = "FROM a JOIN b ON a.x = b.y LATERAL VIEW EXPLODE(SPLIT(a.s, ',')) v AS tag"
ALONE = "FROM a LATERAL VIEW EXPLODE(SPLIT(a.s, ',')) v AS s"


@pytest.mark.parametrize("sql,want", [
    (f"SELECT a.x, v.tag {JOINED}", [(1, "u"), (1, "v"), (2, "w")]),
    (f"SELECT a.x, b.tag {JOINED}", [(1, "p"), (1, "p"), (2, "q")]),
    (f"SELECT b.tag, v.tag {JOINED} WHERE v.tag <> 'u'", [("p", "v"), ("q", "w")]),
    (f"SELECT v.tag, COUNT(*) AS n {JOINED} GROUP BY v.tag ORDER BY v.tag", [("u", 1), ("v", 1), ("w", 1)]),
    # ORDER BY an output column's name is that column, not a clash.
    (f"SELECT v.tag {JOINED} ORDER BY tag DESC", [("w",), ("v",), ("u",)]),
    (f"SELECT a.x, v.s {ALONE}", [(1, "u"), (1, "v"), (2, "w")]),
    (f"SELECT a.x, a.s {ALONE}", [(1, "u,v"), (1, "u,v"), (2, "w")]),
    (f"SELECT x, v.s {ALONE} WHERE v.s > 'u' ORDER BY v.s", [(1, "v"), (2, "w")]),
    ("SELECT t.x, v.s FROM a t LATERAL VIEW EXPLODE(SPLIT(t.s, ',')) v AS s WHERE t.x = 1", [(1, "u"), (1, "v")]),
    # A name only the view has stays plain.
    ("SELECT x, p FROM a LATERAL VIEW EXPLODE(SPLIT(s, ',')) v AS p WHERE x = 2", [(2, "w")]),
])
def test_view_columns_resolve_by_qualifier(db, sql, want):
    got = zarn_rows(db, sql)
    assert (got if "ORDER BY" in sql else sorted(got)) == want, sql


@pytest.mark.parametrize("sql,named", [
    (f"SELECT a.x, tag {JOINED}", "b.tag and v.tag"),
    (f"SELECT a.x {JOINED} WHERE tag = 'u'", "b.tag and v.tag"),
    (f"SELECT s {ALONE}", "a.s and v.s"),
    (f"SELECT x {ALONE} ORDER BY s", "a.s and v.s"),
    # The second view's expression sees the first view and a.
    (f"SELECT x {ALONE} LATERAL VIEW EXPLODE(SPLIT(s, 'u')) w AS q", "a.s and v.s"),
])
def test_bare_shared_names_are_errors_naming_both(db, sql, named):
    with pytest.raises(Exception, match=f"Column reference 's' is ambiguous: it names {named}|"
                                        f"Column reference 'tag' is ambiguous: it names {named}"):
        db.execute(sql)
