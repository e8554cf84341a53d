// What the files answering subqueries share: the subquery's own tables'
// columns and outer references (outer_references.cc), and the answers of
// IN, EXISTS and scalar subqueries over a batch of outer rows, one per row
// (subquery_answers.cc), as resolve_subqueries adds them to the batch.
#pragma once

#include <arrow/api.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "query/executor/select/subqueries/decorrelation.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::subquery_internals {

using sql::SqlExpr;
using Batch = std::shared_ptr<arrow::RecordBatch>;

// The columns of the subquery's own tables (and "_id"); none unless every
// FROM and JOIN item is a table that exists.
std::optional<std::vector<std::string>> own_columns(const sql::SelectStatement& sub,
                                                    const std::filesystem::path& table_path);

// The subquery's outer references and, when every FROM and JOIN item is a
// table that exists, its tables' columns.
struct Correlation {
  std::optional<std::vector<std::string>> inner_columns;
  std::vector<std::string> refs;

  // The subquery as the once-for-all-rows road takes it, when it is correlated.
  std::optional<CorrelatedSubquery> once(const sql::SelectStatement& sub, const arrow::RecordBatch& outer,
                                         const std::filesystem::path& table_path) const {
    if (refs.empty() || !inner_columns) return std::nullopt;
    return CorrelatedSubquery{sub, outer, refs, *inner_columns, table_path};
  }
};

Correlation correlation_of(const sql::SelectStatement& sub, const arrow::RecordBatch& outer,
                           const std::filesystem::path& table_path);

// IN and NOT IN by SQL's three-valued rule: against no rows the answer is
// false (NOT IN: true); otherwise a NULL left value, or a value matching no
// row of a subquery that returned a NULL, is unknown (NULL) either way.
Result<std::shared_ptr<arrow::Array>> in_subquery(const SqlExpr::InSubquery& node, const arrow::RecordBatch& outer,
                                                  const std::filesystem::path& table_path);
// One flag per outer row: whether the subquery has a row for it.
Result<std::shared_ptr<arrow::Array>> exists_subquery(const SqlExpr::ExistsSubquery& node,
                                                      const arrow::RecordBatch& outer,
                                                      const std::filesystem::path& table_path);
// One value per outer row. Rows answered by columns of one type keep that
// type; mixed answers widen as numbers, then text, then booleans.
Result<std::shared_ptr<arrow::Array>> scalar_subquery(const SqlExpr::ScalarSubquery& node,
                                                      const arrow::RecordBatch& outer,
                                                      const std::filesystem::path& table_path);

// A literal expression of the value.
inline SqlExpr literal(data::Value v) { return SqlExpr(SqlExpr::Literal{std::move(v)}); }

}  // namespace zarn::query::subquery_internals
