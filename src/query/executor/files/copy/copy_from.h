// COPY table FROM 'file' [WITH (...)] and the import behind temporary
// tables: the whole file is read first (CSV, JSON or Parquet), its rows are
// converted to the table's columns and stored by the INSERT road (types,
// NOT NULL, UNIQUE, PRIMARY KEY, defaults, one write), so a failed import
// stores nothing. A missing table is created from the file's columns; a
// file column named `_id` is never imported.
#pragma once

#include <filesystem>
#include <string>

#include <arrow/record_batch.h>

#include "common/result.h"
#include "query/executor/execution_result.h"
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

// Appends the batch's rows (columns matched by name) by the INSERT road,
// creating the table first when it does not exist.
Result<int64_t> append_batch_to_table(const std::filesystem::path& table_path, const std::string& table_name,
                                      const arrow::RecordBatch& batch);

}  // namespace zarn::query::files
