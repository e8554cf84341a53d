// The groups of a GROUP BY of one key column that an ORDER BY of that key
// under a LIMIT can show, told from the key's values alone: keys are
// distinct, so the first LIMIT + OFFSET of them in the ORDER BY's order
// (NULL, a group of its own, placed as that order places it) are the only
// groups the answer can hold, whatever their aggregates.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class Array;
}

namespace zarn::query::routes {

// LIMIT + OFFSET when the statement's first ORDER BY item is the key column
// `key` itself (by its name or as a column expression; no position, and no
// select item named `key` that is anything else), and no HAVING drops
// groups. None otherwise, for LIMIT 0, or when the sum leaves 64 bits.
// Later ORDER BY items never reorder distinct keys.
std::optional<uint64_t> leading_key_budget(const sql::SelectStatement& stmt, const std::string& key);

// The first `budget` of `candidates` (codes), whose key values `keys` holds
// in the same order, under `order` (the statement's first ORDER BY item,
// read as the column `name`), in that order: the general road's comparator
// ranks them.
Result<std::vector<uint16_t>> first_codes_in_order(const std::vector<uint16_t>& candidates,
                                                   const std::shared_ptr<arrow::Array>& keys, const std::string& name,
                                                   const sql::OrderByClause& order, uint64_t budget);

}  // namespace zarn::query::routes
