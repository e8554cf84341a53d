// Files in FROM: a quoted path ('sales.csv', 'events.ndjson', 'x.parquet')
// read by its ending, and the table functions READ_CSV, READ_JSON and
// READ_PARQUET. Each gives one record batch that the SELECT finishes like a
// table's rows.
#pragma once

#include <arrow/record_batch.h>

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "query/executor/files/file_options.h"
#include "query/executor/files/parquet/parquet_import.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::files {

// What the SELECT lets a file read skip: the columns it needs (absent: all),
// a row count after which it may stop, and one numeric comparison rows must
// pass (the WHERE still checks every row).
struct SourceRead {
  std::optional<std::vector<std::string>> columns;
  std::optional<uint64_t> limit;
  std::optional<NumericRowFilter> filter;
};

// By the lower-cased ending: .csv, .csv.gz, .csv.gzip (CSV), .tsv (tab),
// .txt (detected delimiter), .json, .jsonl, .ndjson, .parquet. Unsupported
// "Unsupported file format for '{}'. Supported: .csv, .tsv, .txt, .json,
// .jsonl, .ndjson, .parquet, .csv.gz".
Result<std::shared_ptr<arrow::RecordBatch>> read_file_source(const std::string& path, const SourceRead& read = {});

// READ_CSV(path, options...), READ_JSON(path), READ_PARQUET(path) in any
// letter case; unsupported "Unknown table function: {}" otherwise.
Result<std::shared_ptr<arrow::RecordBatch>> execute_table_function(const std::string& name, const std::string& path,
                                                                   const CopyOptions& options,
                                                                   const SourceRead& read = {});

// The FROM item's rows when it is a file or a table function; none for
// other items.
std::optional<Result<std::shared_ptr<arrow::RecordBatch>>> read_from_item(const sql::FromItem& from,
                                                                          const SourceRead& read);

}  // namespace zarn::query::files
