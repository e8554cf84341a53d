"""A first look at ZarnDB: the module loads and hands Arrow data to Python."""

import pyarrow as pa

import zarndb._core as core

print(f"ZarnDB {core.__version__}")
schema_ptr, array_ptr = core._selftest_arrow_ffi()
try:
    batch = pa.RecordBatch._import_from_c(array_ptr, schema_ptr)
finally:
    core._free_arrow_ffi(schema_ptr, array_ptr)
print(batch.to_pydict())
