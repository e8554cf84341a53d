"""One-row stores convert against the shape this process's last store left,
carried from store to store while only this process writes. A column added,
or the table dropped and made anew with other column types, by another
process or by a second storage object on the same directory between two
stores must reach the second store's conversion: it stores or refuses as a
storage object that never wrote the table does."""

import subprocess
import sys

import pytest

from zarndb._core import ZarnStorage

CHANGE = """
import sys
from zarndb._core import ZarnStorage
s = ZarnStorage(sys.argv[1])
exec(sys.argv[2])
s.close()
"""

RECREATE = 's.drop_table("t"); s.create_table("t", {{"w": "{kind}", "k": "int64"}}); s.store({{"w": {first}, "k": 0}})'

# (change, the row stored after it, what comes of it: the row read back, or
# a refusal's words). Each answer differs from what the table's first
# columns (w and k int64, no z) would give.
CASES = {
    "add text column": ('s.use_table("t"); s.add_column("z", "string")', {"w": 1, "k": 2, "z": 7},
                        "column 'z' (str)"),
    "made anew, w text": (RECREATE.format(kind="string", first='"a"'), {"w": "x", "k": 2}, {"w": "x", "k": 2}),
    "made anew, w float": (RECREATE.format(kind="float64", first=0.5), {"w": 1, "k": 2}, {"w": 1.0, "k": 2}),
    "made anew, w uint64": (RECREATE.format(kind="uint64", first=1), {"w": 2**64 - 1, "k": 2},
                            {"w": 2**64 - 1, "k": 2}),
    "made anew, w int8": (RECREATE.format(kind="int8", first=1), {"w": 300, "k": 2}, "out of the column's range"),
}


def in_another_process(path, change):
    subprocess.run([sys.executable, "-c", CHANGE, path, change], check=True)


def through_a_second_storage(path, change):
    exec(change, {"s": ZarnStorage(path)})


def outcome(db, row):
    try:
        stored = db.store(row)
    except ValueError as e:
        return str(e)
    got = db.retrieve(stored)
    got.pop("_id")
    return got


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("changer", [in_another_process, through_a_second_storage])
@pytest.mark.parametrize("durability", ["fast", "safe"])
def test_a_change_between_two_stores_reaches_the_second(tmp_path, case, changer, durability):
    change, row, expected = CASES[case]
    path = str(tmp_path / "db")
    db = ZarnStorage(path, durability=durability)
    db.create_table("t", {"w": "int64", "k": "int64"})
    db.store_batch([{"w": 0, "k": k} for k in range(5)])
    db.flush()
    # One-row stores into the flushed table: each hands its shape on to the
    # next.
    kept = [db.store({"w": 1, "k": k}) for k in range(3)]
    assert [db.retrieve(i)["k"] for i in kept] == [0, 1, 2]

    changer(path, change)
    got = outcome(db, row)
    if isinstance(expected, str):
        assert expected in got
    else:
        assert got == expected
        assert [type(v) for v in got.values()] == [type(v) for v in expected.values()]
    # A storage object that never wrote the table answers alike.
    fresh = ZarnStorage(path, durability=durability)
    fresh.use_table("t")
    assert outcome(fresh, row) == got
