// The equality join of two batches on one key column per side, for every
// join type. Keys match by value (key_hash.h): NULL keys never match, and a
// hash match is always confirmed by comparing the two cells.
//
// Rows come in probe order: ascending left row (the right input built), or
// for RIGHT joins and INNER joins whose right input is more than twice the
// left, ascending right row (the left input built; a right row without a
// partner gets NULL left columns). FULL adds the right rows without a
// partner after the LEFT join's rows. Columns: the left input's, then the
// right input's other than the right key.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "query/executor/joins/join_output.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::joins {

// The column of exactly that name (the first of several); null when none.
std::shared_ptr<arrow::Array> column_named(const arrow::RecordBatch& b, const std::string& name);

// Errors (not found): "Left join key '{}' not found", "Right join key '{}'
// not found"; the budget's error when the matched rows would pass it. With
// `shape` (INNER, LEFT and RIGHT joins) the answer is what the shaper keeps
// of the joined rows, piece by piece in the same order, and the budget is
// charged for what it keeps. With `fold` (instead of a shaper) the rows go
// to it piece by piece, in the same order, and the answer is null; its
// errors end the join.
Result<BatchPtr> hash_join(const BatchPtr& left, const BatchPtr& right, const std::string& left_key,
                           const std::string& right_key, sql::JoinType type, AggregationBudget* budget,
                           const JoinOutputShaper* shape = nullptr, const JoinPieceFold* fold = nullptr);

// The join on several key columns at once (pairs of equal position in the
// two lists), for INNER, LEFT and RIGHT joins; only the first right key
// leaves the layout. One key is hash_join.
Result<BatchPtr> hash_join_on_keys(const BatchPtr& left, const BatchPtr& right,
                                   const std::vector<std::string>& left_keys,
                                   const std::vector<std::string>& right_keys, sql::JoinType type,
                                   AggregationBudget* budget, const JoinOutputShaper* shape = nullptr,
                                   const JoinPieceFold* fold = nullptr);

// The number of rows the INNER or LEFT join on these keys gives, without
// forming them: the build side's rows are counted per distinct key, and
// each probe row adds the count of its key (under LEFT at least 1), so
// duplicated keys cost their product in arithmetic only. Errors: those of
// hash_join_on_keys for missing keys; "JOIN result cardinality exceeds the
// platform addressable range" (invalid data) past 64 bits.
Result<uint64_t> count_equi_join(const BatchPtr& left, const BatchPtr& right, const std::vector<std::string>& left_keys,
                                 const std::vector<std::string>& right_keys, sql::JoinType type);

// The left rows with (SEMI) or without (ANTI) a partner, each once, with the
// left batch's schema. ANTI keeps the rows whose key is NULL.
Result<BatchPtr> semi_anti_hash_join(const BatchPtr& left, const BatchPtr& right, const std::string& left_key,
                                     const std::string& right_key, bool anti);

// The rows of `probe` whose key has (or, with `matched` false, has no)
// equal key in `build`, ascending; a NULL key has none.
Result<std::vector<uint32_t>> rows_by_partner(const std::shared_ptr<arrow::Array>& probe,
                                              const std::shared_ptr<arrow::Array>& build, bool matched);

}  // namespace zarn::query::joins
