/*
 * Builds the engine's error values by pairing a fixed display text with the error kind callers
 * branch on; no function here keeps state or calls another, so each text and kind can be changed
 * on its own.
 */
#include "storage/engine/engine_error.h"

namespace zarn::storage {

// Wrapping adds only a prefix, so a not-found cause "x" stays not found and reads "IO error: x";
// wrapping it twice repeats the prefix.
Error EngineError::io(const Error& cause) { return Error::make(cause.kind, "IO error: {}", cause.message); }

Error EngineError::table_not_found(std::string_view table) { return not_found("Table not found: {}", table); }

Error EngineError::table_exists(std::string_view table) {
  return already_exists("Table already exists: {}", table);
}

Error EngineError::column_not_found(std::string_view column) {
  return not_found("Column not found: {}", column);
}

Error EngineError::column_exists(std::string_view column) {
  return already_exists("Column already exists: {}", column);
}

Error EngineError::row_not_found(uint64_t row_id) { return not_found("Row not found: {}", row_id); }

Error EngineError::invalid_data_type(std::string_view detail) {
  return invalid_input("Invalid data type: {}", detail);
}

Error EngineError::query_parse(std::string_view message) {
  return invalid_input("Query parse error: {}", message);
}

Error EngineError::serialization(std::string_view message) {
  return invalid_data("Serialization error: {}", message);
}

Error EngineError::checksum_mismatch() { return invalid_data("Checksum mismatch"); }

Error EngineError::invalid_file_format() { return invalid_data("Invalid file format"); }

// Both arguments are plain uint32_t, so swapping them still compiles: (3, 2) reads "expected 3,
// got 2".
Error EngineError::version_mismatch(uint32_t expected, uint32_t found) {
  return invalid_data("Version mismatch: expected {}, got {}", expected, found);
}

Error EngineError::cannot_drop_default_table() { return invalid_input("Cannot drop default table"); }

Error EngineError::cannot_modify_id() { return invalid_input("Cannot modify _id column"); }

// The message is no format string here: braces in it are kept as text.
Error invalid_data_error(std::string_view message) {
  return Error(ErrorKind::InvalidData, std::string(message));
}

}  // namespace zarn::storage
