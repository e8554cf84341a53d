"""Blob values of the three stored sizes, read whole, by range and as descriptors."""

import pytest

from zarndb._core import ZarnStorage

SIZES = {"inline": 1000, "packed": 200_000, "dedicated": 5_000_000}


def payload(n, seed):
    return bytes((i * 31 + seed) % 251 for i in range(n))


@pytest.fixture
def blobs(tmp_path):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t", {"name": "string", "data": "blob"})
    values = {mode: payload(n, i) for i, (mode, n) in enumerate(SIZES.items())}
    stored = s.store_columnar({"name": list(values), "data": list(values.values())})
    ids = dict(zip(values, stored))
    empty = s.store({"name": "none", "data": None})
    s.flush()
    return s, values, ids, empty


def test_whole_values_and_ranges(blobs):
    s, values, ids, empty = blobs
    for mode, v in values.items():
        assert s.read_blob("data", ids[mode]) == v
        assert s.read_blob_range("data", ids[mode], 10, 5) == v[10:15]
        assert s.read_blob_range("data", ids[mode], len(v) - 3) == v[-3:]
        assert s.read_blob_range("data", ids[mode], len(v) + 10) == b""
        assert s.read_blob_range("data", ids[mode], 4, 2**64 - 1) == v[4:]
        info = s.read_blob_info("data", ids[mode])
        assert info is not None and info["mode"] == mode and info["length"] == len(v)
        assert list(info) == ["mode", "length", "checksum", "locator_length"]
    order = [ids["packed"], -1, ids["dedicated"], empty, 999]
    assert s.read_blobs("data", order) == [values["packed"], None, values["dedicated"], None, None]
    assert s.read_blob_ranges("data", [ids["inline"], ids["packed"]], [1, 2], 3) == [
        values["inline"][1:4], values["packed"][2:5]]
    infos = s.read_blob_infos("data", [ids["inline"], -1])
    assert infos[0]["mode"] == "inline" and infos[1] is None


def test_blob_stored_from_a_row_dict(blobs):
    s, values, ids, empty = blobs
    i = s.store({"name": "row", "data": values["packed"]})
    assert s.read_blob("data", i) == values["packed"]
    assert s.read_blob_range("data", i, 7, 3) == values["packed"][7:10]


def test_absent_cells_and_bad_arguments(blobs):
    s, values, ids, empty = blobs
    assert s.read_blob("data", empty) is None
    assert s.read_blob("nope", ids["inline"]) is None
    assert s.read_blob("name", ids["inline"]) is None
    assert s.read_blob("data", -1) is None
    assert s.read_blobs("", [1, 2]) == []
    assert s.read_blobs("data", []) == []
    assert s.read_blobs("data", [-1, -5]) == [None, None]
    assert s.read_blob_descriptor("data", ids["inline"]) is not None
    with pytest.raises(ValueError, match="ids and offsets must have the same length"):
        s.read_blob_ranges("data", [1, 2], [0])
    with pytest.raises(OverflowError):
        s.read_blob_range("data", 1, -1)
    s.delete(ids["packed"])
    assert s.read_blob("data", ids["packed"]) is None


def test_blob_read_without_table_needs_none_for_negative_id(tmp_path):
    s = ZarnStorage(str(tmp_path / "db"))
    assert s.read_blob("data", -1) is None
    assert s.read_blobs("data", [-1]) == [None]
