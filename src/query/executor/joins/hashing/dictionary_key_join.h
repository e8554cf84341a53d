// INNER and LEFT joins on unique text keys as lookups: each right key text
// is mapped to its row once, and a dictionary-encoded left key is looked up
// once per dictionary entry instead of once per row. Gives the rows the
// build-and-probe join gives, in left-row order.
#pragma once

#include <string>

#include "common/result.h"
#include "query/executor/joins/join_output.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::joins {

// Not applicable unless both keys are text (plain or dictionary) without
// NULLs and the right key's texts are unique.
FastPath<BatchPtr> dictionary_key_join(const BatchPtr& left, const BatchPtr& right, const std::string& right_key,
                                       const std::shared_ptr<arrow::Array>& left_key_column,
                                       const std::shared_ptr<arrow::Array>& right_key_column, sql::JoinType type);

}  // namespace zarn::query::joins
