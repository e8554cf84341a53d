#include "query/executor/routes/route_support.h"

#include <arrow/api.h>

#include <vector>

#include "query/executor/aggregation/driver.h"
#include "query/executor/window/window_functions.h"
#include "storage/file/log/row_log.h"
#include "storage/table/table_storage.h"

namespace zarn::query {

namespace {

using sql::SqlExpr;

const SqlExpr& unwrap(const SqlExpr& e) {
  const SqlExpr* p = &e;
  while (auto* paren = p->as<SqlExpr::Paren>()) p = &*paren->expr;
  return *p;
}

std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

std::optional<int64_t> integer_literal(const SqlExpr& e) {
  const auto* lit = unwrap(e).as<SqlExpr::Literal>();
  if (!lit) return std::nullopt;
  switch (lit->value.kind()) {
    case data::ValueKind::Int8: return lit->value.as_int8();
    case data::ValueKind::Int16: return lit->value.as_int16();
    case data::ValueKind::Int32: return lit->value.as_int32();
    case data::ValueKind::Int64: return lit->value.as_int64();
    default: return std::nullopt;
  }
}

bool is_id_column(const SqlExpr& e) {
  const auto* c = unwrap(e).as<SqlExpr::Column>();
  return c && trim_quotes(c->name) == "_id";
}

std::optional<uint64_t> id_equality(const SqlExpr& e) {
  const auto* b = e.as<SqlExpr::BinaryOp>();
  if (!b || b->op != sql::BinaryOperator::Eq) return std::nullopt;
  std::optional<int64_t> v;
  if (is_id_column(*b->left)) v = integer_literal(*b->right);
  else if (is_id_column(*b->right)) v = integer_literal(*b->left);
  if (!v || *v < 0) return std::nullopt;
  return uint64_t(*v);
}

bool holds_scalar_subquery(const SqlExpr& root) {
  std::vector<const SqlExpr*> stack{&root};
  while (!stack.empty()) {
    const SqlExpr* e = stack.back();
    stack.pop_back();
    if (e->is<SqlExpr::ScalarSubquery>()) return true;
    if (auto* b = e->as<SqlExpr::BinaryOp>()) {
      stack.push_back(&*b->left);
      stack.push_back(&*b->right);
    } else if (auto* u = e->as<SqlExpr::UnaryOp>()) {
      stack.push_back(&*u->expr);
    } else if (auto* c = e->as<SqlExpr::Case>()) {
      for (const auto& [w, t] : c->when_then) {
        stack.push_back(&w);
        stack.push_back(&t);
      }
      if (c->else_expr) stack.push_back(&**c->else_expr);
    } else if (auto* bt = e->as<SqlExpr::Between>()) {
      stack.push_back(&*bt->low);
      stack.push_back(&*bt->high);
    } else if (auto* f = e->as<SqlExpr::Function>()) {
      for (const auto& a : f->args) stack.push_back(&a);
    } else if (auto* cs = e->as<SqlExpr::Cast>()) {
      stack.push_back(&*cs->expr);
    } else if (auto* p = e->as<SqlExpr::Paren>()) {
      stack.push_back(&*p->expr);
    } else if (auto* ai = e->as<SqlExpr::ArrayIndex>()) {
      stack.push_back(&*ai->array);
      stack.push_back(&*ai->index);
    } else if (auto* w = e->as<SqlExpr::Window>()) {
      for (const auto& a : w->args) stack.push_back(&a);
    }
  }
  return false;
}

}  // namespace

std::optional<uint64_t> scan_row_budget(const sql::SelectStatement& s) {
  if (!s.limit || !s.order_by.empty() || statement_aggregates(s) || has_window_items(s)) return std::nullopt;
  const uint64_t off = s.offset.value_or(0);
  return *s.limit > UINT64_MAX - off ? UINT64_MAX : *s.limit + off;
}

std::optional<uint64_t> plain_scan_row_budget(const sql::SelectStatement& s) {
  if (!s.limit || s.where_clause || !s.order_by.empty() || !s.group_by.empty() || !s.group_by_exprs.empty() ||
      s.having || s.distinct || s.distinct_on || !s.joins.empty())
    return std::nullopt;
  for (const auto& c : s.columns) {
    using C = sql::SelectColumn;
    if (!(c.as<C::All>() || c.as<C::AllExclude>() || c.as<C::AllReplace>() || c.as<C::Columns>() ||
          c.as<C::Column>() || c.as<C::ColumnAlias>()))
      return std::nullopt;
  }
  const uint64_t off = s.offset.value_or(0);
  return *s.limit > UINT64_MAX - off ? UINT64_MAX : *s.limit + off;
}

bool select_has_scalar_subquery(const sql::SelectStatement& stmt) {
  for (const auto& c : stmt.columns)
    if (const auto* e = c.as<sql::SelectColumn::Expression>(); e && holds_scalar_subquery(e->expr)) return true;
  return false;
}

RouteFacts route_facts(const storage::TableStorage& table, const sql::SelectStatement& stmt,
                       const std::filesystem::path& table_path) {
  RouteFacts facts;
  facts.pending_rows = !table.buffer_is_empty();
  facts.pending_changes = table.has_pending_writes() || storage::has_delta_file(table_path.string());
  facts.scalar_subquery = select_has_scalar_subquery(stmt);
  return facts;
}

std::optional<uint64_t> id_point_of(const sql::SqlExpr& where) {
  std::vector<const SqlExpr*> stack{&unwrap(where)};
  while (!stack.empty()) {
    const SqlExpr& e = *stack.back();
    stack.pop_back();
    if (auto id = id_equality(e)) return id;
    if (auto* b = e.as<SqlExpr::BinaryOp>(); b && b->op == sql::BinaryOperator::And) {
      stack.push_back(&unwrap(*b->right));
      stack.push_back(&unwrap(*b->left));
    }
  }
  return std::nullopt;
}

Result<std::shared_ptr<arrow::RecordBatch>> one_int64_row(const std::string& name, int64_t value) {
  arrow::Int64Builder b;
  std::shared_ptr<arrow::Array> column;
  arrow::Status st = b.Append(value);
  if (st.ok()) st = b.Finish(&column);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return arrow::RecordBatch::Make(arrow::schema({arrow::field(name, arrow::int64(), false)}), 1, {column});
}

ExecutionResult one_row_answer(std::shared_ptr<arrow::RecordBatch> row, const sql::SelectStatement& s) {
  if (s.offset.value_or(0) >= 1 || (s.limit && *s.limit == 0)) return ExecutionResult::empty(row->schema());
  return ExecutionResult::of_batch(std::move(row));
}

}  // namespace zarn::query
