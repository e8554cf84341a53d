"""Join keys of integers spread more thinly still (about 80 values of the
range per build row, past the one-slot-per-value form's 32) held by rank:
a mark per value of the range and a slot per key present (the "keyslots"
family). Every join kind that builds such a table answers as the hashed
form does, rows in the same order (the family switched off), and as sqlite3
does: the range's two ends and the values just past them probed, NULL keys
on both sides, repeated build keys, probes far outside the range, whole and
half floats probing integers, a key of two columns (which stays hashed),
over tables in memory, flushed, and flushed with changes pending."""

import random

import pytest

from sql_rows import general_road, join_engines_fixture, same_rows, zarn_rows

LOW, HIGH = -500, 23_500  # the build keys' two ends


def build_rows():
    rnd = random.Random(81)
    keys = [LOW] + [LOW + 80 * i + rnd.randrange(5) for i in range(1, 300)] + [HIGH]
    keys += [rnd.choice(keys) for _ in range(20)] + [HIGH, None, None]  # repeats, NULL keys
    rnd.shuffle(keys)
    return {"k": keys, "k2": [rnd.randrange(3) for _ in keys],
            "name": [None if rnd.random() < 0.05 else f"n{rnd.randrange(20)}" for _ in keys]}


def probe_rows():
    rnd = random.Random(82)
    edges = [LOW - 1, LOW, LOW + 1, HIGH - 1, HIGH, HIGH + 1, -2**63, 2**63 - 1, -10**12, 10**12]
    keys = edges + [None if rnd.random() < 0.03 else rnd.randrange(LOW - 100, HIGH + 100) for _ in range(6_000)]
    return {"k": keys, "k2": [rnd.randrange(3) for _ in keys],
            # Whole floats meet integer keys; halves meet none.
            "f": [None if k is None else float(k) + rnd.choice((0.0, 0.0, 0.5)) for k in keys],
            "v": [rnd.randrange(-5, 50) for _ in keys]}


TABLES = {
    "b": ({"k": "int64", "k2": "int64", "name": "string"}, build_rows),
    "p": ({"k": "int64", "k2": "int64", "f": "float64", "v": "int64"}, probe_rows),
}

PENDING = [f"DELETE FROM b WHERE k = {LOW + 80 * 7} OR k2 = 2 AND name = 'n3'", f"UPDATE b SET k = k + 1 WHERE k = {HIGH}",
           "DELETE FROM p WHERE v = 7", f"UPDATE p SET k = {LOW} WHERE v = 3"]

engines = join_engines_fixture("keyranks", TABLES, PENDING)

STATEMENTS = [
    "SELECT p.v, p.k, b.name FROM p JOIN b ON p.k = b.k",
    "SELECT p.k, b.name FROM p JOIN b ON p.k = b.k WHERE p.k IN (-501, -500, -499, 23499, 23500, 23501)",
    "SELECT b.name, b.k, p.v FROM b LEFT JOIN p ON b.k = p.k",
    "SELECT p.k, p.v, b.name FROM p LEFT JOIN b ON p.k = b.k",
    "SELECT b.k, p.v FROM b RIGHT JOIN p ON b.k = p.k",
    "SELECT COUNT(*), COUNT(p.v), COUNT(b.name), SUM(b.k) FROM p FULL JOIN b ON p.k = b.k",
    "SELECT p.v, b.name FROM p JOIN b ON p.k = b.k AND p.k2 = b.k2",
    "SELECT p.f, b.name FROM p JOIN b ON p.f = b.k",
    "SELECT COUNT(*) FROM p JOIN b ON p.k = b.k",
    "SELECT b.name, COUNT(*), SUM(p.v), MIN(p.k) FROM p JOIN b ON p.k = b.k GROUP BY b.name",
]


@pytest.mark.parametrize("sql", STATEMENTS)
def test_ranks_answer_as_the_hashed_form_and_sqlite(engines, sql):
    db, lite = engines
    got = zarn_rows(db, sql)
    # The same rows in the same order as the hashed form.
    assert repr(got) == repr(general_road(db, sql, "zarn_keyslots_routes")), sql
    want = [tuple(r) for r in lite.execute(sql).fetchall()]
    assert same_rows(got, want, False), sql
    assert got, sql
