/*
 * Hands record batches to other runtimes by raw address and serializes them to IPC bytes. An
 * export allocates two structs on the heap, fills them and enters both addresses in a process-wide
 * registry. The freeing call accepts only addresses found there and takes them out under the same
 * mutex before it runs the release callbacks and deletes the structs.
 */
#include "python/bindings/base/arrow_ffi.h"

#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>

#include <mutex>
#include <unordered_set>

#include "common/arrow_support.h"

namespace zarn::python {

namespace {

struct LiveExports {
  std::mutex mutex;
  std::unordered_set<uintptr_t> schemas;
  std::unordered_set<uintptr_t> arrays;
};

// Allocated on the first call and not deleted, so the registry outlives static destructors at
// process exit.
LiveExports& live_exports() {
  static auto* live = new LiveExports();
  return *live;
}

}  // namespace

Result<std::pair<uintptr_t, uintptr_t>> export_batch_ffi(const std::shared_ptr<arrow::RecordBatch>& batch) {
  auto schema = std::make_unique<ArrowSchema>();
  auto array = std::make_unique<ArrowArray>();
  std::memset(schema.get(), 0, sizeof(ArrowSchema));
  std::memset(array.get(), 0, sizeof(ArrowArray));
  // Until this succeeds the unique_ptrs own both structs, so a failed export frees them and
  // registers nothing.
  arrow::Status st = arrow::ExportRecordBatch(*batch, array.get(), schema.get());
  if (!st.ok()) return from_arrow(st);
  auto addresses = std::make_pair(reinterpret_cast<uintptr_t>(schema.release()),
                                  reinterpret_cast<uintptr_t>(array.release()));
  LiveExports& live = live_exports();
  std::lock_guard lock(live.mutex);
  live.schemas.insert(addresses.first);
  live.arrays.insert(addresses.second);
  return addresses;
}

Status free_ffi_structs(uintptr_t schema_addr, uintptr_t array_addr) {
  {
    LiveExports& live = live_exports();
    std::lock_guard lock(live.mutex);
    // Both addresses are checked before either is erased, so a bad array address leaves the schema
    // registered as well.
    if (schema_addr && !live.schemas.count(schema_addr))
      return invalid_input("schema_ptr {} is not a live Arrow export", schema_addr);
    if (array_addr && !live.arrays.count(array_addr))
      return invalid_input("array_ptr {} is not a live Arrow export", array_addr);
    live.schemas.erase(schema_addr);
    live.arrays.erase(array_addr);
  }
  // Runs outside the lock, because the erase above already made this call the sole owner. An
  // importer that moved the data out leaves release null, and then only the struct itself is
  // deleted.
  if (auto* schema = reinterpret_cast<ArrowSchema*>(schema_addr)) {
    if (schema->release) schema->release(schema);
    delete schema;
  }
  if (auto* array = reinterpret_cast<ArrowArray*>(array_addr)) {
    if (array->release) array->release(array);
    delete array;
  }
  return ok_status();
}

Result<std::string> batch_to_ipc_stream(const std::shared_ptr<arrow::RecordBatch>& batch) {
  auto sink_r = arrow::io::BufferOutputStream::Create();
  if (!sink_r.ok()) return from_arrow(sink_r.status());
  auto sink = *sink_r;
  auto writer_r = arrow::ipc::MakeStreamWriter(sink, batch->schema());
  if (!writer_r.ok()) return from_arrow(writer_r.status());
  auto writer = *writer_r;
  arrow::Status st = writer->WriteRecordBatch(*batch);
  // Closing ends the stream, so it has to succeed before the sink's bytes are taken.
  if (st.ok()) st = writer->Close();
  if (!st.ok()) return from_arrow(st);
  auto buf_r = sink->Finish();
  if (!buf_r.ok()) return from_arrow(buf_r.status());
  return (*buf_r)->ToString();
}

}  // namespace zarn::python
