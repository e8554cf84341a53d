// A text column's prefix test, s LIKE 'ab%', as the storage filter's range
// of texts ['ab', 'ac'): texts compare byte by byte, so the texts that begin
// with the prefix are exactly those at or above it and below the prefix
// with its last byte raised. Lets the folds that take storage filters
// (mapped aggregates, group-code folds) answer prefix tests too.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/executor/binder/bound_select.h"
#include "query/sql_parser/ast.h"
#include "storage/api/mapped_kernels.h"

namespace zarn::query {

// The range of `s LIKE 'prefix%'` (not NOT LIKE) over a text column of the
// bound table, the prefix non-empty and free of "%", "_" and backslashes; none for
// any other condition.
std::optional<storage::ScanFilter> prefix_range_filter(const BoundSelect& bound, const sql::SqlExpr& e);

// A WHERE that holds at least one such prefix test and is an AND chain of
// them and of conditions exact_scan_filter answers, as one filter; none
// otherwise (a WHERE without prefix test is exact_scan_filter's alone).
std::optional<storage::ScanFilter> filter_with_prefixes(const BoundSelect& bound, const sql::SqlExpr& where);

}  // namespace zarn::query
