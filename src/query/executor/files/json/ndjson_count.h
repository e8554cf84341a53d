// COUNT(*) over a newline-delimited JSON file, of every object or of those
// whose key passes one numeric comparison, counted over the file's bytes in
// parallel line-aligned pieces without building its batch.
//
// The count must be the general reader's (Arrow's JSON reader, then the
// statement over the typed column), errors included, so the route declines
// ("not applicable") wherever it cannot be sure of that: text that is not
// UTF-8; fewer than two objects (one line is read as a whole document);
// a line that is not one flat object of strings, plain JSON numbers,
// true, false and null (nested values, NaN, a second object on the line,
// any syntax error); an escaped key; a key given twice on a line; a key
// holding values of different kinds on different lines; numbers a double
// cannot hold. Under a filter also: a key absent from the file or holding
// anything but numbers and null, integers beyond 2^53 (on either side), an
// integer column against a fraction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "query/executor/files/parquet/parquet_import.h"

namespace zarn::query::files {

// Errors: the file's open and read errors (read_file_bytes); invalid data
// "JSON file '{}' changed while it was read" when it changed under the scan.
FastPath<int64_t> ndjson_count(const std::string& path, const std::optional<NumericRowFilter>& filter);

}  // namespace zarn::query::files
