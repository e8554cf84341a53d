// A cheaper order for a chain of 3 to 8 INNER joins of plain tables on
// column equalities, or of up to 8 joins of which some are comma joins whose
// keys stand in WHERE: a search over subsets of the clauses in which every
// step joins a table linked by a key to those joined before, costed by the
// estimated rows of the tables joined so far, the new table's rows and the
// estimated rows of their join. A comma join written before the table it
// links to therefore never builds a product. The FROM table stays first; a
// search that runs past its time budget or finds no complete order leaves
// the written order. Only statements whose answer cannot depend on the order are
// reordered: no select item that lists all columns (their order and names
// follow the written order), and no bare column name that more than one of
// the tables holds.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "query/sql_parser/ast.h"

namespace zarn::query::joins {

// The clause positions in their new order; none keeps the written order.
std::optional<std::vector<size_t>> choose_join_order(const sql::SelectStatement& stmt,
                                                     const std::filesystem::path& base_dir,
                                                     const std::filesystem::path& default_table_path);

}  // namespace zarn::query::joins
