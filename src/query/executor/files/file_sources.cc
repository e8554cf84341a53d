/*
 * Reads the file a FROM item names into one record batch. read_from_item sends a bare path to
 * read_file_source, which picks the reader by extension, and a function call to
 * execute_table_function, which picks it by name. Both build their JSON and Parquet reads with the
 * same helpers, so the two forms treat limits alike. SourceRead carries what the caller would like
 * narrowed, and each reader is given only part of it.
 */
#include "query/executor/files/file_sources.h"

#include "common/ascii.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/files/csv/csv_reader.h"
#include "query/executor/files/json/json_import.h"
#include "query/sql_parser/text_utils.h"

namespace zarn::query::files {

namespace {

using Batch = std::shared_ptr<arrow::RecordBatch>;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The last field, the filter option, stays unset except where READ_PARQUET fills it in.
ParquetRead parquet_read(const SourceRead& read) { return ParquetRead{read.columns, read.limit, read.filter, std::nullopt}; }

// A read that keeps only the first rows of newline-delimited JSON parses
// only those (the route of family "file"); the whole file otherwise.
Result<Batch> read_json_source(const std::string& path, const SourceRead& read) {
  if (read.limit && route_family_enabled("file")) {
    // An error ends the read, while not applicable falls through to the whole file.
    FastPath<Batch> head = read_ndjson_head(path, *read.limit);
    if (head.is_error()) return std::move(head).error();
    if (head.applicable()) {
      record_route("ndjson_head");
      return std::move(head).value();
    }
  }
  return read_json_file(path);
}

}  // namespace

// Only the Parquet reader is given `read.filter`; CSV gets the limit and columns, and JSON at most
// the limit. Rows returned here therefore cannot be taken as already filtered.
Result<Batch> read_file_source(const std::string& path, const SourceRead& read) {
  const std::string lower = sql::unicode_lower(path);
  if (lower.size() >= 4) {
    if (ends_with(lower, ".csv") || ends_with(lower, ".csv.gz") || ends_with(lower, ".csv.gzip")) return read_csv_to_batch(path, {}, read.limit, read.columns);
    if (ends_with(lower, ".tsv")) return read_csv_to_batch(path, {{"delimiter", "\t"}}, read.limit, read.columns);
    if (ends_with(lower, ".txt")) return read_csv_to_batch(path, {{"delimiter", "auto"}}, read.limit, read.columns);
    if (ends_with(lower, ".json") || ends_with(lower, ".jsonl") || ends_with(lower, ".ndjson"))
      return read_json_source(path, read);
    if (ends_with(lower, ".parquet")) return read_parquet_file(path, parquet_read(read));
  }
  return unsupported("Unsupported file format for '{}'. Supported: .csv, .tsv, .txt, .json, .jsonl, .ndjson, .parquet, .csv.gz",
                     path);
}

// The function name alone picks the reader, in any letter case, and the path's extension plays no
// part.
Result<Batch> execute_table_function(const std::string& name, const std::string& path, const CopyOptions& options,
                                     const SourceRead& read) {
  const std::string upper = sql::unicode_upper(name);
  if (upper == "READ_CSV") return read_csv_to_batch(path, options, read.limit, read.columns);
  if (upper == "READ_JSON") {
    // With no accepted keys, any option at all is an error.
    ZARN_TRY(check_option_keys(options, upper, {}));
    return read_json_source(path, read);
  }
  if (upper == "READ_PARQUET") {
    ZARN_TRY(check_option_keys(options, upper, {"filter"}));
    ParquetRead parquet = parquet_read(read);
    if (auto f = first_option(options, {"filter"})) parquet.filter_option = std::string(*f);
    return read_parquet_file(path, parquet);
  }
  return unsupported("Unknown table function: {}", upper);
}

// None means the item is neither a file nor a table function; a failed read is a Result holding
// the error.
std::optional<Result<Batch>> read_from_item(const sql::FromItem& from, const SourceRead& read) {
  if (auto* f = from.as<sql::FromItem::DirectFile>()) return read_file_source(f->file, read);
  if (auto* f = from.as<sql::FromItem::TableFunction>()) return execute_table_function(f->func, f->file, f->options, read);
  return std::nullopt;
}

}  // namespace zarn::query::files
