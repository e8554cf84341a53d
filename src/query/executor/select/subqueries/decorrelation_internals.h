// What the files of the decorrelated subqueries share: the WHERE split into
// the conjuncts free of the outer row, the keys linking it and the rest
// (decorrelation.cc), the inner rows read for the outer keys
// (decorrelated_reads.cc), and the keys numbered (decorrelation.cc). Each
// answers as decorrelation.h states, declining what it does not cover.
#pragma once

#include <arrow/api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "query/executor/select/select_shape.h"
#include "query/executor/select/subqueries/decorrelation.h"
#include "query/executor/select/subqueries/subqueries.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::decorrelation_internals {

using Batch = std::shared_ptr<arrow::RecordBatch>;
using ArrayPtr = std::shared_ptr<arrow::Array>;
using sql::SqlExpr;

// The name of the i-th key column of an inner read.
std::string key_name(size_t i);
// Whether `x`, its double quotes trimmed, is one of `names`.
bool listed(const std::vector<std::string>& names, std::string_view x);
// Whether the name, qualified or not, is the row id `_id`.
bool names_row_id(std::string_view name);

// Calls f on every column name the expression reads (column nodes and the
// named column of LIKE, IN lists, BETWEEN, IS NULL), as a mutable string.
template <class F>
void for_each_column_name(SqlExpr& e, F&& f) {
  std::vector<SqlExpr*> stack{&e};
  while (!stack.empty()) {
    SqlExpr* x = stack.back();
    stack.pop_back();
    if (auto* c = x->as<SqlExpr::Column>()) f(c->name);
    if (std::string* field = column_field(*x)) f(*field);
    for_each_child(*x, [&](SqlExpr& c) { stack.push_back(&c); });
  }
}

// The WHERE split into conjuncts free of the outer row, equalities of an
// inner column to an outer reference (the keys), and the other conjuncts
// that name the outer row.
struct Split {
  std::vector<const SqlExpr*> plain, residual;
  std::vector<std::string> inner_keys;  // as written
  std::vector<ArrayPtr> outer_keys;     // the outer rows' values
};

// None where the subquery's shape is not decorrelated.
std::optional<Split> split_of(const CorrelatedSubquery& sub);
// The subquery's own rows under the conjuncts free of the outer row: the
// keys first (named key_name(i)), then `items`.
sql::SelectStatement inner_read(const sql::SelectStatement& s, const Split& split,
                                std::vector<sql::SelectColumn> items);
// Runs a statement free of the outer row, checking for cancellation.
Result<Batch> run(const sql::SelectStatement& stmt, const std::filesystem::path& table_path);
// An integer type that converts to int64 without loss.
bool narrow_integer(const arrow::DataType& t);

// A column named `name` of whether a row passes `condition`, an AND of
// comparisons of two of the subquery's table's own columns (false where a
// side is NULL).
struct PassFlag {
  std::string name;
  SqlExpr condition;
};
// As run_inner with rows paired, over one stored table by the parallel
// scan of its row groups only, each of `flags` computed by that scan (the
// compared columns neither built nor handed on unless `stmt` reads them);
// `stmt` may select the flags by name. Not applicable where that read does
// not apply or the "passflags" family is off.
FastPath<Batch> run_inner_flagged(const CorrelatedSubquery& sub, const Split& split, const sql::SelectStatement& stmt,
                                  const std::vector<PassFlag>& flags);

// Whether the conjuncts free of the outer row hold one the table's scan
// cannot take (two columns compared).
bool scan_refuses_where(const Split& split);
// Runs `stmt` (a statement over the subquery's own rows) as
// decorrelated_reads.cc describes; `pairs`, `none_read` and `scan` there.
Result<Batch> run_inner(const CorrelatedSubquery& sub, const Split& split, const sql::SelectStatement& stmt,
                        bool pairs = false, Batch* none_read = nullptr, bool scan = false);

// The rows of a statement over one stored table read by the parallel scan
// of its row groups as run_inner reads them (only the outer keys' rows, only
// the columns `stmt` reads), before the statement runs over them;
// `where_applied`: the read applied its WHERE whole. Not applicable where
// that read does not apply.
struct InnerRows {
  Batch rows;
  bool where_applied = false;
};
FastPath<InnerRows> read_inner_rows(const CorrelatedSubquery& sub, const Split& split, const sql::SelectStatement& stmt,
                                    Batch* none_read);

// The distinct keys of the inner rows numbered 0.., each inner and outer
// row's number (-1: a NULL or NaN key, or an outer key no inner row has).
struct KeyGroups {
  std::vector<int32_t> inner, outer;
  int32_t count = 0;
};

// None when a key pairs columns of two kinds.
Result<std::optional<KeyGroups>> group_keys(const std::vector<ArrayPtr>& inner, const std::vector<ArrayPtr>& outer);
// The first `keys` columns of `read`.
std::vector<ArrayPtr> key_columns(const arrow::RecordBatch& read, size_t keys);

}  // namespace zarn::query::decorrelation_internals
