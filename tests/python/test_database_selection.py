"""Selecting a database directory: the name stays one directory below the
data directory, links resolved, or it is refused by name and nothing is
created anywhere."""

import re

import pytest

from zarndb._core import ZarnStorage


@pytest.fixture
def dirs(tmp_path):
    data, outside = tmp_path / "db", tmp_path / "outside"
    outside.mkdir()
    data.mkdir()
    s = ZarnStorage(str(data / "main"))  # the data directory is the path's parent
    (data / "lnk_out").symlink_to(outside, target_is_directory=True)
    (data / "real").mkdir()
    (data / "lnk_in").symlink_to(data / "real", target_is_directory=True)
    (data / "lnk_dangling").symlink_to(outside / "later", target_is_directory=True)
    (data / "lnk_up").symlink_to("..", target_is_directory=True)
    yield s, data, outside
    s.close()


@pytest.mark.parametrize("name, message", [
    ("lnk_out", "Invalid database name 'lnk_out': its directory lies outside the data directory"),
    ("lnk_dangling", "Invalid database name 'lnk_dangling': its directory lies outside the data directory"),
    ("lnk_up", "Invalid database name 'lnk_up': its directory lies outside the data directory"),
    ("..", "Invalid database name '..': the name must not be '.' or '..'"),
    ("../x", "Invalid database name '../x': the name must not contain '/'"),
])
def test_a_database_outside_the_data_directory_is_refused(dirs, name, message):
    s, data, outside = dirs
    with pytest.raises(ValueError, match=re.escape(message)):
        s.use_database_(name)
    assert list(outside.iterdir()) == []
    assert not (data.parent / "x").exists()
    # The selection is unchanged: tables still go to the data directory.
    s.create_table("t")
    s.store({"a": 1})
    assert (data / "t.zarn").exists()


def test_a_link_that_stays_inside_the_data_directory_is_a_database(dirs):
    s, data, _ = dirs
    s.use_database_("lnk_in")
    s.create_table("t")
    s.store({"a": 1})
    assert (data / "real" / "t.zarn").exists()
    s.use_database_("fresh")
    assert (data / "fresh").is_dir()
