// Engine-level failures (tables, columns, rows, parsing, checksums, formats
// and versions) with their fixed display texts. They are ordinary zarn::Error
// values: the message is the display text, the kind says how callers (and
// the Python boundary) treat it.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace zarn::storage {

struct EngineError {
  // "IO error: {}" around another error's text; its kind is kept.
  static Error io(const Error& cause);
  static Error table_not_found(std::string_view table);     // not found
  static Error table_exists(std::string_view table);        // already exists
  static Error column_not_found(std::string_view column);   // not found
  static Error column_exists(std::string_view column);      // already exists
  static Error row_not_found(uint64_t row_id);              // not found
  static Error invalid_data_type(std::string_view detail);  // invalid input
  static Error query_parse(std::string_view message);       // invalid input
  static Error serialization(std::string_view message);     // invalid data
  static Error checksum_mismatch();                         // invalid data
  static Error invalid_file_format();                       // invalid data
  static Error version_mismatch(uint32_t expected, uint32_t found);  // invalid data
  static Error cannot_drop_default_table();                 // invalid input
  static Error cannot_modify_id();                          // invalid input
};

// An invalid-data error owning a copy of a fixed message; readers of corrupt
// row groups, point lookups and blob reads use it.
Error invalid_data_error(std::string_view message);

}  // namespace zarn::storage
