/*
 * Checks the text and the kind of engine errors through one table of cases. Each case holds an
 * error already built by its factory function, and a single loop compares it with the expected
 * message and kind. The kind matters on its own, since callers can branch on it: ENOENT, for
 * example, must come out as NotFound.
 */
#include <gtest/gtest.h>

#include "storage/engine/engine_error.h"

namespace zarn::storage {
namespace {

TEST(EngineError, DisplayTextsAndKinds) {
  struct Case { Error e; ErrorKind kind; std::string text; };
  // The "{}" in two of the inputs must come through unchanged, so message text is not treated as a
  // format string. For version_mismatch the expected version comes first: (4, 3) reads "expected
  // 4, got 3".
  const Case cases[] = {
      {EngineError::io(os_error("open t.zarn", ENOENT)), ErrorKind::NotFound,
       "IO error: open t.zarn: No such file or directory"},
      {EngineError::table_not_found("users"), ErrorKind::NotFound, "Table not found: users"},
      {EngineError::table_exists("users"), ErrorKind::AlreadyExists, "Table already exists: users"},
      {EngineError::column_not_found("age"), ErrorKind::NotFound, "Column not found: age"},
      {EngineError::column_exists("age"), ErrorKind::AlreadyExists, "Column already exists: age"},
      {EngineError::row_not_found(42), ErrorKind::NotFound, "Row not found: 42"},
      {EngineError::invalid_data_type("Decimal"), ErrorKind::InvalidInput, "Invalid data type: Decimal"},
      {EngineError::query_parse("unexpected {}"), ErrorKind::InvalidInput, "Query parse error: unexpected {}"},
      {EngineError::serialization("bad"), ErrorKind::InvalidData, "Serialization error: bad"},
      {EngineError::checksum_mismatch(), ErrorKind::InvalidData, "Checksum mismatch"},
      {EngineError::invalid_file_format(), ErrorKind::InvalidData, "Invalid file format"},
      {EngineError::version_mismatch(4, 3), ErrorKind::InvalidData, "Version mismatch: expected 4, got 3"},
      {EngineError::cannot_drop_default_table(), ErrorKind::InvalidInput, "Cannot drop default table"},
      {EngineError::cannot_modify_id(), ErrorKind::InvalidInput, "Cannot modify _id column"},
      {invalid_data_error("RG: truncated {}"), ErrorKind::InvalidData, "RG: truncated {}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message, c.text);
    EXPECT_EQ(c.e.kind, c.kind) << c.text;
  }
}

}  // namespace
}  // namespace zarn::storage
