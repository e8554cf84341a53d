"""Tables and named databases of the storage class."""

import pytest

from zarndb._core import ZarnStorage

NO_TABLE = "No table selected. Call create_table() or use_table() first."


@pytest.fixture
def db(storage):
    return storage
    # An in-memory database never writes a file, also not relative to the
    # working directory.
    assert not any(p.name.startswith("zarndb_memory") for p in tmp_path.iterdir())


def test_create_use_drop_and_list(db):
    assert db.current_table() == ""
    assert db.list_tables() == []
    db.create_table("b")
    db.create_table("a", {"n": "INTEGER", "s": "Text", "v": "float32_vector"})
    assert db.current_table() == "a"
    assert db.list_tables() == ["a", "b"]
    db.use_table("b")
    assert db.current_table() == "b"
    db.drop_table("b")
    assert db.current_table() == ""
    assert db.list_tables() == ["a"]
    with pytest.raises(ValueError, match="^Table not found: b$"):
        db.use_table("b")


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda s: s.create_table("t", {"a": "float16"}), ValueError, "Unknown column type 'float16' for column 'a'"),
        (lambda s: s.create_table("t", {"a": 1}), TypeError, "'int' object cannot be converted to 'PyString'"),
        (lambda s: s.create_table("t", [1]), TypeError, "argument 'schema': 'list' object cannot be converted to 'PyDict'"),
        (lambda s: s.create_table("../escape"), ValueError, ""),
        (lambda s: s.use_table("nope"), ValueError, "Table not found: nope"),
        (lambda s: s.drop_table("nope"), ValueError, "Table not found: nope"),
        (lambda s: s.row_count(), ValueError, NO_TABLE),
        (lambda s: s.store({"a": 1}), ValueError, NO_TABLE),
        (lambda s: s.flush(), ValueError, NO_TABLE),
        (lambda s: s.use_table(), TypeError, "ZarnStorage.use_table() missing 1 required positional argument: 'name'"),
        (lambda s: s.use_table("a", "b"), TypeError, "ZarnStorage.use_table() takes 1 positional arguments but 2 were given"),
        (lambda s: s.read_blob_range(column="c"), TypeError,
         "ZarnStorage.read_blob_range() missing 2 required positional arguments: 'id' and 'offset'"),
        (lambda s: s.read_blob_range(), TypeError,
         "ZarnStorage.read_blob_range() missing 3 required positional arguments: 'column', 'id', and 'offset'"),
        (lambda s: s.create_table("a", None, 3), TypeError,
         "ZarnStorage.create_table() takes from 1 to 2 positional arguments but 3 were given"),
    ],
)
def test_bad_input_changes_nothing(db, call, exc, text):
    with pytest.raises(exc) as err:
        call(db)
    assert str(err.value).startswith(text)
    assert db.list_tables() == []
    assert db.current_table() == ""


def test_existing_name_keeps_selection(db):
    db.create_table("a")
    db.create_table("b")
    with pytest.raises(ValueError, match="^Table already exists: a$"):
        db.create_table("a")
    assert db.current_table() == "b"


def test_named_databases(tmp_path):
    s = ZarnStorage(str(tmp_path / "db"))
    (tmp_path / ".hidden").mkdir()
    (tmp_path / "fts_indexes").mkdir()
    (tmp_path / "default").mkdir()
    s.create_table("t")
    s.use_database_("sales")
    assert s.current_database_() == "sales" and s.current_table() == ""
    assert s.list_tables() == []
    s.create_table("orders")
    assert (tmp_path / "sales").is_dir()
    assert s.list_databases_() == ["default", "sales"]
    s.use_database_("DEFAULT")
    assert s.current_database_() == "DEFAULT"
    assert s.list_tables() == ["t"]


def test_tables_seen_by_a_second_instance(tmp_path):
    a = ZarnStorage(str(tmp_path / "db"))
    b = ZarnStorage(str(tmp_path / "db"))
    a.create_table("shared", {"x": "int64"})
    b.use_table("shared")
    b.store({"x": 1})
    a.use_table("shared")
    assert a.retrieve(1)["x"] == 1


def test_drop_temp_table_never_deletes_ordinary_tables(tmp_path):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t", {"x": "int64"})
    s.store({"x": 1})
    s.flush()
    files = sorted(p.name for p in tmp_path.iterdir())
    s.drop_temp_table("t")
    s.drop_temp_table("never_registered")
    assert sorted(p.name for p in tmp_path.iterdir()) == files
    s.use_table("t")
    assert s.row_count() == 1


def test_drop_then_recreate_starts_empty(tmp_path):
    s = ZarnStorage(str(tmp_path / "db"))
    s.create_table("t", {"x": "int64"})
    s.store_batch([{"x": 1}, {"x": 2}])
    s.drop_table("t")
    s.create_table("t", {"x": "int64"})
    assert s.row_count() == 0
    assert s.retrieve(1) is None


def test_single_name_memory_database_writes_no_files(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    s = ZarnStorage("zarndb_memory:solo", drop_if_exists=True)
    s.create_table("t")
    s.store({"x": 1})
    assert s.list_tables() == ["t"]
    assert s.retrieve(1)["x"] == 1
    assert list(tmp_path.iterdir()) == []


def test_table_path_index_presence_and_memory_estimate(tmp_path):
    root = tmp_path / "db"
    db = ZarnStorage(str(root / "main"))
    db.create_table("t", {"k": "int64", "s": "string"})
    db.store_batch([{"k": i, "s": f"v{i}"} for i in range(500)])
    db.flush()
    table_file = next(root.rglob("t.zarn"))
    # The count road's path: quotes and backquotes stripped, unknown names refused.
    for name in ("t", '"t"', "`t`", '"`t`"'):
        assert db.resolve_table_path_for_count(name) == str(table_file)
    with pytest.raises(ValueError, match="Table not found: nope"):
        db.resolve_table_path_for_count('"nope"')

    assert db.has_secondary_indexes() is False
    db.execute("CREATE INDEX ik ON t (k)")
    assert db.has_secondary_indexes() is True
    db.execute("DROP INDEX ik ON t")
    assert db.has_secondary_indexes() is False
    db.execute("CREATE INDEX ik ON t (k)")
    # An index catalog that does not read still counts as indexes present,
    # so the writes that skip index upkeep stay off.
    catalog = next(root.rglob("t.idxcat"))
    catalog.write_bytes(b"not a catalog")
    assert db.has_secondary_indexes() is True
    db.close()

    # A table this instance holds no handle of is estimated by its file size.
    fresh = ZarnStorage(str(root / "main"))
    fresh.use_table("t")
    assert fresh.estimate_memory_bytes() == table_file.stat().st_size
    fresh.close()
