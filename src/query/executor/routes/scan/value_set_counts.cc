#include "query/executor/routes/scan/value_set_counts.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include "query/executor/context.h"
#include "query/executor/entry.h"
#include "query/executor/expressions/dictionary_combination.h"
#include "query/executor/expressions/evaluator.h"
#include "query/executor/routes/count_metadata.h"
#include "query/executor/routes/route_support.h"
#include "query/executor/select/select_shape.h"
#include "query/executor/select/subqueries.h"
#include "query/sql_parser/expr_text.h"
#include "storage/file/mmap_scan/string_scans.h"
#include "storage/groups/group_codes_build.h"
#include "storage/reads/projected_reads.h"
#include "storage/table/table_storage.h"

namespace zarn::query {

namespace {

using sql::SqlExpr;

// The count's label for COUNT(*) with a WHERE and nothing that orders.
std::optional<std::string> count_label(const RouteInput& in) {
  if (!in.stmt.order_by.empty()) return std::nullopt;
  return filtered_count_label(in.stmt);
}

// Live rows of the file whose text is one of `values`.
FastPath<RouteAnswer> count_values(RouteInput& in, const std::string& label, const std::string& column,
                                   const std::vector<std::string>& values) {
  FastPath<uint64_t> count = storage::mmap_string_in_count(in.table.file_object(), column, values);
  if (!count.ok()) return std::move(count).without_value<RouteAnswer>();
  ZARN_ASSIGN_OR_RETURN(auto row, one_int64_row(label, static_cast<int64_t>(count.value())));
  return RouteAnswer::finished(one_row_answer(std::move(row), in.stmt));
}

// The outer row as a subquery sees it: "_id" and the table's columns (the
// correlation test looks at names only).
std::shared_ptr<arrow::Schema> outer_schema(const storage::TableStorage& table) {
  arrow::FieldVector fields{arrow::field("_id", arrow::utf8())};
  for (const auto& [name, type] : table.column_schema()) fields.push_back(arrow::field(name, arrow::utf8()));
  return arrow::schema(std::move(fields));
}

// The subquery run with the route trace put aside: the route that answers
// it is not the statement's.
Result<ExecutionResult> run_untraced(const sql::SelectStatement& sub, const std::filesystem::path& table_path) {
  RouteTrace outer = take_route_trace();
  Result<ExecutionResult> ran = execute_subquery_select(sub, table_path);
  take_route_trace();
  if (outer.route) {
    arm_route_trace();
    if (!outer.route->empty()) record_route(*outer.route);
    if (outer.note) record_index_fallback_note();
  }
  return ran;
}

bool is_comparison(sql::BinaryOperator op) {
  using Op = sql::BinaryOperator;
  return op == Op::Eq || op == Op::NotEq || op == Op::Lt || op == Op::Le || op == Op::Gt || op == Op::Ge;
}

// The non-literal side of `<expression> <op> <literal>` (either order), when
// it is more than a bare column.
const SqlExpr* compared_expression(const SqlExpr& where) {
  const auto* b = where.as<SqlExpr::BinaryOp>();
  if (!b || !is_comparison(b->op)) return nullptr;
  const SqlExpr& l = sql::without_parens(*b->left);
  const SqlExpr& r = sql::without_parens(*b->right);
  const SqlExpr* e = r.is<SqlExpr::Literal>() ? &l : l.is<SqlExpr::Literal>() ? &r : nullptr;
  if (!e || e->is<SqlExpr::Literal>() || e->is<SqlExpr::Column>()) return nullptr;
  return e;
}

// The one text column every reference of `expr` names as written (with
// its qualifier); none when they name another or no column.
std::optional<std::string> referenced_text_column(const RouteInput& in, const SqlExpr& expr) {
  std::optional<std::string> found;
  bool other = false;
  std::vector<const SqlExpr*> stack{&expr};
  while (!stack.empty() && !other) {
    const SqlExpr* e = stack.back();
    stack.pop_back();
    const std::string* ref = nullptr;
    if (const auto* c = e->as<SqlExpr::Column>()) ref = &c->name;
    if (!ref) ref = column_field(*e);
    if (ref) {
      auto column = plain_text_column(in.table, *ref, in.names);
      other = !column || (found && *found != *column);
      found = std::move(column);
    }
    for_each_child(*e, [&](const SqlExpr& c) { stack.push_back(&c); });
  }
  if (other) return std::nullopt;
  return found;
}

constexpr size_t kMostDistinctTexts = 4096;

}  // namespace

FastPath<RouteAnswer> in_subquery_count(RouteInput& in) {
  const auto label = count_label(in);
  if (!label) return not_applicable;
  const SqlExpr& where = sql::without_parens(*in.stmt.where_clause);
  const auto* node = where.as<SqlExpr::InSubquery>();
  if (!node || node->negated || node->left) return not_applicable;
  const auto column = plain_text_column(in.table, node->column, in.names);
  if (!column || !storage::table_rows_in_file(in.table)) return not_applicable;
  if (!subqueries_uncorrelated(where, *outer_schema(in.table), in.table_path)) return not_applicable;
  // A failing subquery is left to the general road, which reports it as it
  // would (over no rows it never runs it).
  Result<ExecutionResult> ran = run_untraced(*node->stmt, in.table_path);
  if (!ran.ok()) return not_applicable;
  Result<std::shared_ptr<arrow::RecordBatch>> rows = execution_result_to_batch(std::move(ran).value());
  if (!rows.ok()) return not_applicable;
  const arrow::RecordBatch& r = *rows.value();
  // `SELECT *` of a table leads with its row ids: the values are the
  // table's own first column.
  const int first = sql::select_is_plain_star(node->stmt->columns) && r.num_columns() > 1 &&
                            r.schema()->field(0)->name() == "_id"
                        ? 1
                        : 0;
  if (r.num_columns() - first != 1) return not_applicable;
  // Texts only (plain or dictionary encoded): a value of another kind never
  // equals a text.
  std::shared_ptr<arrow::Array> column_values = r.column(first);
  const auto& type = *column_values->type();
  const bool dictionary_texts =
      type.id() == arrow::Type::DICTIONARY &&
      arrow::is_string(static_cast<const arrow::DictionaryType&>(type).value_type()->id());
  if (dictionary_texts || (arrow::is_string(type.id()) && type.id() != arrow::Type::STRING)) {
    auto cast = arrow::compute::Cast(*column_values, arrow::utf8());
    if (!cast.ok()) return not_applicable;
    column_values = std::move(cast).ValueOrDie();
  }
  const auto* texts = dynamic_cast<const arrow::StringArray*>(column_values.get());
  if (!texts) return not_applicable;
  std::vector<std::string> values;
  values.reserve(static_cast<size_t>(texts->length() - texts->null_count()));
  for (int64_t i = 0; i < texts->length(); ++i)
    if (!texts->IsNull(i)) values.emplace_back(texts->GetView(i));
  return count_values(in, *label, *column, values);
}

FastPath<RouteAnswer> dict_scalar_count(RouteInput& in) {
  const auto label = count_label(in);
  if (!label) return not_applicable;
  const SqlExpr& where = sql::without_parens(*in.stmt.where_clause);
  const SqlExpr* expr = compared_expression(where);
  if (!expr) return not_applicable;
  std::vector<std::string> names;
  bool not_eligible = false;
  collect_combination_columns(*expr, names, not_eligible);
  if (not_eligible || names.size() != 1) return not_applicable;
  const auto column = referenced_text_column(in, *expr);
  if (!column || *column != names[0] || !storage::table_rows_in_file(in.table)) return not_applicable;

  auto codes = storage::cached_file_group_codes(in.table, *column, storage::GroupKeyKind::Text);
  if (!codes.ok()) return std::move(codes).without_value<RouteAnswer>();
  const std::shared_ptr<const storage::GroupCodes> record = std::move(codes).value();
  // The codes cover every stored row, deleted ones too: their texts are
  // tested as well, and the scan passes over their rows.
  if (!record || record->null_code || record->wide_null_code || record->values.empty() ||
      record->values.size() > kMostDistinctTexts)
    return not_applicable;

  arrow::StringBuilder b;
  arrow::Status st = b.AppendValues(record->values);
  std::shared_ptr<arrow::Array> distinct;
  st &= b.Finish(&distinct);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  const auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field(*column, arrow::utf8())}),
                                              distinct->length(), {distinct});
  // An error (a text a cast refuses, say) is the general road's to report:
  // it may come from a text only deleted rows hold.
  auto kept = evaluate_predicate(*batch, where);
  if (!kept.ok()) return not_applicable;
  const arrow::BooleanArray& mask = *kept.value();
  std::vector<std::string> values;
  for (int64_t i = 0; i < mask.length(); ++i)
    if (mask.IsValid(i) && mask.Value(i)) values.push_back(record->values[static_cast<size_t>(i)]);
  return count_values(in, *label, *column, values);
}

}  // namespace zarn::query
