/*
 * Checks the literals of a WHERE by trial. An explicit stack walks the expression through
 * parentheses, NOT, AND and OR down to the leaves that set a column against literals. Each such
 * leaf has its column resolved to a name and an Arrow type, and is skipped when its literals
 * already have that column's kind. Otherwise the leaf is evaluated over a made-up batch of one
 * row. The value of that evaluation is dropped and only an error counts: the first one ends the
 * walk and becomes the result.
 */
#include "query/executor/select/where_literals.h"

#include <arrow/api.h>

#include <optional>

#include "common/memory.h"
#include "query/executor/select/expressions.h"
#include "storage/api/merged_reads.h"

namespace zarn::query {

namespace {

using sql::SqlExpr;

// Strips every quote at either end, not just one pair, and returns a view into the caller's text.
std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// A column reference resolved against the table: the name the table spells
// and the Arrow type every read gives it.
struct ProbeColumn {
  std::string name;
  std::shared_ptr<arrow::DataType> type;
};

std::optional<ProbeColumn> resolve(const storage::TableStorage& table, const std::vector<std::string>& names,
                                   std::string_view ref) {
  // For `"t"."c"` the outer trim leaves `t"."c`; the split at the last dot then gives `t"` and
  // `"c"`, and trimming each part again gives t and c. With `s.t.c` the qualifier is `s.t`, which
  // must equal one of the names as a whole.
  std::string_view text = trim_quotes(ref);
  if (auto dot = text.rfind('.'); dot != std::string_view::npos) {
    const std::string_view qualifier = trim_quotes(text.substr(0, dot));
    bool known = false;
    for (const auto& n : names) known = known || qualifier == n;
    // A qualifier outside the given names may mean another table, so the leaf is passed over
    // rather than checked against a column here that happens to share the name.
    if (!known) return std::nullopt;
    text = trim_quotes(text.substr(dot + 1));
  }
  if (text == "_id") return ProbeColumn{"_id", arrow::int64()};
  const std::optional<storage::DataType> type = table.has_column(text);
  if (!type) return std::nullopt;
  // Only kinds every read gives in one Arrow type: narrower integers, dates
  // and the rest may come in another, which the evaluator treats otherwise.
  switch (*type) {
    case storage::DataType::Bool: return ProbeColumn{std::string(text), arrow::boolean()};
    case storage::DataType::Int64: return ProbeColumn{std::string(text), arrow::int64()};
    case storage::DataType::Float64: return ProbeColumn{std::string(text), arrow::float64()};
    case storage::DataType::String: return ProbeColumn{std::string(text), arrow::utf8()};
    default: return std::nullopt;
  }
}

// A literal of the column's own kind, which every comparison takes as it is:
// no need to ask the evaluator (long OR chains and IN lists stay cheap).
bool own_kind(const ProbeColumn& column, const data::Value& v) {
  using data::ValueKind;
  // Float64 columns fall to the default, so their literals are put to the evaluator. So is 1.5
  // against an Int64 column.
  switch (column.type->id()) {
    case arrow::Type::INT64:
      return v.kind() == ValueKind::Int64 || v.kind() == ValueKind::Int32 || v.kind() == ValueKind::Int16 ||
             v.kind() == ValueKind::Int8;
    case arrow::Type::STRING: return v.kind() == ValueKind::String;
    case arrow::Type::BOOL: return v.kind() == ValueKind::Bool;
    default: return false;
  }
}

// Only a bare literal can match: `-5` is a UnaryOp, so it is probed even against an integer
// column.
bool own_kind(const ProbeColumn& column, const SqlExpr& e) {
  const auto* lit = e.as<SqlExpr::Literal>();
  return lit && own_kind(column, lit->value);
}

bool is_literal(const SqlExpr& e) {
  if (e.is<SqlExpr::Literal>()) return true;
  const auto* u = e.as<SqlExpr::UnaryOp>();
  return u && u->op == sql::UnaryOperator::Minus && u->expr->is<SqlExpr::Literal>();
}

// One non-null row of the column's kind (0, false or the empty text).
Result<std::shared_ptr<arrow::RecordBatch>> probe_row(const ProbeColumn& column) {
  std::unique_ptr<arrow::ArrayBuilder> builder;
  std::shared_ptr<arrow::Array> array;
  arrow::Status st = arrow::MakeBuilder(memory::arrow_pool(), column.type, &builder);
  if (st.ok()) st = builder->AppendEmptyValue();
  if (st.ok()) st = builder->Finish(&array);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return arrow::RecordBatch::Make(arrow::schema({arrow::field(column.name, column.type, false)}), 1, {array});
}

// The leaf must name its column exactly as `column.name`, the only field the probe row has.
Status probe(const ProbeColumn& column, const SqlExpr& leaf) {
  ZARN_ASSIGN_OR_RETURN(auto row, probe_row(column));
  auto answer = evaluate_select_expr(row, leaf);
  if (!answer.ok()) return std::move(answer).error();
  return ok_status();
}

}  // namespace

Status validate_where_literals(const storage::TableStorage& table, const SqlExpr& where,
                               const std::vector<std::string>& table_names) {
  // A stack of pointers into `where` instead of recursion, so a deep OR chain does not use up the
  // call stack.
  std::vector<const SqlExpr*> todo{&where};
  while (!todo.empty()) {
    const SqlExpr& e = *todo.back();
    todo.pop_back();
    if (auto* p = e.as<SqlExpr::Paren>()) {
      todo.push_back(&*p->expr);
    } else if (auto* u = e.as<SqlExpr::UnaryOp>(); u && u->op == sql::UnaryOperator::Not) {
      todo.push_back(&*u->expr);
    } else if (auto* b = e.as<SqlExpr::BinaryOp>()) {
      if (b->op == sql::BinaryOperator::And || b->op == sql::BinaryOperator::Or) {
        // The right side is pushed first so that the left is popped first: leaves are visited left
        // to right, and with two bad literals the leftmost one gives the error.
        todo.push_back(&*b->right);
        todo.push_back(&*b->left);
        continue;
      }
      // Relies on the declaration order of BinaryOperator: operators declared after Ge are not
      // probed.
      if (b->op > sql::BinaryOperator::Ge) continue;
      const bool left_column = b->left->is<SqlExpr::Column>() && is_literal(*b->right);
      const bool right_column = b->right->is<SqlExpr::Column>() && is_literal(*b->left);
      if (!left_column && !right_column) continue;
      const auto& ref = (left_column ? *b->left : *b->right).as<SqlExpr::Column>()->name;
      auto column = resolve(table, table_names, ref);
      if (!column || own_kind(*column, left_column ? *b->right : *b->left)) continue;
      // The reference `t.a` becomes plain `a` to match the probe row's field. The operands keep
      // their sides, so `5 < a` is not turned round.
      SqlExpr leaf = e;
      auto* copy = leaf.as<SqlExpr::BinaryOp>();
      (left_column ? *copy->left : *copy->right) = SqlExpr(SqlExpr::Column{column->name});
      ZARN_TRY(probe(*column, leaf));
    } else if (auto* in = e.as<SqlExpr::In>()) {
      auto column = resolve(table, table_names, in->column);
      if (!column) continue;
      bool all_own = true;
      // NULL entries pass, and an empty list leaves the flag true. Over an Int64 column `IN (1,
      // NULL)` is skipped, while `IN (1, 'x')` is probed with its whole list.
      for (const auto& v : in->values) all_own = all_own && (v.is_null() || own_kind(*column, v));
      if (all_own) continue;
      ZARN_TRY(probe(*column, SqlExpr(SqlExpr::In{column->name, in->values, in->negated})));
    } else if (auto* bt = e.as<SqlExpr::Between>()) {
      if (!is_literal(*bt->low) || !is_literal(*bt->high)) continue;
      auto column = resolve(table, table_names, bt->column);
      // Both bounds must be of the column's kind to skip the probe: over an Int64 column `BETWEEN
      // 1 AND 2.5` is evaluated.
      if (!column || (own_kind(*column, *bt->low) && own_kind(*column, *bt->high))) continue;
      SqlExpr leaf = e;
      leaf.as<SqlExpr::Between>()->column = column->name;
      ZARN_TRY(probe(*column, leaf));
    }
  }
  return ok_status();
}

}  // namespace zarn::query
