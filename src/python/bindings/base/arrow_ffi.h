// Hands Arrow data to Python through the Arrow C data interface and as IPC
// stream bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/result.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::python {

// Exports a batch into freshly allocated ArrowSchema and ArrowArray structs
// and answers their addresses (schema, array). The importer moves the data
// out; free_ffi_structs releases what is left and the structs themselves.
// Live exports are registered: only an address handed out and not yet freed
// is ever freed, so a stray or repeated address cannot free arbitrary memory.
Result<std::pair<uintptr_t, uintptr_t>> export_batch_ffi(const std::shared_ptr<arrow::RecordBatch>& batch);
// 0 skips an address. Invalid input, freeing nothing, when a non-zero
// address is not a live export of its kind.
Status free_ffi_structs(uintptr_t schema_addr, uintptr_t array_addr);

// Serializes a batch as an Arrow IPC stream.
Result<std::string> batch_to_ipc_stream(const std::shared_ptr<arrow::RecordBatch>& batch);

}  // namespace zarn::python
