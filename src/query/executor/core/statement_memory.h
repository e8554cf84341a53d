// What a statement's tree holds in memory. A call that owns a copy of a
// tree (each level of a set-operation chain or a CTE chain copies the rest
// of the statement) charges it to the statement's memory budget while it
// runs, so that a statement of a few hundred kilobytes of text cannot copy
// itself into gigabytes unseen.
#pragma once

#include <cstdint>

#include "query/sql_parser/ast.h"

namespace zarn::query {

// The bytes of the tree's nodes (statements, SELECT bodies, FROM items,
// expressions), an estimate from their sizes.
uint64_t statement_tree_bytes(sql::SqlStatement& stmt);

}  // namespace zarn::query
