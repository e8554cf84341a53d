"""A small dataset of the decision-support benchmark's shape, generated
deterministically, and the 22 query texts the parser tests hold. The data is
drawn so that every query answers with rows: suppliers in the nations and
parts of the names the queries filter on, orders heavy enough for the
quantity threshold, customers without orders. Used by the differential test
and the benchmark."""

import datetime
import random
import re
from pathlib import Path

QUERY_FILE = Path(__file__).resolve().parents[1] / "cpp" / "query" / "sql_parser" / "tpch_test.cc"

NATIONS = ["ALGERIA", "ARGENTINA", "BRAZIL", "CANADA", "EGYPT", "ETHIOPIA", "FRANCE", "GERMANY", "INDIA",
           "INDONESIA", "IRAN", "IRAQ", "JAPAN", "JORDAN", "KENYA", "MOROCCO", "MOZAMBIQUE", "PERU", "CHINA",
           "ROMANIA", "SAUDI ARABIA", "VIETNAM", "RUSSIA", "UNITED KINGDOM", "UNITED STATES"]
NATION_REGION = [0, 1, 1, 1, 4, 0, 3, 3, 2, 2, 4, 4, 2, 4, 0, 0, 0, 1, 2, 3, 4, 2, 3, 3, 1]
REGIONS = ["AFRICA", "AMERICA", "ASIA", "EUROPE", "MIDDLE EAST"]
# Suppliers and customers live in the nations the queries name.
HOME_NATIONS = [2, 3, 6, 7, 8, 12, 18, 20, 19, 22]
TYPES = (["STANDARD", "SMALL", "MEDIUM", "LARGE", "ECONOMY", "PROMO"], ["ANODIZED", "BURNISHED", "PLATED",
         "POLISHED", "BRUSHED"], ["TIN", "NICKEL", "BRASS", "STEEL", "COPPER"])
CONTAINERS = (["SM", "LG", "MED", "JUMBO", "WRAP"], ["CASE", "BOX", "BAG", "JAR", "PKG", "PACK", "CAN", "DRUM"])
COLORS = ["almond", "antique", "azure", "beige", "black", "blue", "forest", "green", "khaki", "lace", "red"]
SEGMENTS = ["AUTOMOBILE", "BUILDING", "FURNITURE", "MACHINERY", "HOUSEHOLD"]
PRIORITIES = ["1-URGENT", "2-HIGH", "3-MEDIUM", "4-NOT SPECIFIED", "5-LOW"]
MODES = ["REG AIR", "AIR", "RAIL", "SHIP", "TRUCK", "MAIL", "FOB"]
INSTRUCTIONS = ["DELIVER IN PERSON", "COLLECT COD", "NONE", "TAKE BACK RETURN"]
WORDS = ["special", "requests", "Customer", "Complaints", "quick", "final", "deposits", "ironic", "pending"]
PHONE_CODES = ["13", "31", "23", "29", "30", "18", "17", "11", "25"]


def day(n):
    return (datetime.date(1992, 1, 1) + datetime.timedelta(days=n)).isoformat()


def generate(seed=5, suppliers=24, customers=90, parts=120, orders=400):
    rnd = random.Random(seed)
    words = lambda k: " ".join(rnd.choice(WORDS) for _ in range(k))
    money = lambda lo, hi: round(rnd.uniform(lo, hi), 2)
    t = {}
    t["region"] = ([("r_regionkey", "int64"), ("r_name", "string"), ("r_comment", "string")],
                   [(i, REGIONS[i], words(3)) for i in range(5)])
    t["nation"] = ([("n_nationkey", "int64"), ("n_name", "string"), ("n_regionkey", "int64"), ("n_comment", "string")],
                   [(i, NATIONS[i], NATION_REGION[i], words(3)) for i in range(25)])
    t["supplier"] = ([("s_suppkey", "int64"), ("s_name", "string"), ("s_address", "string"), ("s_nationkey", "int64"),
                      ("s_phone", "string"), ("s_acctbal", "float64"), ("s_comment", "string")],
                     [(i, f"Supplier#{i:09d}", f"addr{i}", HOME_NATIONS[i % len(HOME_NATIONS)],
                       f"{rnd.choice(PHONE_CODES)}-{rnd.randint(100, 999)}", money(-999, 9999), words(4))
                      for i in range(1, suppliers + 1)])
    t["customer"] = ([("c_custkey", "int64"), ("c_name", "string"), ("c_address", "string"), ("c_nationkey", "int64"),
                      ("c_phone", "string"), ("c_acctbal", "float64"), ("c_mktsegment", "string"),
                      ("c_comment", "string")],
                     [(i, f"Customer#{i:09d}", f"caddr{i}", rnd.choice(HOME_NATIONS),
                       f"{rnd.choice(PHONE_CODES)}-{rnd.randint(100, 999)}", money(-999, 9999), rnd.choice(SEGMENTS),
                       words(4)) for i in range(1, customers + 1)])
    part_rows = []
    for i in range(1, parts + 1):
        brand = rnd.choice(["12", "23", "34", "45", "11"]) if i % 2 else f"{rnd.randint(1, 5)}{rnd.randint(1, 5)}"
        container = rnd.choice(["SM CASE", "MED BOX", "LG BOX", "MED BAG"]) if i % 3 == 0 else \
            f"{rnd.choice(CONTAINERS[0])} {rnd.choice(CONTAINERS[1])}"
        if i % 10 == 3:  # the brand and container one query averages over
            brand, container, size = "23", "MED BOX", rnd.randint(1, 10)
        else:
            size = rnd.choice([15, rnd.randint(1, 50)])
        part_rows.append((i, " ".join(rnd.sample(COLORS, 4)), f"Manufacturer#{rnd.randint(1, 5)}", f"Brand#{brand}",
                          "ECONOMY ANODIZED STEEL" if i % 7 == 0 else " ".join(rnd.choice(x) for x in TYPES),
                          size, container,
                          round(900 + i / 10, 2), words(2)))
    t["part"] = ([("p_partkey", "int64"), ("p_name", "string"), ("p_mfgr", "string"), ("p_brand", "string"),
                  ("p_type", "string"), ("p_size", "int64"), ("p_container", "string"), ("p_retailprice", "float64"),
                  ("p_comment", "string")], part_rows)
    supplier_of = lambda p, j: (p + j * (suppliers // 4 + 1)) % suppliers + 1
    t["partsupp"] = ([("ps_partkey", "int64"), ("ps_suppkey", "int64"), ("ps_availqty", "int64"),
                      ("ps_supplycost", "float64"), ("ps_comment", "string")],
                     [(p, supplier_of(p, j), rnd.randint(1, 9999), money(1, 1000), words(3))
                      for p in range(1, parts + 1) for j in range(4)])
    order_rows, items = [], []
    for o in range(1, orders + 1):
        key, ordered = o * 4 - 3, rnd.randint(0, 2405)
        heavy = o % 25 == 0  # over the quantity threshold of one query
        statuses = []
        for line in range(1, (7 if heavy else rnd.randint(1, 7)) + 1):
            p = rnd.randint(1, parts)
            qty = rnd.randint(45, 50) if heavy else rnd.randint(1, 50)
            ship, commit = ordered + rnd.randint(1, 121), ordered + rnd.randint(30, 90)
            receipt = ship + rnd.randint(1, 30)
            status = "F" if ship <= 1263 else "O"
            statuses.append(status)
            price = round(qty * (900 + p / 10) / 10, 2)
            items.append((key, p, supplier_of(p, rnd.randrange(4)), line, float(qty), price,
                          rnd.randint(0, 10) / 100, rnd.randint(0, 8) / 100,
                          rnd.choice("RA") if receipt <= 1263 else "N", status, day(ship), day(commit), day(receipt),
                          rnd.choice(INSTRUCTIONS + ["DELIVER IN PERSON"] * 2), rnd.choice(MODES + ["AIR"] * 3),
                          words(2)))
        status = "F" if set(statuses) == {"F"} else "O" if set(statuses) == {"O"} else "P"
        customer = rnd.randint(1, customers)
        while customer % 3 == 0:  # a third of the customers never order
            customer = rnd.randint(1, customers)
        order_rows.append((key, customer, status, money(1000, 400000), day(ordered), rnd.choice(PRIORITIES),
                           f"Clerk#{rnd.randint(1, 1000):09d}", 0, words(4)))
    t["orders"] = ([("o_orderkey", "int64"), ("o_custkey", "int64"), ("o_orderstatus", "string"),
                    ("o_totalprice", "float64"), ("o_orderdate", "string"), ("o_orderpriority", "string"),
                    ("o_clerk", "string"), ("o_shippriority", "int64"), ("o_comment", "string")], order_rows)
    t["lineitem"] = ([("l_orderkey", "int64"), ("l_partkey", "int64"), ("l_suppkey", "int64"),
                      ("l_linenumber", "int64"), ("l_quantity", "float64"), ("l_extendedprice", "float64"),
                      ("l_discount", "float64"), ("l_tax", "float64"), ("l_returnflag", "string"),
                      ("l_linestatus", "string"), ("l_shipdate", "string"), ("l_commitdate", "string"),
                      ("l_receiptdate", "string"), ("l_shipinstruct", "string"), ("l_shipmode", "string"),
                      ("l_comment", "string")], items)
    return t


def load(db, duck, tables):
    """The tables into ZarnDB (most rows in row groups, the last quarter
    pending) and DuckDB (dates as DATE)."""
    import pyarrow as pa
    for name, (columns, rows) in tables.items():
        values = {c: [r[i] for r in rows] for i, (c, _) in enumerate(columns)}
        db.create_table(name, dict(columns))
        db.use_table(name)
        cut = len(rows) * 3 // 4
        db.store_columnar({c: v[:cut] for c, v in values.items()})
        db.flush()
        db.store_columnar({c: v[cut:] for c, v in values.items()})
        duck.register("source_rows", pa.table(values))
        items = ", ".join(f"CAST({c} AS DATE) AS {c}" if c.endswith("date") else c for c, _ in columns)
        duck.execute(f"CREATE TABLE {name} AS SELECT {items} FROM source_rows")
        duck.unregister("source_rows")


def queries():
    return [(int(n), sql) for n, sql in re.findall(r'\{(\d+), R"\((.*?)\)", ', QUERY_FILE.read_text(), re.S)]
