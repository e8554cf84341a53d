/*
 * Finds aggregate calls in one statement that can share work and computes their columns together.
 * Calls are first sorted into two kinds by shape: conditional counts keyed by column name, and
 * percentiles keyed by the text of their argument. Each key with at least two calls then gets one
 * shared pass, whose results go into the slots of those calls' indices. A slot left null tells the
 * caller to compute that call by itself, so declining a call is always possible and costs only the
 * sharing.
 */
#include "query/executor/aggregation/batched_calls.h"

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include <arrow/api.h>

#include "common/ascii.h"
#include "query/executor/aggregation/aggregate_functions.h"
#include "query/executor/core/table_names.h"
#include "query/executor/expressions/arrow_kernels.h"
#include "query/sql_parser/expr_text.h"

namespace zarn::query {

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;

// The kind is tested before the value is read, so a literal of any other kind fails to match
// instead of being converted.
bool is_int_literal(const sql::SqlExpr& e, int64_t want) {
  const auto* lit = e.as<sql::SqlExpr::Literal>();
  return lit && lit->value.kind() == data::ValueKind::Int64 && lit->value.as_int64() == want;
}

struct Match {
  std::string column;
  std::string text;
};

// col = 'text' or 'text' = col.
std::optional<Match> text_equality(const sql::SqlExpr& cond) {
  const auto* op = cond.as<sql::SqlExpr::BinaryOp>();
  if (!op || op->op != sql::BinaryOperator::Eq) return std::nullopt;
  // Trying both orders lets the literal stand on either side; two columns or two literals match
  // neither way.
  const sql::SqlExpr* sides[2] = {&*op->left, &*op->right};
  for (int i = 0; i < 2; ++i) {
    const auto* column = sides[i]->as<sql::SqlExpr::Column>();
    const auto* lit = sides[1 - i]->as<sql::SqlExpr::Literal>();
    if (column && lit && lit->value.kind() == data::ValueKind::String) return Match{column->name, lit->value.as_string()};
  }
  return std::nullopt;
}

// SUM(CASE WHEN col = 'text' THEN 1 ELSE 0 END) or SUM(IF(col = 'text', 1, 0)).
std::optional<Match> conditional_count(const AggregateCall& call) {
  if (call.func != AggFunc::Sum || call.distinct || !call.arg || call.counts_nothing) return std::nullopt;
  if (const auto* c = call.arg->as<sql::SqlExpr::Case>()) {
    // ELSE 0 is required: without it unmatched rows would give NULL, and a group with no match
    // would sum to NULL, not 0.
    if (c->when_then.size() != 1 || !c->else_expr || !is_int_literal(c->when_then[0].second, 1) ||
        !is_int_literal(**c->else_expr, 0))
      return std::nullopt;
    return text_equality(c->when_then[0].first);
  }
  if (const auto* f = call.arg->as<sql::SqlExpr::Function>()) {
    if (f->args.size() != 3 || ascii_upper(f->name) != "IF" || !is_int_literal(f->args[1], 1) ||
        !is_int_literal(f->args[2], 0))
      return std::nullopt;
    return text_equality(f->args[0]);
  }
  return std::nullopt;
}

// Counts per group of the rows whose text is each call's literal, for the
// calls (by index) over one UTF-8 column: the column read once.
Status count_matches(const arrow::StringArray& texts, const std::vector<std::pair<size_t, std::string>>& requests,
                     const Groups& groups, std::vector<ArrayPtr>& out) {
  // The keys are views into the strings of `requests`, which must outlive the map. Calls may
  // repeat a text, so each maps to a list: texts a, b, a give a -> {0, 2} and b -> {1}, and a row
  // holding a in group 3 raises counts[0][3] and counts[2][3].
  std::unordered_map<std::string_view, std::vector<size_t>> by_text;
  for (size_t k = 0; k < requests.size(); ++k) by_text[requests[k].second].push_back(k);
  std::vector<std::vector<int64_t>> counts(requests.size(), std::vector<int64_t>(groups.count(), 0));
  const auto& gid = groups.group_of_row;
  for (size_t r = 0; r < gid.size(); ++r) {
    // NULL = 'text' is not true, so the row takes the ELSE 0; it still marks its group present
    // below.
    if (texts.IsNull(static_cast<int64_t>(r))) continue;
    auto hit = by_text.find(texts.GetView(static_cast<int64_t>(r)));
    if (hit == by_text.end()) continue;
    for (size_t k : hit->second) ++counts[k][gid[r]];
  }
  // Every row adds a 0 or a 1, so a group is NULL only when it has no rows.
  std::vector<uint8_t> present(groups.count(), 0);
  for (uint32_t g : gid) present[g] = 1;
  for (size_t k = 0; k < requests.size(); ++k) {
    arrow::Int64Builder b;
    arrow::Status st = b.Reserve(static_cast<int64_t>(groups.count()));
    // The loop stops at the first failed append, and `st` carries that error to the check after
    // Finish.
    for (size_t g = 0; g < groups.count() && st.ok(); ++g) st = present[g] ? b.Append(counts[k][g]) : b.AppendNull();
    ArrayPtr array;
    if (st.ok()) st = b.Finish(&array);
    if (!st.ok()) return invalid_data("{}", st.ToString());
    out[requests[k].first] = std::move(array);
  }
  return ok_status();
}

}  // namespace

Result<ArrayPtr> argument_values(const sql::SqlExpr& arg, const std::shared_ptr<arrow::RecordBatch>& rows,
                                 const StoragePath& table_path) {
  if (const auto* c = arg.as<sql::SqlExpr::Column>()) {
    ArrayPtr values = batch_column_by_name(*rows, c->name);
    if (!values) return not_found("Column: {}", c->name);
    return values;
  }
  return evaluate_select_expr(rows, arg, table_path);
}

Result<std::vector<ArrayPtr>> batched_aggregate_columns(const std::vector<AggregateCall>& calls,
                                                        const std::shared_ptr<arrow::RecordBatch>& rows,
                                                        const Groups& groups, const StoragePath& table_path,
                                                        AggregationBudget& budget) {
  std::vector<ArrayPtr> out(calls.size());
  // Keys are names as written, so x and t.x are counted in separate passes.
  std::map<std::string, std::vector<std::pair<size_t, std::string>>> counts_by_column;
  std::map<std::string, std::vector<size_t>> percentiles_by_arg;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (auto match = conditional_count(calls[i])) {
      counts_by_column[match->column].emplace_back(i, std::move(match->text));
    } else if (calls[i].func == AggFunc::Percentile && !calls[i].distinct && calls[i].arg && !calls[i].counts_nothing) {
      // Arguments that print alike count as the same expression, so one evaluation serves them
      // all.
      percentiles_by_arg[sql::expr_text(*calls[i].arg)].push_back(i);
    }
  }
  for (const auto& [column, requests] : counts_by_column) {
    if (requests.size() < 2) continue;
    // The column as the evaluator finds it; only plain text is counted here.
    const ArrayPtr texts = find_column(*rows, column);
    // Other types, dictionary-encoded text included, keep their null slots; the cast below relies
    // on this test.
    if (!texts || texts->type_id() != arrow::Type::STRING) continue;
    ZARN_TRY(count_matches(static_cast<const arrow::StringArray&>(*texts), requests, groups, out));
  }
  for (const auto& [text, indices] : percentiles_by_arg) {
    if (indices.size() < 2) continue;
    ZARN_ASSIGN_OR_RETURN(ArrayPtr values, argument_values(*calls[indices.front()].arg, rows, table_path));
    std::vector<double> fractions;
    // Fractions follow the order of `indices`, which pairs the results up again: calls 1 and 4
    // with fractions 0.5 and 0.9 receive arrays[0] and arrays[1].
    for (size_t i : indices) fractions.push_back(calls[i].fraction);
    ZARN_ASSIGN_OR_RETURN(auto arrays, percentiles_per_group(values, groups, fractions, &budget));
    for (size_t k = 0; k < indices.size(); ++k) out[indices[k]] = std::move(arrays[k]);
  }
  return out;
}

}  // namespace zarn::query
