import pytest

from zarndb._core import ZarnStorage


@pytest.fixture(params=["file", "memory"])
def storage(request, tmp_path, monkeypatch):
    """A storage object over a file database, and over an in-memory one."""
    monkeypatch.chdir(tmp_path)
    if request.param == "file":
        s = ZarnStorage(str(tmp_path / "db"))
    else:
        s = ZarnStorage(f"zarndb_memory:{tmp_path.name}/db", drop_if_exists=True)
    yield s
    s.close()
