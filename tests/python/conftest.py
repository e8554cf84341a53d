import signal

import pytest

from zarndb._core import ZarnStorage


def pytest_configure(config):
    # Started in the background by a shell without job control, the run
    # inherits SIGINT ignored, and so would every server child the tests stop
    # with Ctrl-C (they then never stop). Python's own handler again here
    # lets children start with the default action and install theirs.
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    config.addinivalue_line(
        "markers",
        "quiet: kills processes or races them on a timed window; the README's test "
        "command runs these after the rest, with fewer at a time, so that a "
        "loaded machine does not stretch their windows")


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


@pytest.fixture(params=[(kind, road) for kind in ("file", "memory") for road in ("execute", "arrow")],
                ids=lambda p: f"{p[0]}-{p[1]}")
def storage_road(request, tmp_path):
    """A storage object of either kind and the road its statements take:
    `execute` or the Arrow road, each answering column lists."""
    from sql_rows import ROADS, storage_of_kind

    kind, road = request.param
    db = storage_of_kind(kind, tmp_path)
    yield db, ROADS[road]
    db.close()
