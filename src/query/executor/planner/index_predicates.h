// What a WHERE clause offers a secondary index: the comparisons of one column
// with literals along its AND chain, whether it holds an OR, whether one of
// its conjuncts hits an indexed column, and the composite index that serves
// its equalities best. Pure functions over the syntax tree and the index
// definitions; none reads table data or fails.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "data/value.h"
#include "query/sql_parser/ast.h"
#include "storage/api/index_reads.h"

namespace zarn::query::planner {

// A comparison an index can answer. The alternative order is fixed.
struct IndexPredicate {
  struct Eq { data::Value value; };
  struct Range { data::Value low; data::Value high; };  // both bounds inclusive (BETWEEN)
  struct Gt { data::Value value; };
  struct Gte { data::Value value; };
  struct Lt { data::Value value; };
  struct Lte { data::Value value; };
  struct In { std::vector<data::Value> values; };
  using Variant = std::variant<Eq, Range, Gt, Gte, Lt, Lte, In>;
  Variant v;

  template <class T> bool is() const { return std::holds_alternative<T>(v); }
  template <class T> const T* as() const { return std::get_if<T>(&v); }
};

struct ColumnPredicate {
  std::string column;  // bare column name
  IndexPredicate predicate;
};

// Appends the index-servable conjuncts of `e`'s AND chain: `=`, `<`, `<=`,
// `>`, `>=` of a column and a literal (mirrored when the literal is on the
// left), IN and BETWEEN with literal bounds, none negated. `_id` is never an
// index column; `<>`, OR, NOT and every other shape contribute nothing.
void collect_index_predicates(const sql::SqlExpr& e, std::vector<ColumnPredicate>& out);

// True when an OR node occurs anywhere in the operator tree of `e`
// (parentheses looked through).
bool expr_contains_or(const sql::SqlExpr& e);

// True when a conjunct of `e`'s AND chain compares a column of `indexed`
// with a literal (`=`, `<`, `<=`, `>`, `>=`), is a non-negated IN with values
// or a non-negated BETWEEN of two literals on such a column.
bool predicate_hits_indexed_column(const sql::SqlExpr& e, const std::set<std::string>& indexed);

// The columns of an index, in key order (one for a single-column index).
std::vector<std::string> index_columns(const storage::IndexDef& def);

// The table's index definitions in a stable order (creation time, then
// name), so that ties between indexes are broken the same way every time.
std::vector<const storage::IndexDef*> ordered_indexes(const storage::IndexManager& manager);

// Among composite indexes (two or more columns), the one whose leading
// columns are fixed by the most equalities (at least one; a later index wins
// a tie): its full column list and the number of leading columns matched.
struct CompositePrefix {
  std::vector<std::string> columns;
  size_t matched = 0;
};
std::optional<CompositePrefix> best_composite_prefix_index(const std::vector<const storage::IndexDef*>& defs,
                                                           const std::map<std::string, data::Value>& equalities);

// The composite index a plan would read: k leading columns among the
// equality columns and, when k < n, whether column k is a range column. An
// index qualifies when k = n, or k >= 1 and it is ordered (a hash index
// serves only whole keys). Larger k wins, then the range flag, then the
// later index.
struct CompositeChoice {
  std::vector<std::string> columns;
  size_t n = 0;
  size_t k = 0;
  bool range = false;
};
std::optional<CompositeChoice> pick_best_composite_index(const std::vector<const storage::IndexDef*>& defs,
                                                         const std::vector<std::string>& equality_columns,
                                                         const std::vector<std::string>& range_columns);

using sql::without_parens;

// The comparison with its operands swapped: `5 < c` reads as `c > 5`.
sql::BinaryOperator mirrored_comparison(sql::BinaryOperator op);

// Signed and unsigned integers up to 2^63 - 1, timestamps and dates as a
// 64-bit integer; none for every other kind.
std::optional<int64_t> value_as_i64(const data::Value& v);

}  // namespace zarn::query::planner
