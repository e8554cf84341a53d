"""EXISTS and NOT EXISTS linked to the outer row by one integer key and
nothing else: the inner rows' keys are marked in a bitmap over the outer
keys' range and each outer key tested in it (the "existskeys" family), over
enough inner rows to be marked in parts on the pool. Each answer must be the
general road's (the family switched off) bit for bit, and sqlite3's: NULL
and duplicate keys on both sides, inner keys below and above the outer
range, keys of 32 and 64 bits, the inner WHERE in the scan or not, no inner
row, outer keys too widely spread for a bitmap, and the decision-support
query's shape (a scalar subquery over a derived table beside NOT EXISTS),
over tables in memory, flushed, and with deletes, updates and rows in the log
pending."""

import random

import pytest

from sql_rows import check_family_road, join_engines_fixture

CUSTOMERS = 3_000
ORDERS = 140_000


def customer_rows():
    rnd = random.Random(41)
    keys = list(range(CUSTOMERS)) + [rnd.randrange(CUSTOMERS) for _ in range(50)] + [None] * 4
    return {"ck": keys, "ck32": [None if k is None else k - 1000 for k in keys],
            "phone": [f"{rnd.randrange(10, 35)}-{rnd.randrange(1000):03d}" for _ in keys],
            "bal": [round(rnd.uniform(-999, 9999), 2) for _ in keys]}


def order_rows():
    rnd = random.Random(42)
    # Only a third of the customers order: NOT EXISTS keeps many rows.
    ck = [None if rnd.random() < 0.01 else rnd.randrange(-40, CUSTOMERS + 40)
          if rnd.random() < 0.02 else rnd.randrange(CUSTOMERS // 3) * 3 for _ in range(ORDERS)]
    return {"ck": ck, "ck32": [None if k is None else k - 1000 for k in ck],
            "st": [rnd.choice("FOP") for _ in range(ORDERS)],
            "d": [rnd.randrange(1000) for _ in range(ORDERS)], "e": [rnd.randrange(1000) for _ in range(ORDERS)]}


def wide_rows():
    # Keys 2^40 apart: no bitmap spans them.
    return {"k": [i << 40 for i in range(40)] + [None], "v": list(range(41))}


TABLES = {
    "c": ({"ck": "int64", "ck32": "int32", "phone": "string", "bal": "float64"}, customer_rows),
    "o": ({"ck": "int64", "ck32": "int32", "st": "string", "d": "int64", "e": "int64"}, order_rows),
    "w": ({"k": "int64", "v": "int64"}, wide_rows),
}

PENDING = ["DELETE FROM o WHERE ck % 7 = 0 AND d < 500", "UPDATE o SET ck = 1 WHERE d = 5",
           "DELETE FROM c WHERE ck BETWEEN 100 AND 130", "UPDATE c SET ck = NULL WHERE ck = 9"]

engines = join_engines_fixture("existskeys", TABLES, PENDING)


@pytest.fixture(scope="module")
def indexed(engines):
    # sqlite3 answers each outer row by its index, not a scan of the orders.
    for sql in ["CREATE INDEX IF NOT EXISTS o_ck ON o (ck)", "CREATE INDEX IF NOT EXISTS o_ck32 ON o (ck32)",
                "CREATE INDEX IF NOT EXISTS w_k ON w (k)"]:
        engines[1].execute(sql)
    return engines

CODES = "('13', '31', '23', '29', '30', '18', '17')"
STATEMENTS = [
    "SELECT COUNT(*), SUM(ck) FROM c WHERE NOT EXISTS (SELECT * FROM o WHERE o.ck = c.ck)",
    "SELECT ck FROM c WHERE EXISTS (SELECT * FROM o WHERE o.ck = c.ck) ORDER BY ck",
    # 32-bit keys on both sides, and one of each.
    "SELECT COUNT(*) FROM c WHERE EXISTS (SELECT * FROM o WHERE o.ck32 = c.ck32)",
    "SELECT COUNT(*) FROM c WHERE NOT EXISTS (SELECT * FROM o WHERE o.ck32 = c.ck)",
    # The inner WHERE taken by the scan, and one it refuses (two columns compared).
    "SELECT ck, bal FROM c WHERE bal > 5000 AND NOT EXISTS (SELECT * FROM o WHERE o.ck = c.ck AND o.st = 'F') "
    "ORDER BY COALESCE(ck, -1), bal",  # NULL keys kept: NOT EXISTS holds for them
    "SELECT COUNT(*) FROM c WHERE EXISTS (SELECT * FROM o WHERE o.ck = c.ck AND o.d < o.e AND o.d > 900)",
    "SELECT COUNT(*) FROM c WHERE NOT EXISTS (SELECT * FROM o WHERE o.ck = c.ck AND o.d > 5000)",  # no inner row
    # Outer keys too widely spread: the grouping road answers.
    "SELECT v FROM w WHERE EXISTS (SELECT * FROM o WHERE o.ck = w.k) ORDER BY v",
    "SELECT COUNT(*) FROM c WHERE NOT EXISTS (SELECT * FROM w WHERE w.k = c.ck)",
    f"SELECT code, COUNT(*), SUM(bal) FROM (SELECT substring(phone, 1, 2) AS code, bal FROM c "
    f"WHERE bal > (SELECT AVG(bal) FROM (SELECT bal, substring(phone, 1, 2) AS p FROM c) AS codes "
    f"WHERE bal > 0.00 AND p IN {CODES}) AND NOT EXISTS (SELECT * FROM o WHERE o.ck = c.ck)) AS sale "
    f"WHERE code IN {CODES} GROUP BY code ORDER BY code",
]


@pytest.mark.parametrize("sql", STATEMENTS)
def test_exists_by_key_bitmap_answers_as_without_it_and_sqlite(indexed, sql):
    check_family_road(*indexed, sql, "zarn_existskeys_routes", None, None)
