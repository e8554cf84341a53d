// A CSV file as one Arrow record batch of Int64, Float64 and Utf8 columns,
// parsed in parallel in pieces of whole records (csv_records.h gives the
// line and field rules). Serves READ_CSV, files named in FROM, COPY FROM and
// temporary tables alike.
//
// Types come from a sample of the first 100 records; a later value that does
// not fit its column's type widens the column (Int64 to Float64 to Utf8) and
// the file is parsed again, so no value is ever dropped. An empty unquoted
// field is NULL in numeric columns and the empty text in Utf8 columns; the
// unquoted word null (what COPY TO writes for NULL) is NULL in every column.
#pragma once

#include <arrow/api.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "query/executor/files/file_options.h"
#include "query/executor/files/parquet/parquet_import.h"

namespace zarn::query::files {

// Names from the header (trimmed; "col_{}" for an empty one) or "f{}"
// without one; types from the sample. Empty text: no fields.
std::shared_ptr<arrow::Schema> infer_csv_schema(std::string_view text, bool header, char delimiter);

struct CsvDialect {
  bool header = true;
  char delimiter = ',';
  OnBadLines on_bad_lines = OnBadLines::Error;
  // The "filter" option: a record is kept only when its field in that
  // column reads as a number that passes filter_passes_widened (an empty,
  // null or non-numeric field never does). It is tested before the record
  // is parsed, so a dropped record neither widens a column nor fails the
  // read for its values.
  std::optional<NumericRowFilter> filter;
};

// Parses `text` (the whole file, byte-order mark allowed). `file` names the
// file in errors: invalid data "CSV row {} has {} fields; expected {} (file
// '{}', line {})" under the Error policy, "unterminated quoted field (file
// '{}', line {})", "invalid UTF-8 in column '{}' (file '{}', line {})".
// Skip drops a row whose field count is wrong; Warn drops it and prints
// "ZarnDB CSV warning: skipped row {} with {} fields; expected {}" on
// standard error. `limit` stops after that many rows. `columns` keeps only
// those columns (in that order; "_id" is passed over), with the same types,
// rows and errors as a full read; a name the file lacks reads every column.
Result<std::shared_ptr<arrow::RecordBatch>> parse_csv_text(
    std::string_view text, const CsvDialect& dialect, std::string_view file,
    std::optional<uint64_t> limit = std::nullopt,
    const std::optional<std::vector<std::string>>& columns = std::nullopt);

// Reads the file (inflated first when its name ends in .gz or .gzip) and
// resolves its dialect from the options ("header",
// "delimiter"/"delim"/"sep" with "auto", "on_bad_lines"/"ignore_errors",
// "filter"); any other key is refused (check_csv_option_keys), and a
// filter column the file lacks is invalid input "filter column '{}' not
// found".
Result<std::shared_ptr<arrow::RecordBatch>> read_csv_to_batch(
    const std::string& path, const CopyOptions& options, std::optional<uint64_t> limit = std::nullopt,
    const std::optional<std::vector<std::string>>& columns = std::nullopt);

// The dialect the options give for `text`.
Result<CsvDialect> csv_dialect(std::string_view text, const CopyOptions& options);

// One batch of the batches, in order; an empty batch without columns for
// none. Other "Concat batches error: {}".
Result<std::shared_ptr<arrow::RecordBatch>> concat_batches_or_single(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches);

}  // namespace zarn::query::files
