"""Which road each aggregate shape takes over each column kind.

Makes a table with one column of every integer width, unsigned kind, Bool,
Date, Timestamp and Float64 (NULLs, deleted rows, each type's extremes), runs
every shape over every kind with EXPLAIN ANALYZE and prints the route taken
("generic_executor": the general road), marking the shapes that fall to the batched fold or
the general road. Answers are checked against every route family off.

    PYTHONPATH=python python scripts/kind_routes.py [--rows N] [--all]
"""
import argparse
import sys
import tempfile

from zarndb._core import ZarnStorage

KINDS = {
    "i8": ("int8", -128, 127), "i16": ("int16", -32768, 32767), "i32": ("int32", -(2**31), 2**31 - 1),
    "i64": ("int64", -(2**63), 2**63 - 1), "u8": ("uint8", 0, 255), "u16": ("uint16", 0, 65535),
    "u32": ("uint32", 0, 2**32 - 1), "u64": ("uint64", 0, 2**64 - 1), "b": ("bool", False, True),
    "d": ("date", -719162, 2932896), "ts": ("timestamp", -(2**62), 2**62), "f": ("float64", -1e308, 1e308),
}
# A literal in the column's own spelling, near the middle of its values.
LOW = {"b": "false", "d": "'1969-12-01'", "ts": "'1969-12-31 23:59:59.9'", "u64": "4611686018427387904"}
HIGH = {"b": "true", "d": "'1970-02-01'", "ts": "'1970-01-01 00:00:00.2'", "u64": "'18446744073709551000'"}

SHAPES = [
    ("range", "SELECT COUNT(*), SUM(g) FROM t WHERE {c} BETWEEN {lo} AND {hi}"),
    ("open range", "SELECT COUNT(*) FROM t WHERE {c} > {lo}"),
    ("is null count", "SELECT COUNT(*) FROM t WHERE {c} IS NULL"),
    ("null indicator", "SELECT SUM(CASE WHEN {c} IS NULL THEN 1 ELSE 0 END) FROM t"),
    ("indicator", "SELECT SUM(CASE WHEN {c} > {lo} THEN 1 ELSE 0 END) FROM t"),
    ("conditional count", "SELECT COUNT(CASE WHEN {c} >= {lo} THEN 1 END) FROM t"),
    ("min max", "SELECT MIN({c}), MAX({c}) FROM t"),
    ("filtered min max", "SELECT MIN({c}), MAX({c}), COUNT({c}) FROM t WHERE g < 3000"),
    ("distinct", "SELECT COUNT(DISTINCT {c}) FROM t"),
    ("range groups", "SELECT s, COUNT(*) FROM t WHERE {c} BETWEEN {lo} AND {hi} GROUP BY s ORDER BY s"),
    ("indicator groups", "SELECT s, SUM(CASE WHEN {c} > {lo} THEN 1 ELSE 0 END) AS n FROM t GROUP BY s ORDER BY s"),
    ("conditional count groups", "SELECT s, COUNT(CASE WHEN {c} >= {lo} THEN 1 END) AS n FROM t GROUP BY s ORDER BY s"),
    ("null groups", "SELECT s, SUM(CASE WHEN {c} IS NULL THEN 1 ELSE 0 END) AS n FROM t GROUP BY s ORDER BY s"),
]
BOOL_SHAPES = [
    ("bare where", "SELECT COUNT(*), SUM(g) FROM t WHERE b"),
    ("bare not", "SELECT COUNT(*) FROM t WHERE NOT b"),
    ("bare indicator", "SELECT SUM(CASE WHEN b THEN 1 ELSE 0 END) FROM t"),
    ("bare count", "SELECT COUNT(CASE WHEN b THEN 1 END) FROM t"),
    ("bare groups", "SELECT s, COUNT(*) FROM t WHERE b GROUP BY s ORDER BY s"),
    ("bare indicator groups", "SELECT s, SUM(CASE WHEN b THEN 1 ELSE 0 END) AS n FROM t GROUP BY s ORDER BY s"),
]
FALLBACK = {"generic_executor", "batched_scan_pipeline", "scan_filter_groups"}


def value(column, k):
    kind, low, high = KINDS[column]
    if k % 7 == 3:
        return None
    if k % 53 == 5:
        return low if (k // 53) % 2 else high
    if column == "b":
        return k % 3 == 1
    if column == "f":
        return (k * 37) % 201 - 100.5
    if column == "ts":
        return (k * 7919) % 10**6 - 5 * 10**5
    if column == "u64":
        return 2**63 + (k * 37) % 500 if k % 2 else (k * 37) % 500
    if column.startswith("u"):
        return (k * 37) % 201
    return (k * 37) % 201 - 100


def routes(db, sql):
    plan = db.execute("EXPLAIN ANALYZE " + sql)["columns_dict"]["plan"][0]
    found = [l.split(":", 1)[1].split()[0] for l in plan.split("\n") if l.strip().startswith("Actual Path:")]
    return ",".join(found)


def answer(db, sql):
    try:
        return db.execute(sql)["columns_dict"]
    except Exception as e:  # noqa: BLE001 - the error text is the answer compared
        return ("error", str(e))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=6000)
    ap.add_argument("--all", action="store_true", help="list routed shapes too")
    args = ap.parse_args()
    folder = tempfile.mkdtemp()
    db = ZarnStorage(folder + "/db/x")
    schema = {c: k for c, (k, _, _) in KINDS.items()} | {"g": "int64", "s": "string"}
    db.create_table("t", schema)
    db.use_table("t")
    ids = db.store_batch([{c: value(c, k) for c in KINDS} | {"g": k, "s": f"s{k % 5}"} for k in range(args.rows)])
    db.flush()
    db.execute(f"DELETE FROM t WHERE g IN ({', '.join(str(k) for k in range(1, args.rows, 97))})")
    db.flush()
    cases = [(n, c, s.format(c=c, lo=LOW.get(c, "-5"), hi=HIGH.get(c, "100"))) for n, s in SHAPES for c in KINDS]
    cases += [(n, "b", s) for n, s in BOOL_SHAPES]
    wrong = 0
    for name, column, sql in cases:
        taken = routes(db, sql)
        db.execute("SET VARIABLE zarn_all_routes = 'off'")
        general = answer(db, sql)
        db.execute("SET VARIABLE zarn_all_routes = 'on'")
        same = answer(db, sql) == general
        wrong += not same
        fallen = any(r in FALLBACK for r in taken.split(","))
        if args.all or fallen or not same:
            mark = "WRONG " if not same else ("FALLS " if fallen else "")
            print(f"{mark}{name:22} {column:4} {taken:28} {sql}")
    db.close()
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
