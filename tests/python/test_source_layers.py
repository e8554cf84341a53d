"""The engine's folders form layers: no source file includes a header of a
folder above its own (docs/architecture.md, "Floors"; docs/inventory.md, "Layers")."""

import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"

# Low to high; folders in one row may include each other.
LAYERS = [
    ["common"],
    ["data"],
    ["compute"],
    ["storage/file/format", "storage/file/io"],
    ["storage/cell_updates", "storage/durability"],
    ["storage/file", "storage/file/log", "storage/file/read", "storage/file/write",
     "storage/file/delete", "storage/file/blob", "storage/file/mmap_scan", "storage/file/mmap_scan/text_filters"],
    ["storage/table"],
    ["storage/reads", "storage/chunks", "storage/index"],
    ["storage/catalog"],
    ["storage/engine"],
    ["storage/api"],
    ["fts", "kernels"],
    ["txn"],
    ["query/sql_parser", "query/sql_json"],
    # The executor's ranks: what every rank uses, expressions, the operations
    # of a query, the statements that change tables, and the roads in.
    ["query/executor/core"],
    ["query/executor/expressions"],
    ["query/executor/select", "query/executor/aggregation", "query/executor/window", "query/executor/set_operations",
     "query/executor/joins", "query/executor/routes", "query/executor/planner", "query/executor/binder",
     "query/executor/cte", "query/executor/lateral", "query/executor/files", "query/executor/fulltext",
     "query/executor/views", "query/executor/preparse"],
    ["query/executor/dml", "query/executor/ddl", "query/executor/files/copy", "query/executor/txn",
     "query/executor/statistics"],
    ["query/executor/dispatch"],
    ["query/session"],
    ["server"],
    ["python"],
    ["lib"],
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def layer_of(folder: str) -> int | None:
    best = None
    for rank, row in enumerate(LAYERS):
        for prefix in row:
            if folder == prefix or folder.startswith(prefix + "/"):
                if best is None or len(prefix) > best[1]:
                    best = (rank, len(prefix))
    return None if best is None else best[0]


def test_every_source_folder_has_a_layer():
    folders = {str(p.parent.relative_to(SRC)) for p in SRC.rglob("*") if p.suffix in (".h", ".cc")}
    assert sorted(f for f in folders if layer_of(f) is None) == []


def test_no_file_includes_a_higher_layer():
    upward = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".h", ".cc"):
            continue
        own = layer_of(str(path.parent.relative_to(SRC)))
        for header in INCLUDE.findall(path.read_text(errors="replace")):
            if not (SRC / header).exists():
                continue
            theirs = layer_of(str(pathlib.PurePosixPath(header).parent))
            if theirs is not None and own is not None and theirs > own:
                upward.append(f"{path.relative_to(SRC)} -> {header}")
    assert upward == []


# The Python bindings, the servers and the finished folders of the query
# layer reach storage through its front door only: the headers of
# storage/api and the column-type codes.
FRONT_DOOR = re.compile(r"storage/(api/[^/]+|file/format/column_types)\.h")

FRONT_DOOR_FOLDERS = [
    "server",
    "query/sql_parser",
    "query/sql_json",
    "query/executor/aggregation",
    "query/executor/binder",
    "query/executor/core",
    "query/executor/cte",
    "query/executor/ddl",
    "query/executor/dispatch",
    "query/executor/dml",
    "query/executor/expressions",
    "query/executor/files",
    "query/executor/fulltext",
    "query/executor/joins",
    "query/executor/lateral",
    "query/executor/planner",
    "query/executor/preparse",
    "query/executor/routes",
    "query/executor/select",
    "query/executor/set_operations",
    "query/executor/statistics",
    "query/executor/txn",
    "query/executor/views",
    "query/executor/window",
    "query/session",
]

# Folders whose own files (not their subfolders') are held to the door.
FRONT_DOOR_FILES_OF = ["query/executor"]


def includes_beyond_front_door(folder: pathlib.Path, recursive: bool = True) -> list[str]:
    beyond = []
    for path in sorted(folder.rglob("*") if recursive else folder.glob("*")):
        if path.suffix not in (".h", ".cc"):
            continue
        for header in INCLUDE.findall(path.read_text(errors="replace")):
            if header.startswith("storage/") and not FRONT_DOOR.fullmatch(header):
                beyond.append(f"{path.relative_to(folder)} -> {header}")
    return beyond


def test_python_reaches_storage_through_its_front_door():
    assert includes_beyond_front_door(SRC / "python") == []


@pytest.mark.parametrize("folder", FRONT_DOOR_FOLDERS)
def test_reaches_storage_through_its_front_door(folder):
    assert (SRC / folder).is_dir()
    assert includes_beyond_front_door(SRC / folder) == []


@pytest.mark.parametrize("folder", FRONT_DOOR_FILES_OF)
def test_own_files_reach_storage_through_its_front_door(folder):
    assert (SRC / folder).is_dir()
    assert includes_beyond_front_door(SRC / folder, recursive=False) == []


# The execution kernels read table files through the chunk source that
# storage offers, and the rest of storage through its front door; storage
# knows nothing of them.
KERNEL_DOOR = re.compile(r"storage/(chunks/chunk_source|api/[^/]+)\.h")


def includes_beyond(folder: pathlib.Path, allowed: re.Pattern, forbidden_prefix: str = "storage/") -> list[str]:
    beyond = []
    for path in sorted(folder.rglob("*")):
        if path.suffix not in (".h", ".cc"):
            continue
        for header in INCLUDE.findall(path.read_text(errors="replace")):
            if header.startswith(forbidden_prefix) and not allowed.fullmatch(header):
                beyond.append(f"{path.relative_to(folder)} -> {header}")
    return beyond


def test_kernels_read_storage_through_the_chunk_source():
    for room in ["topk", "aggregates", "fused", "groups"]:
        assert (SRC / "kernels" / room).is_dir()
    assert includes_beyond(SRC / "kernels", KERNEL_DOOR) == []


def test_storage_never_includes_kernels():
    assert includes_beyond(SRC / "storage", re.compile(r"(?!)"), "kernels/") == []


def test_kernel_checks_see_forbidden_includes(tmp_path):
    (tmp_path / "k").mkdir()
    (tmp_path / "k" / "a.cc").write_text(
        '#include "storage/chunks/chunk_source.h"\n#include "storage/file/mmap_scan/column_walk.h"\n'
        '#include "storage/api/sub/nested.h"\n#include "kernels/topk/topk_order.h"\n'
    )
    found = sorted(line.split(" -> ")[1] for line in includes_beyond(tmp_path, KERNEL_DOOR))
    assert found == ["storage/api/sub/nested.h", "storage/file/mmap_scan/column_walk.h"]
    kernels = [line.split(" -> ")[1] for line in includes_beyond(tmp_path, re.compile(r"(?!)"), "kernels/")]
    assert kernels == ["kernels/topk/topk_order.h"]


def test_front_door_check_sees_a_forbidden_include(tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "a.cc").write_text(
        '#include "storage/api/table.h"\n#include "storage/file/format/column_types.h"\n'
        '#include "storage/table/table_storage.h"\n'
    )
    (tmp_path / "b.h").write_text('#include "storage/api/sub/nested.h"\n#include "common/result.h"\n')
    found = sorted(line.split(" -> ")[1] for line in includes_beyond_front_door(tmp_path))
    assert found == ["storage/api/sub/nested.h", "storage/table/table_storage.h"]
    own = [line.split(" -> ")[1] for line in includes_beyond_front_door(tmp_path, recursive=False)]
    assert own == ["storage/api/sub/nested.h"]



# The Python bindings convert values and call the engine's session: the row
# methods over a table are the session's (query/session/row_methods.h), never
# the storage door's table handles or the door itself.
DOOR_INTERNALS = re.compile(
    r'#\s*include\s+"storage/api/(?:table|database)\.h"|\bstorage::(?:Table|Database)\b|\bstorage_door\b'
)
LINE_COMMENT = re.compile(r"//[^\n]*")


def door_internals_named(folder: pathlib.Path) -> list[str]:
    named = []
    for path in sorted(folder.rglob("*")):
        if path.suffix not in (".h", ".cc"):
            continue
        code = LINE_COMMENT.sub("", path.read_text(errors="replace"))
        named += [f"{path.relative_to(folder)}: {m.group(0)}" for m in DOOR_INTERNALS.finditer(code)]
    return named


def test_python_reaches_tables_through_the_session():
    assert door_internals_named(SRC / "python") == []


def test_session_check_sees_the_door_named(tmp_path):
    (tmp_path / "a.cc").write_text(
        '#include "storage/api/table.h"\n#include "storage/api/rows.h"\n'
        "storage::Table t = db.table(p, n);  // storage::Database in a comment is no use\n"
        "auto& d = session.storage_door();\nstorage::TableStorage* s = nullptr;\nquery::TableRows r;\n"
    )
    (tmp_path / "b.h").write_text('#include "storage/api/database.h"\nstorage::Database::table_at(p);\n')
    found = sorted(line.split(": ", 1)[1] for line in door_internals_named(tmp_path))
    assert found == [
        '#include "storage/api/database.h"',
        '#include "storage/api/table.h"',
        "storage::Database",
        "storage::Table",
        "storage_door",
    ]
