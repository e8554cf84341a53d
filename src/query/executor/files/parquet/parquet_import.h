// A Parquet file as one Arrow record batch, through Arrow's Parquet reader
// (row groups and columns decoded in parallel). A read may name the columns
// it needs, stop after a number of rows, and drop rows early by one numeric
// comparison.
#pragma once

#include <arrow/api.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "query/executor/files/file_bytes.h"

namespace parquet::arrow {
class FileReader;
}

namespace zarn::query::files {

// column op literal. Integer columns compare exactly with an integer literal
// (no rounding through doubles); float columns compare as doubles (NaN
// passes only '!='); a null never passes. An integer column under a
// fractional literal keeps every row, the statement's WHERE judging them
// (and every kept row) again, unless `widen_integers`: then its values are
// compared as doubles by filter_passes_widened. Columns of other kinds keep
// every row.
struct NumericRowFilter {
  std::string column;
  enum class Op : uint8_t { Eq, Ne, Lt, Le, Gt, Ge } op;
  double literal;
  // The literal as written, when it is an integer: compared exactly with
  // integer columns.
  std::optional<int64_t> int_literal;
  // Set for the readers' "filter" option, which nothing judges again.
  bool widen_integers = false;
};

// Whether one value passes the filter, by the rules above.
bool filter_passes_int(const NumericRowFilter& filter, int64_t value);
bool filter_passes_double(const NumericRowFilter& filter, double value);
// A value widened to a double: '=' within 1e-12 of the literal, '!=' not
// within it, the others as written; NaN passes none.
bool filter_passes_widened(const NumericRowFilter& filter, double value);

// The "filter" option's text: "column op number" (op =, ==, !=, <, <=, >,
// >=), the column not yet looked up; invalid input "filter must be a
// column, a comparison and a number: '{}'" otherwise.
Result<NumericRowFilter> parse_filter_text(std::string_view text);

// True where the row passes; the filter's column must be `column`.
Result<std::shared_ptr<arrow::BooleanArray>> evaluate_numeric_row_filter(const arrow::Array& column,
                                                                         const NumericRowFilter& filter);

struct ParquetRead {
  std::optional<std::vector<std::string>> columns;  // absent: every column
  std::optional<uint64_t> limit;
  std::optional<NumericRowFilter> filter;
  // The reader's "filter" option: "column op number" (op =, !=, <, <=, >,
  // >=), which the rows read must pass (unlike `filter`, which the WHERE
  // checks again).
  std::optional<std::string> filter_option;
};

// The "filter" option's text read against the file's columns (integer
// columns compared as doubles). Invalid input as parse_filter_text,
// "filter column '{}' not found", "filter column '{}' is not a number
// column".
Result<NumericRowFilter> parse_filter_option(std::string_view text, const arrow::Schema& schema);

// Not found "Cannot open Parquet file '{}': {}"; invalid data "{} (file
// '{}')" with the reader's message for a file that is not Parquet or is
// truncated. `columns` names the columns to read; a name the file lacks
// reads every column. Columns come in the kinds import_columns.h gives,
// or the read fails naming the column no kind holds exactly.
Result<std::shared_ptr<arrow::RecordBatch>> read_parquet_file(const std::string& path, const ParquetRead& read = {});

// The same rows as read_parquet_file, left in the reader's batches (file
// order, each in the kinds import_columns.h gives) instead of joined into
// one: at least one batch, all of one schema, an empty one when no row is
// read.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_parquet_batches(const std::string& path,
                                                                              const ParquetRead& read = {});

// The batches of a read and, under the filter option, the rows of each that
// pass it (one BooleanArray without NULLs per batch; empty: every row
// passes), marked rather than cut out so that an importer copies only them,
// once. A read with a limit cuts them out as read_parquet_batches does.
// Text columns may come as dictionary arrays (int32 codes).
struct ParquetSelection {
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  std::vector<std::shared_ptr<arrow::BooleanArray>> passing;
};
Result<ParquetSelection> read_parquet_selection(const std::string& path, const ParquetRead& read = {});

// The row count the file's footer records; errors as read_parquet_file.
Result<int64_t> parquet_row_count(const std::string& path);

// The file opened by Arrow's Parquet reader after the session's file access
// rule and the regular-file check; batches of at most `limit` rows (when
// given), columns of a row group decoded side by side with
// `column_threads`, the leaf columns `dictionary_leaves` read as dictionary
// arrays. Errors as read_parquet_file. The reader reads the file through
// an input map; with `opened`, it receives the mapped bytes, whose
// check_mapped_unchanged after the last read tells whether the file changed
// (or was cut short) under the readers opened since.
Result<std::unique_ptr<parquet::arrow::FileReader>> open_parquet_reader(
    const std::string& path, std::optional<uint64_t> limit, bool column_threads,
    const std::vector<int>& dictionary_leaves = {}, std::shared_ptr<const FileBytes>* opened = nullptr);

}  // namespace zarn::query::files
