// How one cell of a table's batch is written to a text export so that the
// import reads back the same value: dates as YYYY-MM-DD, timestamps as
// YYYY-MM-DD HH:MM:SS[.ffffff] (UTC), binary as \x followed by hex digits,
// vectors as [1.5, 2] lists, floats in their shortest round-trip form.
#pragma once

#include <arrow/array.h>

#include <cstdint>
#include <string>

#include "data/value.h"

namespace zarn::query::files {

// The cell's text; the caller handles NULL.
void append_cell_text(std::string& out, const arrow::Array& array, int64_t row);

// The cell as a JSON value: null, booleans, numbers, strings, arrays for
// vectors, and the texts above for dates, timestamps and binary.
data::JsonDoc cell_json(const arrow::Array& array, int64_t row);

// "\x0a1b..." back to bytes; nothing for any other text.
std::optional<std::string> parse_hex_bytes(std::string_view text);

}  // namespace zarn::query::files
