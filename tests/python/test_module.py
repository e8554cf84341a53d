import pyarrow as pa
import pyarrow.ipc

import zarndb
import zarndb._core as core


def test_version():
    assert core.__version__ == "1.36.1"
    assert zarndb.__version__ == "1.36.1"
    assert core.__all__ == ["ZarnStorage", "__version__", "init_query_scheduler", "get_scheduler_status",
                            "execute_scheduled", "execute_scheduled_batch", "submit_scheduled", "ScheduledHandle",
                            "start_pg_server", "start_flight_server"]
    assert all(hasattr(core, name) for name in core.__all__)
    assert zarndb.ZarnStorage is core.ZarnStorage
    assert zarndb.start_pg_server is core.start_pg_server


def test_arrow_c_data_interface_round_trip():
    schema_ptr, array_ptr = core._selftest_arrow_ffi()
    try:
        batch = pa.RecordBatch._import_from_c(array_ptr, schema_ptr)
    finally:
        core._free_arrow_ffi(schema_ptr, array_ptr)
    assert batch.schema.names == ["_id", "name", "score"]
    assert batch.to_pydict() == {"_id": [1, 2, 3], "name": ["alpha", "beta", "gamma"], "score": [1.5, None, -2.25]}


def test_arrow_ipc_stream():
    data = core._selftest_arrow_ipc()
    table = pa.ipc.open_stream(pa.BufferReader(data)).read_all()
    assert table.column("name").to_pylist() == ["alpha", "beta", "gamma"]
    assert table.column("score").null_count == 1
