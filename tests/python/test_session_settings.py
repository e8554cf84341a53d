"""The engine's own session settings (SET VARIABLE zarn_...): names and
values it cannot take are refused by name, the user's own variables take
anything, and the statement memory budget can be set per session."""

import re

import pytest

from zarndb._core import ZarnStorage


@pytest.fixture
def db(tmp_path):
    db = ZarnStorage(str(tmp_path / "db"))
    db.create_table("big", {"a": "int64"})
    db.use_table("big")
    db.store_columnar({"a": list(range(20_000))})
    yield db
    db.close()


@pytest.mark.parametrize("name", ["zarn_all_rotes", "zarn_", "ZARN_FILE_ROUTE", "zarn_nothing_routes",
                                  "zarn_memory_budget"])
def test_an_unknown_setting_is_refused_naming_the_accepted_ones(db, name):
    with pytest.raises(RuntimeError, match=f"Unknown setting '{name.lower()}'; accepted: ") as e:
        db.execute(f"SET VARIABLE {name} = 'off'")
    for accepted in ("zarn_all_routes", "zarn_file_routes", "zarn_group_routes", "zarn_join_fast_paths",
                     "zarn_memory_budget_mib", "zarn_python_routes", "zarn_set_operation_fast_paths"):
        assert accepted in str(e.value)


@pytest.mark.parametrize("name, value, message", [
    ("zarn_all_routes", "'maybe'", "takes 'on' or 'off' (or true, false, 1, 0), not 'maybe'"),
    ("zarn_file_routes", "2", "takes 'on' or 'off' (or true, false, 1, 0), not 2"),
    ("zarn_join_fast_paths", "NULL", "not NULL"),
    ("zarn_memory_budget_mib", "'-1'", "takes a whole number of MiB (0: no budget), not '-1'"),
    ("zarn_memory_budget_mib", "-1", "not -1"),
    ("zarn_memory_budget_mib", "1.5", "takes a whole number of MiB"),
    ("zarn_memory_budget_mib", "'lots'", "not 'lots'"),
])
def test_a_value_a_setting_cannot_take_is_refused(db, name, value, message):
    with pytest.raises(RuntimeError, match=re.escape(message)):
        db.execute(f"SET VARIABLE {name} = {value}")


@pytest.mark.parametrize("statement", [
    "SET VARIABLE zarn_all_routes = 'OFF'", "SET VARIABLE ZARN_File_Routes = false", "SET VARIABLE zarn_scan_routes = 1",
    "SET VARIABLE zarn_set_operation_fast_paths = 'true'", "SET VARIABLE zarn_memory_budget_mib = 0",
    "SET VARIABLE zarn_memory_budget_mib = ' 64 '", "SET VARIABLE lim = -1", "SET VARIABLE my_setting = 'anything'",
    "SET VARIABLE zarnish = 3",
])
def test_accepted_settings_and_the_users_own_variables_are_taken(db, statement):
    assert db.execute(statement)["rows"] == [[0]]


def test_the_memory_budget_can_be_set_per_session(tmp_path, db):
    sql = "SELECT a FROM big INTERSECT SELECT a FROM big"
    db.execute("SET VARIABLE zarn_memory_budget_mib = 1")
    with pytest.raises(MemoryError, match="query memory budget exceeded"):
        db.execute(sql)
    # Another session on the same directory keeps the default budget.
    other = ZarnStorage(str(tmp_path / "db"))
    assert len(other.execute(sql)["columns_dict"]["a"]) == 20_000
    other.close()
    db.execute("SET VARIABLE zarn_memory_budget_mib = '0'")
    assert len(db.execute(sql)["columns_dict"]["a"]) == 20_000
    db.execute("SET VARIABLE zarn_memory_budget_mib = 1")
    db.execute("RESET VARIABLE zarn_memory_budget_mib")
    assert len(db.execute(sql)["columns_dict"]["a"]) == 20_000
