"""A small dataset of the decision-support benchmark's shape, generated
deterministically, and the 22 query texts the parser tests hold. The data is
drawn so that every query answers with rows: suppliers in the nations and
parts of the names the queries filter on, orders heavy enough for the
quantity threshold, customers without orders. Used by the differential test
and the benchmark."""

import datetime
import re
from pathlib import Path

import numpy as np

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


def word_table(k):
    """Every text of `k` words, so that a row's text is one index into it."""
    texts = [""]
    for _ in range(k):
        texts = [f"{t} {w}".lstrip() for t in texts for w in WORDS]
    return np.array(texts, dtype=object)


def generate(seed=7, suppliers=24, customers=90, parts=120, orders=400, lists=True):
    """The tables as {name: (columns with kinds, {column: list of values})},
    the default seed one under which every query answers at the default sizes;
    drawn with numpy (whole columns at once, so that scale 0.1 takes a few
    seconds). With lists=False the columns stay numpy arrays (texts as object
    arrays): a Python number per cell would take tens of GB at scale 5."""
    rng = np.random.default_rng(seed)
    pick = lambda options, n: np.array(options, dtype=object)[rng.integers(0, len(options), n)]
    words = lambda k, n: word_table(k)[rng.integers(0, len(WORDS) ** k, n)]
    money = lambda lo, hi, n: np.round(rng.uniform(lo, hi, n), 2)
    phones = lambda n: np.char.add(np.char.add(pick(PHONE_CODES, n).astype(str), "-"),
                                   rng.integers(100, 1000, n).astype(str)).astype(object)
    t = {}

    def column(v):
        if lists:
            return v.tolist() if isinstance(v, np.ndarray) else list(v)
        v = np.asarray(v)
        return v.astype(object) if v.dtype.kind == "U" else v

    def table(name, columns, values):
        t[name] = (columns, {c: column(v) for (c, _), v in zip(columns, values)})

    table("region", [("r_regionkey", "int64"), ("r_name", "string"), ("r_comment", "string")],
          [np.arange(5), REGIONS, words(3, 5)])
    table("nation", [("n_nationkey", "int64"), ("n_name", "string"), ("n_regionkey", "int64"), ("n_comment", "string")],
          [np.arange(25), NATIONS, NATION_REGION, words(3, 25)])
    s_keys = np.arange(1, suppliers + 1)
    table("supplier", [("s_suppkey", "int64"), ("s_name", "string"), ("s_address", "string"), ("s_nationkey", "int64"),
                       ("s_phone", "string"), ("s_acctbal", "float64"), ("s_comment", "string")],
          [s_keys, [f"Supplier#{i:09d}" for i in s_keys], [f"addr{i}" for i in s_keys],
           np.array(HOME_NATIONS)[s_keys % len(HOME_NATIONS)], phones(suppliers), money(-999, 9999, suppliers),
           words(4, suppliers)])
    c_keys = np.arange(1, customers + 1)
    table("customer", [("c_custkey", "int64"), ("c_name", "string"), ("c_address", "string"), ("c_nationkey", "int64"),
                       ("c_phone", "string"), ("c_acctbal", "float64"), ("c_mktsegment", "string"),
                       ("c_comment", "string")],
          [c_keys, [f"Customer#{i:09d}" for i in c_keys], [f"caddr{i}" for i in c_keys],
           pick(HOME_NATIONS, customers), phones(customers), money(-999, 9999, customers),
           pick(SEGMENTS, customers), words(4, customers)])

    p_keys = np.arange(1, parts + 1)
    odd_brand = pick(["12", "23", "34", "45", "11"], parts)
    even_brand = np.char.add(rng.integers(1, 6, parts).astype(str), rng.integers(1, 6, parts).astype(str))
    brand = np.where(p_keys % 2 == 1, odd_brand, even_brand.astype(object))
    container = np.where(p_keys % 3 == 0, pick(["SM CASE", "MED BOX", "LG BOX", "MED BAG"], parts),
                         np.char.add(np.char.add(pick(CONTAINERS[0], parts).astype(str), " "),
                                     pick(CONTAINERS[1], parts).astype(str)).astype(object))
    size = np.where(rng.integers(0, 2, parts) == 0, 15, rng.integers(1, 51, parts))
    averaged = p_keys % 10 == 3  # the brand and container one query averages over
    brand[averaged], container[averaged] = "23", "MED BOX"
    size[averaged] = rng.integers(1, 11, int(averaged.sum()))
    colors = np.array(COLORS, dtype=object)[np.argsort(rng.random((parts, len(COLORS))), axis=1)[:, :4]]
    kinds = [pick(x, parts).astype(str) for x in TYPES]
    p_type = np.char.add(np.char.add(np.char.add(np.char.add(kinds[0], " "), kinds[1]), " "), kinds[2]).astype(object)
    p_type[p_keys % 7 == 0] = "ECONOMY ANODIZED STEEL"
    table("part", [("p_partkey", "int64"), ("p_name", "string"), ("p_mfgr", "string"), ("p_brand", "string"),
                   ("p_type", "string"), ("p_size", "int64"), ("p_container", "string"), ("p_retailprice", "float64"),
                   ("p_comment", "string")],
          [p_keys, [" ".join(c) for c in colors], np.char.add("Manufacturer#", rng.integers(1, 6, parts).astype(str)),
           np.char.add("Brand#", brand.astype(str)), p_type, size, container, np.round(900 + p_keys / 10, 2),
           words(2, parts)])

    supplier_of = lambda p, j: (p + j * (suppliers // 4 + 1)) % suppliers + 1
    ps_part = np.repeat(p_keys, 4)
    table("partsupp", [("ps_partkey", "int64"), ("ps_suppkey", "int64"), ("ps_availqty", "int64"),
                       ("ps_supplycost", "float64"), ("ps_comment", "string")],
          [ps_part, supplier_of(ps_part, np.tile(np.arange(4), parts)), rng.integers(1, 10000, parts * 4),
           money(1, 1000, parts * 4), words(3, parts * 4)])

    o_index = np.arange(1, orders + 1)
    heavy = o_index % 25 == 0  # over the quantity threshold of one query
    lines = np.where(heavy, 7, rng.integers(1, 8, orders))
    ordered = rng.integers(0, 2406, orders)
    n = int(lines.sum())
    order_of_line = np.repeat(np.arange(orders), lines)
    first_line = np.cumsum(lines) - lines
    line_heavy, line_ordered = heavy[order_of_line], ordered[order_of_line]
    p = rng.integers(1, parts + 1, n)
    qty = np.where(line_heavy, rng.integers(45, 51, n), rng.integers(1, 51, n))
    ship = line_ordered + rng.integers(1, 122, n)
    commit = line_ordered + rng.integers(30, 91, n)
    receipt = ship + rng.integers(1, 31, n)
    shipped = ship <= 1263
    dates = np.array([day(d) for d in range(int(max(receipt.max(), commit.max())) + 1)], dtype=object)
    returned = np.where(rng.integers(0, 2, n) == 0, "R", "A").astype(object)
    table("lineitem", [("l_orderkey", "int64"), ("l_partkey", "int64"), ("l_suppkey", "int64"),
                       ("l_linenumber", "int64"), ("l_quantity", "float64"), ("l_extendedprice", "float64"),
                       ("l_discount", "float64"), ("l_tax", "float64"), ("l_returnflag", "string"),
                       ("l_linestatus", "string"), ("l_shipdate", "string"), ("l_commitdate", "string"),
                       ("l_receiptdate", "string"), ("l_shipinstruct", "string"), ("l_shipmode", "string"),
                       ("l_comment", "string")],
          [o_index[order_of_line] * 4 - 3, p, supplier_of(p, rng.integers(0, 4, n)),
           np.arange(n) - first_line[order_of_line] + 1, qty.astype(float), np.round(qty * (900 + p / 10) / 10, 2),
           rng.integers(0, 11, n) / 100, rng.integers(0, 9, n) / 100,
           np.where(receipt <= 1263, returned, "N"), np.where(shipped, "F", "O").astype(object),
           dates[ship], dates[commit], dates[receipt], pick(INSTRUCTIONS + ["DELIVER IN PERSON"] * 2, n),
           pick(MODES + ["AIR"] * 3, n), words(2, n)])
    all_shipped = np.minimum.reduceat(shipped, first_line)
    none_shipped = ~np.maximum.reduceat(shipped, first_line)
    ordering = c_keys[c_keys % 3 != 0]  # a third of the customers never order
    table("orders", [("o_orderkey", "int64"), ("o_custkey", "int64"), ("o_orderstatus", "string"),
                     ("o_totalprice", "float64"), ("o_orderdate", "string"), ("o_orderpriority", "string"),
                     ("o_clerk", "string"), ("o_shippriority", "int64"), ("o_comment", "string")],
          [o_index * 4 - 3, ordering[rng.integers(0, len(ordering), orders)],
           np.where(all_shipped, "F", np.where(none_shipped, "O", "P")).astype(object), money(1000, 400000, orders),
           dates[ordered], pick(PRIORITIES, orders), np.char.add("Clerk#", np.char.zfill(
               rng.integers(1, 1001, orders).astype(str), 9)), np.zeros(orders, dtype=np.int64), words(4, orders)])
    return t


def rows_of(tables, name):
    columns, values = tables[name]
    return len(values[columns[0][0]])


def load(db, duck, tables, consume=False):
    """The tables into ZarnDB (most rows in row groups, the last quarter
    pending) and DuckDB (dates as DATE). With consume=True each table's
    columns leave `tables` once stored, so that a large scale does not hold
    the drawn columns and both engines' copies at once."""
    import pyarrow as pa
    for name in list(tables):
        columns, values = tables[name]
        db.create_table(name, dict(columns))
        db.use_table(name)
        rows = rows_of(tables, name)
        cut = rows * 3 // 4
        # Stored 8,000,000 rows a call at most, which bounds the memory a
        # large scale takes while its columns are converted.
        for start, end in ((a, min(a + 8_000_000, cut)) for a in range(0, cut, 8_000_000)):
            db.store_columnar({c: v[start:end] for c, v in values.items()})
        db.flush()
        for start, end in ((a, min(a + 8_000_000, rows)) for a in range(cut, rows, 8_000_000)):
            db.store_columnar({c: v[start:end] for c, v in values.items()})
        items = ", ".join(f"CAST({c} AS DATE) AS {c}" if c.endswith("date") else c for c, _ in columns)
        # Converted to Arrow a slice at a time for the same reason.
        for start in range(0, max(rows, 1), 8_000_000):
            duck.register("source_rows", pa.table({c: v[start:start + 8_000_000] for c, v in values.items()}))
            duck.execute(f"CREATE TABLE {name} AS SELECT {items} FROM source_rows" if start == 0
                         else f"INSERT INTO {name} SELECT {items} FROM source_rows")
            duck.unregister("source_rows")
        if consume:
            del tables[name], columns, values


def queries():
    return [(int(n), sql) for n, sql in re.findall(r'\{(\d+), R"\((.*?)\)", ', QUERY_FILE.read_text(), re.S)]
