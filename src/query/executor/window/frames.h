// The frame of every row of a window partition: the rows, by position in
// the sorted partition, that an aggregate or value function of that row
// reads.
//
// Without a written frame the frame is the whole partition, or with ORDER
// BY the rows up to the current row's last peer (RANGE UNBOUNDED PRECEDING
// to CURRENT ROW). ROWS frames count positions; RANGE frames take CURRENT
// ROW as the current row's peer group and an offset n as the rows whose
// single numeric ORDER BY key lies within n of the current row's key (a
// row whose key is NULL has its NULL peers there instead; NaN sorts above
// every number and stays NaN when n is added).
//
// Both ends of the frame never move backwards as the row moves forwards,
// which the sliding folds over a partition rely on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class Array;
}  // namespace arrow

namespace zarn::query {

struct Partitioning;

// The frame a window call uses: the one written, else the default of an
// OVER clause with (`ordered`) or without ORDER BY.
sql::WindowFrame effective_frame(const std::optional<sql::WindowFrame>& written, bool ordered);

// Invalid-input errors for frames no row can have, naming the function:
// an UNBOUNDED FOLLOWING start, an UNBOUNDED PRECEDING end, a start after
// the end's side (CURRENT ROW to n PRECEDING, n FOLLOWING to CURRENT ROW or
// n PRECEDING), a negative offset, and a RANGE offset without exactly one
// ORDER BY item.
Status check_frame(const sql::WindowFrame& frame, size_t order_items, const std::string& function);

// What the bounds of a RANGE frame with an offset compare: the single sort
// key as Int64 or Float64. Invalid input naming the function when the
// window has no sort key or one of another kind.
Result<std::shared_ptr<arrow::Array>> range_offset_key(const sql::WindowFrame& frame, const Partitioning& p,
                                                       const std::string& function);

// Frame of each row of one sorted partition: rows [start[i], end[i]) of
// the partition; empty when start[i] >= end[i]. `key` is range_offset_key's
// array (null when the frame has no RANGE offset).
struct FrameBounds {
  std::vector<int64_t> start, end;
};
FrameBounds frame_bounds(const sql::WindowFrame& frame, const Partitioning& p, std::span<const int64_t> part,
                         const arrow::Array* key);

}  // namespace zarn::query
