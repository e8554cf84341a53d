"""The smaller sources of a join narrowed by their own WHERE conjuncts before
the largest one is read by their keys: conjuncts the read applied (dates held
as text, text equality, integer ranges) and those it could not (arithmetic, an
OR over two columns, conjuncts of one table read twice under two names) must
together keep exactly the rows the general road keeps, in every storage state: row groups of different sizes, rows in the
pending-row log, deleted and updated rows, NULLs."""

import random
import sqlite3

import pytest

from sql_rows import general_road, same_rows, storage_of_kind, zarn_rows

STATES = ["memory", "flushed", "pending"]


@pytest.fixture(scope="module", params=STATES)
def engines(request, tmp_path_factory):
    state = request.param
    rnd = random.Random(64)
    db = storage_of_kind("memory" if state == "memory" else "file", tmp_path_factory.mktemp("own_conjuncts"))
    lite = sqlite3.connect(":memory:")

    def maybe(v, p=0.05):
        return None if rnd.random() < p else v

    def day():
        return maybe(f"1995-0{rnd.randint(1, 6)}-{rnd.randint(10, 28)}")

    tables = {
        "c": ({"ck": "int64", "seg": "string"},
              lambda i: (maybe(i), maybe(rnd.choice(["BUILDING", "MACHINERY", "AUTO"])))),
        "o": ({"ok": "int64", "ock": "int64", "odate": "string", "pri": "int64"},
              lambda i: (maybe(i, 0.02), maybe(rnd.randint(0, 400)), day(), maybe(rnd.randint(0, 9)))),
        "l": ({"lok": "int64", "price": "float64", "sdate": "string"},
              lambda i: (maybe(rnd.randint(0, 2500)), maybe(rnd.random() * 100), day())),
    }
    sizes = {"c": (150, 250), "o": (1500, 1000), "l": (7000, 5000)}
    for name, (types, row) in tables.items():
        db.create_table(name, types)
        db.use_table(name)
        lite.execute(f"CREATE TABLE {name} ({', '.join(types)})")
        counter = 0
        for part, n in enumerate(sizes[name]):
            rows = [row(counter + i) for i in range(n)]
            counter += n
            db.store_columnar({c: [r[k] for r in rows] for k, c in enumerate(types)})
            lite.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(types))})", rows)
            # The last part stays in the row log when changes are pending.
            if state == "flushed" or (state == "pending" and part == 0):
                db.flush()
    if state == "pending":
        for sql in ("DELETE FROM o WHERE pri = 3", "UPDATE o SET odate = '1995-02-11' WHERE pri = 4",
                    "UPDATE c SET seg = 'BUILDING' WHERE ck % 7 = 1", "DELETE FROM c WHERE ck % 11 = 2",
                    "DELETE FROM l WHERE lok % 13 = 0"):
            db.execute(sql)
            lite.execute(sql)
    yield db, lite
    db.close()
    lite.close()


QUERIES = [
    # Every own conjunct in the reads' filters.
    "SELECT l.lok, SUM(l.price) AS revenue, o.odate, o.pri FROM c, o, l "
    "WHERE c.seg = 'BUILDING' AND c.ck = o.ock AND l.lok = o.ok AND o.odate < '1995-03-15' "
    "AND l.sdate > '1995-03-15' GROUP BY l.lok, o.odate, o.pri",
    # Filtered conjuncts beside ones no scan filter takes.
    "SELECT o.ok, l.price FROM o, l WHERE l.lok = o.ok AND o.odate >= '1995-02-01' AND o.pri * 2 < 12 "
    "AND o.pri BETWEEN 1 AND 8",
    "SELECT o.ok, c.seg, l.sdate FROM c, o, l WHERE c.ck = o.ock AND l.lok = o.ok "
    "AND (c.seg = 'AUTO' OR c.ck > 300) AND o.odate <> '1995-04-15' AND c.ck < 350",
    "SELECT COUNT(*) AS n, SUM(l.price) AS s FROM o JOIN l ON l.lok = o.ok "
    "WHERE o.odate IS NOT NULL AND o.pri IN (1, 2, 5) AND l.sdate <= '1995-05-20'",
    # ORs over two sources: each source read with what they imply of it,
    # and the ORs still decide the joined rows.
    "SELECT o.ok, l.price FROM o, l WHERE l.lok = o.ok AND ((o.pri = 1 AND l.price < 30 AND o.odate >= '1995-03-01') "
    "OR (o.pri IN (2, 5) AND l.price >= 60) OR (o.odate < '1995-02-15' AND l.price BETWEEN 1 + 9 AND 5 * 4 - 1))",
    # A branch with no part a scan tests on o: o takes nothing; l takes its parts.
    "SELECT o.ok, l.sdate FROM o, l WHERE l.lok = o.ok AND ((o.pri * 2 < 6 AND l.sdate > '1995-04-01') "
    "OR (o.odate = '1995-05-20' AND l.price > 50))",
    # A branch holding a part the scan cannot test beside ones it can, and
    # NULLs on either side of every branch.
    "SELECT c.seg, COUNT(*) AS n FROM c, o WHERE c.ck = o.ock AND ((c.seg = 'AUTO' AND o.pri <= 2 + 1 "
    "AND o.pri * 3 > 2) OR (c.seg IN ('BUILDING', 'MACHINERY') AND o.odate IS NULL) OR (c.ck < 20 AND o.pri IS NOT NULL)) "
    "GROUP BY c.seg",
    # One table twice under two names: each name's conjuncts (and what the
    # OR over both implies of each) narrow that name's read alone.
    "SELECT c1.seg AS s1, c2.seg AS s2, COUNT(*) AS n FROM c c1, o, c c2 WHERE c1.ck = o.ock AND c2.ck = o.pri "
    "AND ((c1.seg = 'AUTO' AND c2.seg = 'BUILDING') OR (c1.seg = 'BUILDING' AND c2.seg = 'AUTO')) "
    "GROUP BY c1.seg, c2.seg",
    "SELECT c1.ck, c2.ck, o.ok FROM c c1, o, c c2 WHERE c1.ck = o.ock AND c2.ck = o.pri AND c1.seg LIKE 'B%' "
    "AND c2.seg NOT LIKE 'B%'",
    "SELECT o1.ok, o2.ok, l.price FROM o o1, l, o o2 WHERE o1.ok = l.lok AND o2.ock = o1.ock AND o1.pri = 4 "
    "AND o2.odate < '1995-02-01' AND o2.pri <> 4 AND o2.pri < o2.ock AND l.sdate > '1995-05-01'",
]


@pytest.mark.parametrize("sql", QUERIES)
def test_sources_narrowed_by_their_own_conjuncts_answer_as_the_general_road(engines, sql):
    db, lite = engines
    got = zarn_rows(db, sql)
    assert got, sql
    assert same_rows(got, general_road(db, sql), False), sql
    want = [tuple(r) for r in lite.execute(sql).fetchall()]
    assert same_rows(got, want, False), sql
