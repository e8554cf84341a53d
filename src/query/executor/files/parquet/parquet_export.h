// A record batch written as one Parquet file by Arrow's Parquet writer with
// its default settings; the Arrow schema is stored under "ARROW:schema" so
// that readers get back the exact Arrow types (dates, timestamps, vectors as
// fixed-size lists, binary).
#pragma once

#include <arrow/record_batch.h>

#include <memory>
#include <string>

#include "common/result.h"

namespace zarn::query::files {

// Writes `batch` to `path` (created or truncated). Other "Parquet writer
// error: {}", "Parquet write error: {}", "Parquet close error: {}".
Status write_parquet_file(const std::string& path, const std::shared_ptr<arrow::RecordBatch>& batch);

}  // namespace zarn::query::files
