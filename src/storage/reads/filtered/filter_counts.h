// Counts of the rows of a table that pass one condition on one column,
// answered from the mapped table file alone. They answer only while the
// file holds every live row as reads see it (no rows in memory or in the
// row log, no pending deletes or cell updates; rows deleted from the file
// are marked there and never counted: see table_rows_in_file); otherwise,
// and for columns the scans cannot read, they are not applicable and the
// caller counts by the general read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.h"
#include "data/like_pattern.h"
#include "storage/table/table_storage.h"

namespace zarn::storage {

// Rows whose text matches the pattern (`negated`: does not); NULL texts are
// never counted. Errors: invalid data for a damaged block or chunk.
FastPath<uint64_t> count_like_rows(TableStorage& table, std::string_view column,
                                   std::shared_ptr<const data::LikePattern> pattern, bool negated);

// Rows of a signed integer column whose value lies below `lo` or above `hi`
// (an absent bound: no row on that side); NULLs are never counted. Not
// applicable also for lo above hi, bounds beyond 2^53 in magnitude (the
// scans take bounds as doubles) and other column kinds.
FastPath<uint64_t> count_integers_outside(TableStorage& table, std::string_view column, std::optional<int64_t> lo,
                                          std::optional<int64_t> hi);

// Rows of a signed integer column whose value is one of `values` (none: no
// row). Not applicable for other column kinds.
FastPath<uint64_t> count_integers_in(TableStorage& table, std::string_view column, std::span<const int64_t> values);

// Rows whose integer lies below `lo` or above `hi` (as count_integers_outside
// has it) and whose text matches the pattern (`negated`: does not), both
// cells non-NULL. Not applicable as either count alone is. NOT LIKE of a
// prefix over a text column the file holds in ascending order (remembered
// per table stamp) is counted from the numbers and binary searches of the
// texts.
FastPath<uint64_t> count_outside_and_like(TableStorage& table, std::string_view integer_column, int64_t lo, int64_t hi,
                                          std::string_view text_column,
                                          std::shared_ptr<const data::LikePattern> pattern, bool negated);

// The same over a float column whose value lies outside [lo, hi], NaN
// outside every range. Not applicable also for NaN bounds or lo above hi.
FastPath<uint64_t> count_float_outside_and_like(TableStorage& table, std::string_view float_column, double lo,
                                                double hi, std::string_view text_column,
                                                std::shared_ptr<const data::LikePattern> pattern, bool negated);

}  // namespace zarn::storage
