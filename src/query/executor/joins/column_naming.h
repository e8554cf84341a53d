// Names of the right input's columns in a joined batch. Later stages find
// columns by exact name first, then by the part after the first '.', so a
// right column whose name the left side already holds is renamed to
// "<qualifier>.<name>" (or "<name>_right" without a qualifier).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace arrow {
class RecordBatch;
class Schema;
}  // namespace arrow

namespace zarn::query::joins {

// `spare` (the right key, or empty) keeps its name; with `second_qualifier`
// the spare column is exposed once more as "<second_qualifier>.<spare>".
Result<std::shared_ptr<arrow::RecordBatch>> qualify_right_columns(const arrow::RecordBatch& right,
                                                                  const arrow::Schema& left,
                                                                  const std::string& spare,
                                                                  const std::optional<std::string>& qualifier,
                                                                  const std::optional<std::string>& second_qualifier);

// The name qualify_right_columns gives the right column `name`.
std::string qualified_right_name(const std::string& name, const arrow::Schema& left, const std::string& spare,
                                 const std::optional<std::string>& qualifier);

}  // namespace zarn::query::joins
