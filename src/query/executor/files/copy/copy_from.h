// COPY table FROM 'file' [WITH (...)] and the import behind temporary
// tables: the whole file is read first (CSV, JSON or Parquet; Parquet
// left in the reader's batches), its rows are converted to the table's
// columns and stored by the INSERT road (types,
// NOT NULL, UNIQUE, PRIMARY KEY, defaults, one write), so a failed import
// stores nothing. A missing table is created from the file's columns; a
// file column named `_id` is never imported.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/files/file_options.h"

namespace zarn::query::files {

// The file as one batch, by format: "CSV" and "TSV" (tab by default) through
// the CSV reader with the options, "JSON", "JSONL" and "NDJSON" through the
// JSON reader, anything else as Parquet.
Result<std::shared_ptr<arrow::RecordBatch>> read_import_file(const std::string& file_path, const std::string& format,
                                                             const CopyOptions& options);

// RowsAffected(rows stored). Errors of the reader, and of the INSERT road
// prefixed with "COPY FROM '{}': " (the file).
Result<ExecutionResult> import_file_into_table(const std::filesystem::path& table_path, const std::string& table_name,
                                               const std::string& file_path, const std::string& format,
                                               const CopyOptions& options);

// Appends the rows of the batches (one schema; columns matched by name) that
// `passing` marks (one mask per batch, or empty: every row) and answers
// their count: copied once into stored columns where the table
// needs nothing else and its columns hold the values as they are, else by
// the INSERT road. A missing table is created first (and dropped again when
// the rows fail).
Result<int64_t> append_batches_to_table(const std::filesystem::path& table_path, const std::string& table_name,
                                        const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                                        const std::vector<std::shared_ptr<arrow::BooleanArray>>& passing = {});

}  // namespace zarn::query::files
