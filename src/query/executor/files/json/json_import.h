// A JSON file as one Arrow record batch. Newline-delimited objects are read
// by Arrow's JSON reader (in parallel), their nested objects and lists of
// anything but numbers as JSON text (import_columns.h); whole documents are read in the
// shapes data-frame libraries write: an array of row objects, the split
// form {"columns": [...], "data": [[...], ...]}, an object of column
// objects keyed by row number, an object of row objects keyed by row
// number, and a single object as one row.
//
// Column types of documents: Boolean, Int64 or Float64 when every value of
// the column is one (integers and fractions together give Float64), else
// Utf8, where values that are not strings keep their JSON text. Keys that
// appear only in later rows still make columns; nothing is dropped.
// Column objects are paired by row number, never by position.
#pragma once

#include <arrow/api.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zarn::query::files {

// Not found "Cannot open JSON file '{}': {}"; an empty or blank file gives
// a batch without columns or rows; invalid data for content that is no JSON
// ("{} (file '{}')" with the reader's message), "Expected array of
// objects", "Unsupported top-level JSON type", for text that is no UTF-8
// ("invalid UTF-8 (file '{}', line {})") and for arrays and objects nested
// deeper than data::kMaxJsonNesting levels, before anything is parsed.
Result<std::shared_ptr<arrow::RecordBatch>> read_json_file(const std::string& path);

// As read_json_file over text in memory; `file` names it in errors.
// `keep_alive` owns the text, if anything does: the reader's worker tasks
// may still hold pieces of it after a failed read returns, and the last of
// them releases it.
Result<std::shared_ptr<arrow::RecordBatch>> parse_json_text(std::string_view text, std::string_view file,
                                                            std::shared_ptr<const void> keep_alive = nullptr);

// The first `limit` rows of a newline-delimited JSON file exactly as
// read_json_file gives them (every column of the whole file, in its kinds),
// for a read that keeps no more rows: the columns and their kinds are found
// by one pass over the lines, linear in the keys, and only the first lines
// are parsed into rows. Not applicable where that pass cannot promise the
// same columns (a nested value, a text that may read as a time, a key whose
// values change kind but from integer to float, a line that is not one
// object, text that is no UTF-8, a file that is one document, or no more
// lines than the limit); read_json_file's errors otherwise.
FastPath<std::shared_ptr<arrow::RecordBatch>> read_ndjson_head(const std::string& path, uint64_t limit);

// The first non-blank lines (at most 16, four suffice) are each one object,
// and the text has a line feed.
bool looks_like_ndjson(std::string_view text);

}  // namespace zarn::query::files
