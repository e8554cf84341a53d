#include "query/executor/routes/scan/value_set_counts.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "kernels/group_kernels.h"
#include "query/executor/core/context.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/core/table_names.h"
#include "query/executor/expressions/dictionary_combination.h"
#include "query/executor/expressions/evaluator.h"
#include "query/executor/joins/hashing/join_keys.h"
#include "query/executor/routes/count_metadata.h"
#include "query/executor/routes/route_support.h"
#include "query/executor/select/select_shape.h"
#include "query/executor/select/subqueries/subqueries.h"
#include "query/sql_parser/expr_text.h"
#include "storage/api/mapped_kernels.h"
#include "storage/api/merged_reads.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query {

namespace {

using sql::SqlExpr;

// The count's label for COUNT(*) with a WHERE and nothing that orders.
std::optional<std::string> count_label(const RouteInput& in) {
  if (!in.stmt.order_by.empty()) return std::nullopt;
  return filtered_count_label(in.stmt);
}

// Live rows of the file whose key is one of `wanted` (texts of a text
// column, numbers of an Int64 one), through the column's group codes: the
// live rows of each code counted side by side, then the codes of wanted
// values added. Not applicable when the column has no codes (too many
// values, another kind) or they cover other rows.
template <class Value>
FastPath<uint64_t> count_by_codes(storage::TableStorage& table, const std::string& column,
                                  const std::vector<Value>& wanted) {
  constexpr bool kText = std::is_same_v<Value, std::string>;
  if (wanted.empty()) return not_applicable;
  auto codes = storage::cached_file_group_codes(
      table, column, kText ? storage::GroupKeyKind::Text : storage::GroupKeyKind::Integer);
  if (!codes.ok()) return std::move(codes).without_value<uint64_t>();
  const std::shared_ptr<const storage::GroupCodes> record = std::move(codes).value();
  if (!record) return not_applicable;
  const auto& values = [&]() -> const auto& {
    if constexpr (kText) return record->values;
    else return record->numbers;
  }();
  if (values.empty() || record->row_count != record->codes.size()) return not_applicable;
  const auto count = static_cast<uint32_t>(values.size());
  FastPath<storage::GroupCodeCounts> counted = storage::count_group_codes(table.file_object(), *record, count);
  if (!counted.ok()) return std::move(counted).without_value<uint64_t>();
  std::vector<Value> sorted = wanted;
  std::sort(sorted.begin(), sorted.end());
  uint64_t rows = 0;
  for (uint32_t c = 0; c < count; ++c) {
    if (record->null_code == c || counted.value().rows[c] == 0) continue;
    if (std::binary_search(sorted.begin(), sorted.end(), values[c])) rows += counted.value().rows[c];
  }
  return rows;
}

FastPath<RouteAnswer> counted_answer(RouteInput& in, const std::string& label, FastPath<uint64_t> count) {
  if (!count.ok()) return std::move(count).without_value<RouteAnswer>();
  ZARN_ASSIGN_OR_RETURN(auto row, one_int64_row(label, static_cast<int64_t>(count.value())));
  return RouteAnswer::finished(one_row_answer(std::move(row), in.stmt));
}

// Live rows of the file whose text is one of `values`: by the column's
// group codes, else by the string scan.
FastPath<RouteAnswer> count_values(RouteInput& in, const std::string& label, const std::string& column,
                                   const std::vector<std::string>& values) {
  FastPath<uint64_t> count = count_by_codes(in.table, column, values);
  if (!count.applicable()) count = storage::mmap_string_in_count(in.table.file_object(), column, values);
  return counted_answer(in, label, std::move(count));
}

// The outer row as a subquery sees it: "_id" and the table's columns (the
// correlation test looks at names only).
std::shared_ptr<arrow::Schema> outer_schema(const BoundSelect& bound) {
  arrow::FieldVector fields;
  for (const std::string& name : bound.column_names_with_id()) fields.push_back(arrow::field(name, arrow::utf8()));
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
      auto column = plain_text_column(in.bound, *ref);
      other = !column || (found && *found != *column);
      found = std::move(column);
    }
    for_each_child(*e, [&](const SqlExpr& c) { stack.push_back(&c); });
  }
  if (other) return std::nullopt;
  return found;
}

constexpr size_t kMostDistinctTexts = 4096;

// The non-NULL texts of a column of texts (plain or dictionary encoded), in
// row order; none for a column of another kind.
std::optional<std::vector<std::string>> non_null_texts(std::shared_ptr<arrow::Array> column) {
  const auto& type = *column->type();
  const bool dictionary_texts =
      type.id() == arrow::Type::DICTIONARY &&
      arrow::is_string(static_cast<const arrow::DictionaryType&>(type).value_type()->id());
  if (dictionary_texts || (arrow::is_string(type.id()) && type.id() != arrow::Type::STRING)) {
    auto cast = arrow::compute::Cast(*column, arrow::utf8());
    if (!cast.ok()) return std::nullopt;
    column = std::move(cast).ValueOrDie();
  }
  const auto* texts = dynamic_cast<const arrow::StringArray*>(column.get());
  if (!texts) return std::nullopt;
  std::vector<std::string> values;
  values.reserve(static_cast<size_t>(texts->length() - texts->null_count()));
  for (int64_t i = 0; i < texts->length(); ++i)
    if (!texts->IsNull(i)) values.emplace_back(texts->GetView(i));
  return values;
}

// The integers of a column of numbers that `=` can find in an integer
// column: integers as they are, floats only where integral (any other float
// equals no integer, nor does NaN); none for a column of another kind or an
// unsigned value beyond the signed range.
std::optional<std::vector<int64_t>> integer_keys(const arrow::Array& column) {
  std::vector<int64_t> out;
  if (arrow::is_floating(column.type_id())) {
    auto cast = arrow::compute::Cast(column, arrow::float64());
    if (!cast.ok()) return std::nullopt;
    const auto& floats = static_cast<const arrow::DoubleArray&>(**cast);
    // Doubles in [-2^63, 2^63) are exactly the ones an int64 holds.
    constexpr double kTwo63 = 9223372036854775808.0;
    for (int64_t i = 0; i < floats.length(); ++i) {
      const double v = floats.Value(i);
      if (!floats.IsNull(i) && std::trunc(v) == v && v >= -kTwo63 && v < kTwo63) out.push_back(int64_t(v));
    }
    return out;
  }
  if (!arrow::is_integer(column.type_id())) return std::nullopt;
  auto cast = arrow::compute::Cast(column, arrow::int64());
  if (!cast.ok()) return std::nullopt;
  const auto& ints = static_cast<const arrow::Int64Array&>(**cast);
  for (int64_t i = 0; i < ints.length(); ++i)
    if (!ints.IsNull(i)) out.push_back(ints.Value(i));
  return out;
}

bool names_row_id(std::string_view name) {
  name = trim_double_quotes(name);
  return name == "_id" || name.ends_with("._id");
}

// A correlated EXISTS reduced to one equality of an inner column with an
// outer one: the inner rows' keys are the values the outer column must hold.
struct ExistsKeys {
  std::string inner_key;    // as written in the subquery
  std::string outer_ref;    // as written, its last segment the outer column
  std::optional<sql::SqlExpr> inner_where;  // the conjuncts free of the outer row
};

// The select list of an EXISTS is never read; only items that cannot fail
// (a literal, `*`, a column of the subquery's table) may be left unread.
bool quiet_items(const sql::SelectStatement& sub, const std::vector<std::string>& inner_columns) {
  for (const auto& item : sub.columns) {
    const auto* e = item.as<sql::SelectColumn::Expression>();
    const auto* c = item.as<sql::SelectColumn::Column>();
    std::string_view name = c ? trim_double_quotes(c->name) : std::string_view();
    if (size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
    const bool quiet =
        item.as<sql::SelectColumn::All>() || (e && e->expr.is<SqlExpr::Literal>()) ||
        (c && std::find(inner_columns.begin(), inner_columns.end(), name) != inner_columns.end());
    if (!quiet) return false;
  }
  return true;
}

std::optional<ExistsKeys> exists_keys(const RouteInput& in, const sql::SelectStatement& sub) {
  if (!sub.where_clause || !sub.joins.empty() || !sub.group_by.empty() || !sub.group_by_exprs.empty() ||
      sub.having || sub.limit || sub.offset || !sub.order_by.empty() || sub.distinct_on ||
      sub.window_row_number_limit || !sub.from || !sub.from->as<sql::FromItem::Table>())
    return std::nullopt;
  auto path = subquery_table_path(sub, in.table_path);
  if (!path) return std::nullopt;
  // A table that cannot be opened (none of that name) is the general road's
  // to report.
  auto inner_table = get_or_open_table_storage(*path);
  if (!inner_table.ok()) return std::nullopt;
  std::vector<std::string> inner_columns{"_id"};
  for (const auto& [name, type] : (*inner_table)->column_schema()) inner_columns.push_back(name);
  if (!quiet_items(sub, inner_columns)) return std::nullopt;
  const auto outer = outer_schema(in.bound);
  const std::vector<std::string> refs = correlated_outer_columns(sub, *outer, &inner_columns, in.table_path);
  if (refs.empty()) return std::nullopt;
  auto is_outer = [&](const std::string& name) {
    return std::find(refs.begin(), refs.end(), trim_double_quotes(name)) != refs.end();
  };
  ExistsKeys out;
  std::vector<const SqlExpr*> plain;
  bool keyed = false;
  for (const SqlExpr* c : conjuncts_of(*sub.where_clause)) {
    if (contains_subquery(*c)) return std::nullopt;
    sql::SelectStatement probe;
    probe.from = sub.from;
    probe.where_clause = *c;
    if (correlated_outer_columns(probe, *outer, &inner_columns, in.table_path).empty()) {
      plain.push_back(c);
      continue;
    }
    // The one conjunct naming the outer row must be the key equality: any
    // other reference to it would need the outer row's other values.
    const auto* eq = c->as<SqlExpr::BinaryOp>();
    if (keyed || !eq || eq->op != sql::BinaryOperator::Eq) return std::nullopt;
    const auto* l = sql::without_parens(*eq->left).as<SqlExpr::Column>();
    const auto* r = sql::without_parens(*eq->right).as<SqlExpr::Column>();
    if (!l || !r || is_outer(l->name) == is_outer(r->name)) return std::nullopt;
    const auto* inner = is_outer(l->name) ? r : l;
    const auto* outer_side = inner == l ? r : l;
    if (names_row_id(inner->name) || names_row_id(outer_side->name)) return std::nullopt;
    out.inner_key = std::string(trim_double_quotes(inner->name));
    out.outer_ref = std::string(trim_double_quotes(outer_side->name));
    keyed = true;
  }
  if (!keyed) return std::nullopt;
  out.inner_where = joins::and_all(plain);
  return out;
}

}  // namespace

FastPath<RouteAnswer> exists_count(RouteInput& in) {
  const auto label = count_label(in);
  if (!label) return not_applicable;
  const auto* node = sql::without_parens(*in.stmt.where_clause).as<SqlExpr::ExistsSubquery>();
  if (!node || !storage::table_rows_in_file(in.table)) return not_applicable;
  auto keys = exists_keys(in, *node->stmt);
  if (!keys) return not_applicable;
  // The outer column, as the outer row's lookup finds it: by its last segment.
  std::string outer = keys->outer_ref;
  if (size_t dot = outer.rfind('.'); dot != std::string::npos) outer = outer.substr(dot + 1);
  const auto type = in.bound.column(outer).type;
  const bool text = type == storage::DataType::String;
  const bool integer = type == storage::DataType::Int8 || type == storage::DataType::Int16 ||
                       type == storage::DataType::Int32 || type == storage::DataType::Int64;
  if (!text && !integer) return not_applicable;
  if (text && !plain_text_column(in.bound, outer)) return not_applicable;

  sql::SelectStatement read;
  read.from = node->stmt->from;
  read.where_clause = keys->inner_where;
  read.columns.push_back(sql::SelectColumn{sql::SelectColumn::Column{keys->inner_key}});
  // A failing subquery is left to the general road, which reports it as it
  // would.
  Result<ExecutionResult> ran = run_untraced(read, in.table_path);
  if (!ran.ok()) return not_applicable;
  Result<std::shared_ptr<arrow::RecordBatch>> rows = execution_result_to_batch(std::move(ran).value());
  if (!rows.ok() || rows.value()->num_columns() != 1) return not_applicable;
  const std::shared_ptr<arrow::Array>& inner = rows.value()->column(0);
  // Keys of another kind than the outer column's decline even when there
  // are none: the general road then compares a text with a number per
  // outer row, which may fail.
  if (text) {
    auto values = non_null_texts(inner);
    if (!values) return not_applicable;
    return count_values(in, *label, outer, *values);
  }
  auto values = integer_keys(*inner);
  if (!values) return not_applicable;
  FastPath<uint64_t> count = not_applicable;
  if (type == storage::DataType::Int64) count = count_by_codes(in.table, outer, *values);
  if (!count.applicable()) count = storage::count_integers_in(in.table, outer, *values);
  return counted_answer(in, *label, std::move(count));
}

FastPath<RouteAnswer> in_subquery_count(RouteInput& in) {
  const auto label = count_label(in);
  if (!label) return not_applicable;
  const SqlExpr& where = sql::without_parens(*in.stmt.where_clause);
  const auto* node = where.as<SqlExpr::InSubquery>();
  if (!node || node->negated || node->left) return not_applicable;
  const auto column = plain_text_column(in.bound, node->column);
  if (!column || !storage::table_rows_in_file(in.table)) return not_applicable;
  if (!subqueries_uncorrelated(where, *outer_schema(in.bound), in.table_path)) return not_applicable;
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
  // Texts only: a value of another kind never equals a text.
  auto values = non_null_texts(r.column(first));
  if (!values) return not_applicable;
  return count_values(in, *label, *column, *values);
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
