/*
 * Narrows a grouped query to the groups its LIMIT can show: one function reads from the statement
 * how many leading keys are needed, the other sorts the candidate keys and returns that many of
 * their codes.
 */
#include "query/executor/routes/group/key_order_picks.h"

#include <arrow/api.h>

#include "query/executor/core/table_names.h"
#include "query/executor/select/ordering.h"

namespace zarn::query::routes {

std::optional<uint64_t> leading_key_budget(const sql::SelectStatement& stmt, const std::string& key) {
  if (!stmt.limit || stmt.having || stmt.order_by.empty()) return std::nullopt;
  const sql::OrderByClause& order = stmt.order_by[0];
  if (order_position(order)) return std::nullopt;
  if (order.expr) {
    auto* column = sql::without_parens(*order.expr).as<sql::SqlExpr::Column>();
    if (!column || bare_name(column->name) != key) return std::nullopt;
  } else if (bare_name(order.column) != key) {
    return std::nullopt;
  }
  // The name must not be a select item's of something else.
  for (const auto& item : stmt.columns) {
    // With key k, `k AS k` passes but `v AS k` declines, since ORDER BY k could then mean v.
    if (auto* a = item.as<sql::SelectColumn::ColumnAlias>();
        a && trim_double_quotes(a->alias) == key && bare_name(a->column) != key)
      return std::nullopt;
    if (auto* a = item.as<sql::SelectColumn::Aggregate>(); a && a->alias && trim_double_quotes(*a->alias) == key)
      return std::nullopt;
    if (auto* e = item.as<sql::SelectColumn::Expression>(); e && e->alias && trim_double_quotes(*e->alias) == key)
      return std::nullopt;
  }
  const uint64_t offset = stmt.offset.value_or(0);
  // Compares the offset with the room left under UINT64_MAX, so the sum below cannot wrap; LIMIT
  // 10 OFFSET 20 gives 30.
  if (*stmt.limit == 0 || offset > UINT64_MAX - *stmt.limit) return std::nullopt;
  return *stmt.limit + offset;
}

Result<std::vector<uint16_t>> first_codes_in_order(const std::vector<uint16_t>& candidates,
                                                   const std::shared_ptr<arrow::Array>& keys, const std::string& name,
                                                   const sql::OrderByClause& order, uint64_t budget) {
  auto batch =
      arrow::RecordBatch::Make(arrow::schema({arrow::field(name, keys->type(), true)}), keys->length(), {keys});
  // The batch knows the key only as `name`, so the copied item drops its expression and keeps its
  // direction.
  sql::OrderByClause by_name = order;
  by_name.column = name;
  by_name.expr.reset();
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> positions, order_indices(batch, {by_name}));
  // The cast below relies on this type check, and equal lengths keep row i paired with
  // candidates[i].
  if (!positions || positions->type_id() != arrow::Type::UINT64 ||
      positions->length() != static_cast<int64_t>(candidates.size()))
    return invalid_data("key order: {} positions for {} codes", positions ? positions->length() : 0,
                        candidates.size());
  const auto& at = static_cast<const arrow::UInt64Array&>(*positions);
  std::vector<uint16_t> out;
  // Candidates {7, 3, 5} with keys {30, 10, 20}, ascending, give positions 1, 2, 0; a budget of 2
  // returns {3, 5}.
  for (int64_t i = 0; i < at.length() && out.size() < budget; ++i) out.push_back(candidates[at.Value(i)]);
  return out;
}

}  // namespace zarn::query::routes
