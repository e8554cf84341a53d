"""FROM src INSERT OVERWRITE a SELECT ... INSERT OVERWRITE b SELECT ...: the
same tables as the separate INSERT OVERWRITE statements leave, and all of
the branches or none."""
import pytest

from route_checks import answer, fill, open_db

SOURCE = [{"k": n % 4, "v": n, "s": "s%d" % (n % 3)} for n in range(20)]


def database(tmp_path, state):
    db = open_db(tmp_path, state)
    fill(db, "src", {"k": "int64", "v": "int64", "s": "string"}, SOURCE, state)
    db.execute("CREATE TABLE old (k BIGINT, v BIGINT)")
    db.execute("INSERT INTO old VALUES (100, 100), (101, 101)")
    db.execute("CREATE TABLE parts (v BIGINT, s TEXT, dt TEXT)")
    db.execute("INSERT INTO parts VALUES (1, 'keep', 'a'), (2, 'gone', 'b'), (3, 'gone', 'b')")
    return db


def contents(db, tables):
    """Each table's rows without their ids, sorted."""
    out = {}
    for t in tables:
        cols = answer(db, f"SELECT * FROM {t}")
        assert isinstance(cols, dict), cols
        names = sorted(c for c in cols if c != "_id")
        out[t] = (names, sorted(zip(*(cols[c] for c in names)), key=repr))
    return out


CASES = [
    # (branches, tables to compare)
    (["INSERT OVERWRITE new1 SELECT k, v WHERE v > 10", "INSERT OVERWRITE TABLE new2 SELECT s, SUM(v) AS t GROUP BY s"],
     ["new1", "new2"]),
    (["INSERT OVERWRITE old SELECT k, v WHERE k = 1", "INSERT OVERWRITE parts PARTITION (dt = 'b') SELECT v, s WHERE v < 4"],
     ["old", "parts"]),
    (["INSERT OVERWRITE old SELECT x.k, x.v WHERE x.v = 999"], ["old"]),
]


@pytest.mark.parametrize("branches,tables", CASES)
def test_equals_the_separate_overwrites(tmp_path, storage_state, branches, tables):
    multi = database(tmp_path / "multi", storage_state)
    alias = " x" if any("x." in b for b in branches) else ""
    multi.execute(f"FROM src{alias} " + " ".join(branches))
    separate = database(tmp_path / "separate", storage_state)
    for b in branches:
        # INSERT OVERWRITE t SELECT ... FROM src: the branch reading the source itself.
        head, select = b.split(" SELECT ", 1)
        rest = select.split(" WHERE ", 1) if " WHERE " in select else select.split(" GROUP BY ", 1)
        joiner = " WHERE " if " WHERE " in select else " GROUP BY "
        query = f"SELECT {rest[0]} FROM src{alias}" + (joiner + rest[1] if len(rest) > 1 else "")
        separate.execute(f"{head} {query}")
    assert contents(multi, tables) == contents(separate, tables)


def test_a_refused_branch_leaves_every_table_as_it_was(tmp_path):
    db = database(tmp_path, "file")
    db.execute("CREATE TABLE strict (v BIGINT NOT NULL)")
    db.execute("INSERT INTO strict VALUES (7)")
    before = contents(db, ["old", "parts", "strict"])
    with pytest.raises(RuntimeError, match="NOT NULL"):
        db.execute("FROM src INSERT OVERWRITE old SELECT k, v "
                   "INSERT OVERWRITE made SELECT v "
                   "INSERT OVERWRITE strict SELECT NULL AS v")
    assert contents(db, ["old", "parts", "strict"]) == before
    assert "made" not in str(answer(db, "SHOW TABLES"))


def test_one_table_in_two_branches_is_refused(tmp_path):
    db = database(tmp_path, "file")
    before = contents(db, ["parts"])
    with pytest.raises(RuntimeError, match="more than one branch"):
        db.execute("FROM src INSERT OVERWRITE parts PARTITION (dt = 'a') SELECT v, s "
                   "INSERT OVERWRITE parts PARTITION (dt = 'b') SELECT v, s")
    assert contents(db, ["parts"]) == before


def test_is_told_a_write_before_parsing(tmp_path):
    db = open_db(tmp_path, "file")
    assert db._query_route_family("FROM src INSERT OVERWRITE a SELECT k") == "write"
