/*
 * Writes one record batch in a single pass: opens the output stream, builds a Parquet writer on
 * it, writes the batch, then closes the writer before the stream. Each step that fails ends the
 * call with an error status.
 */
#include "query/executor/files/parquet/parquet_export.h"

#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>
#include <parquet/exception.h>

#include "common/memory.h"

namespace zarn::query::files {

Status write_parquet_file(const std::string& path, const std::shared_ptr<arrow::RecordBatch>& batch) {
  auto out = arrow::io::FileOutputStream::Open(path);
  if (!out.ok()) return other_error("Cannot create parquet file '{}': {}", path, out.status().message());
  try {
    auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
    auto writer = parquet::arrow::FileWriter::Open(*batch->schema(), memory::arrow_pool(), *out,
                                                   parquet::default_writer_properties(), arrow_props);
    if (!writer.ok()) return other_error("Parquet writer error: {}", writer.status().message());
    if (auto st = (*writer)->WriteRecordBatch(*batch); !st.ok())
      return other_error("Parquet write error: {}", st.message());
    // Closing the writer writes the footer, without which no reader can open the file, so it has
    // to happen while the stream is still open.
    if (auto st = (*writer)->Close(); !st.ok()) return other_error("Parquet close error: {}", st.message());
  } catch (const std::exception& e) {
    return other_error("Parquet write error: {}", e.what());
  }
  if (auto st = (*out)->Close(); !st.ok()) return other_error("Parquet close error: {}", st.message());
  return ok_status();
}

}  // namespace zarn::query::files
