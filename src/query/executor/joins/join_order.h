// A cheaper order for a chain of 3 to 8 INNER joins of plain tables on
// column equalities, or of up to 8 joins of which some are comma joins whose
// keys stand in WHERE: a search over subsets of the clauses in which every
// step joins a table linked by a key to those joined before, costed by the
// estimated rows of the tables joined so far, the new table's rows and the
// estimated rows of their join. A comma join written before the table it
// links to therefore never builds a product. The FROM table stays first; a
// search that finds no complete order leaves the written order (the search
// has no time budget: its size is bounded, and its answer must not depend on
// how busy the machine is). Only statements whose answer cannot depend on the order are
// reordered: no select item that lists all columns (their order and names
// follow the written order), and no bare column name that more than one of
// the tables holds.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "query/sql_parser/ast.h"

namespace zarn::query::joins {

// What is known of the sources once they are read and their own WHERE
// conjuncts applied: the rows of each (the FROM table first, then one per
// clause as written) and an estimate of the distinct values of a key column
// of one of them, named as the key equality writes it.
struct ReadSources {
  std::vector<double> rows;
  std::function<double(size_t source, const std::string& key)> distinct;
};

// The clause positions in their new order; none keeps the written order.
// With `read`, a step's rows are estimated from the rows read as
// rows so far x new rows / the larger distinct count of the keys linking
// them (a key unique on one side keeps the other side's rows), and an
// order costs the rows of all its steps, so that a join on a key of few
// values (a product in disguise) comes after the joins that shrink the rows.
std::optional<std::vector<size_t>> choose_join_order(const sql::SelectStatement& stmt,
                                                     const std::filesystem::path& base_dir,
                                                     const std::filesystem::path& default_table_path,
                                                     const ReadSources* read = nullptr);

}  // namespace zarn::query::joins
