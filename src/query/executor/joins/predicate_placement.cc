/*
 * Answers by recursive walks over the expression tree whether a condition can be computed from one
 * input, and whether it rejects rows whose columns are NULL. The two tests are independent, and
 * neither changes the tree or the batch. Both are conservative: a node kind that is not listed
 * gives false. A new expression kind therefore counts as unsuitable until it is added here.
 */
#include "query/executor/joins/predicate_placement.h"

#include <arrow/api.h>

#include <algorithm>

namespace zarn::query::joins {

using sql::SqlExpr;

std::optional<std::vector<std::string>> table_source_qualifiers(const sql::FromItem& item) {
  const auto* t = item.as<sql::FromItem::Table>();
  if (!t) return std::nullopt;
  // An aliased table goes by its alias alone: `t a JOIN t` reads t twice,
  // and t.x is the second one's.
  return std::vector<std::string>{t->alias.value_or(t->table)};
}

namespace {

bool column_fits(const arrow::RecordBatch& batch, const std::string& text, const std::vector<std::string>& qualifiers) {
  std::string name = text;
  // Splits at the last dot, so "s.t.x" needs the qualifier "s.t" and the column "x". The
  // comparison is exact, case included.
  if (size_t dot = text.rfind('.'); dot != std::string::npos) {
    if (std::find(qualifiers.begin(), qualifiers.end(), text.substr(0, dot)) == qualifiers.end()) return false;
    name = text.substr(dot + 1);
  }
  // GetFieldIndex returns -1 for a duplicated name as well as for an absent one; the second lookup
  // lets duplicates count as present.
  return batch.schema()->GetFieldIndex(name) >= 0 || !batch.schema()->GetAllFieldsByName(name).empty();
}

}  // namespace

bool expr_fits_side(const arrow::RecordBatch& batch, const SqlExpr& e, const std::vector<std::string>& q) {
  auto fits = [&](const SqlExpr& x) { return expr_fits_side(batch, x, q); };
  if (auto* c = e.as<SqlExpr::Column>()) return column_fits(batch, c->name, q);
  if (auto* l = e.as<SqlExpr::Like>()) return column_fits(batch, l->column, q);
  if (auto* r = e.as<SqlExpr::Regexp>()) return column_fits(batch, r->column, q);
  if (auto* in = e.as<SqlExpr::In>()) return column_fits(batch, in->column, q);
  if (auto* bt = e.as<SqlExpr::Between>()) return column_fits(batch, bt->column, q) && fits(*bt->low) && fits(*bt->high);
  if (auto* nl = e.as<SqlExpr::IsNull>()) return column_fits(batch, nl->column, q);
  // These are accepted without consulting the batch.
  if (e.is<SqlExpr::Literal>() || e.is<SqlExpr::FtsMatch>() || e.is<SqlExpr::Variable>() || e.is<SqlExpr::ArrayLiteral>())
    return true;
  if (auto* b = e.as<SqlExpr::BinaryOp>()) return fits(*b->left) && fits(*b->right);
  if (auto* ai = e.as<SqlExpr::ArrayIndex>()) return fits(*ai->array) && fits(*ai->index);
  if (auto* u = e.as<SqlExpr::UnaryOp>()) return fits(*u->expr);
  if (auto* cs = e.as<SqlExpr::Cast>()) return fits(*cs->expr);
  if (auto* p = e.as<SqlExpr::Paren>()) return fits(*p->expr);
  if (auto* cs = e.as<SqlExpr::Case>()) {
    for (const auto& [w, t] : cs->when_then)
      if (!fits(w) || !fits(t)) return false;
    return !cs->else_expr || fits(**cs->else_expr);
  }
  // A call without arguments fits any side, as all_of holds on an empty list.
  if (auto* f = e.as<SqlExpr::Function>()) return std::all_of(f->args.begin(), f->args.end(), fits);
  // These need the batch's "_id" column. Unlike in column_fits, a duplicated name does not count,
  // since the index is then -1.
  if (e.is<SqlExpr::FtsResolved>() || e.is<SqlExpr::FtsScore>() || e.is<SqlExpr::FtsScoreResolved>())
    return batch.schema()->GetFieldIndex("_id") >= 0;
  return false;  // subqueries, windows, top-k, renames
}

namespace {

// NULL whenever the columns it reads are NULL, and it reads one: columns
// under arithmetic, casts and parentheses (functions such as COALESCE may
// turn NULL into a value, so they do not count).
bool null_when_columns_null(const SqlExpr& e) {
  using Op = sql::BinaryOperator;
  if (e.is<SqlExpr::Column>()) return true;
  if (auto* b = e.as<SqlExpr::BinaryOp>()) {
    if (b->op != Op::Add && b->op != Op::Sub && b->op != Op::Mul && b->op != Op::Div && b->op != Op::Mod) return false;
    auto strict_or_literal = [](const SqlExpr& x) { return x.is<SqlExpr::Literal>() || null_when_columns_null(x); };
    // One side must read a column and the other be a literal or strict as well: b.x + 1 qualifies,
    // 1 + 1 does not, nor does b.x + COALESCE(b.y, 0).
    return (null_when_columns_null(*b->left) && strict_or_literal(*b->right)) ||
           (null_when_columns_null(*b->right) && strict_or_literal(*b->left));
  }
  if (auto* u = e.as<SqlExpr::UnaryOp>()) return u->op == sql::UnaryOperator::Minus && null_when_columns_null(*u->expr);
  if (auto* c = e.as<SqlExpr::Cast>()) return null_when_columns_null(*c->expr);
  if (auto* p = e.as<SqlExpr::Paren>()) return null_when_columns_null(*p->expr);
  return false;
}

}  // namespace

bool is_null_rejecting(const SqlExpr& e) {
  using Op = sql::BinaryOperator;
  if (auto* b = e.as<SqlExpr::BinaryOp>()) {
    switch (b->op) {
      case Op::Eq: case Op::NotEq: case Op::Lt: case Op::Le: case Op::Gt: case Op::Ge:
        // One NULL operand makes a comparison unknown, so a single strict side is enough: b.x + 1
        // > 5 rejects NULLs, COALESCE(b.x, 0) = 0 does not.
        return null_when_columns_null(*b->left) || null_when_columns_null(*b->right);
      // AND cannot be true once one side is false or unknown. OR can still be true through its
      // other side, as in b.x = 1 OR b.y IS NULL, so both must reject.
      case Op::And: return is_null_rejecting(*b->left) || is_null_rejecting(*b->right);
      case Op::Or: return is_null_rejecting(*b->left) && is_null_rejecting(*b->right);
      default: return false;
    }
  }
  if (e.is<SqlExpr::Like>() || e.is<SqlExpr::Regexp>() || e.is<SqlExpr::In>() || e.is<SqlExpr::Between>()) return true;
  // IS NOT NULL is false on NULL, while plain IS NULL is true on exactly the padded rows.
  if (auto* nl = e.as<SqlExpr::IsNull>()) return nl->negated;
  if (auto* c = e.as<SqlExpr::Cast>()) return is_null_rejecting(*c->expr);
  if (auto* p = e.as<SqlExpr::Paren>()) return is_null_rejecting(*p->expr);
  // NOT ends here as well, so NOT (b.x = 1) is reported as not rejecting.
  return false;
}

}  // namespace zarn::query::joins
