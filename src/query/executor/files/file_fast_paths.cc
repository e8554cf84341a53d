#include "query/executor/files/file_fast_paths.h"

#include "query/executor/table_names.h"

namespace zarn::query::files {

namespace {

using Op = NumericRowFilter::Op;

std::optional<Op> op_of(sql::BinaryOperator op, bool flipped) {
  switch (op) {
    case sql::BinaryOperator::Eq: return Op::Eq;
    case sql::BinaryOperator::NotEq: return Op::Ne;
    case sql::BinaryOperator::Lt: return flipped ? Op::Gt : Op::Lt;
    case sql::BinaryOperator::Le: return flipped ? Op::Ge : Op::Le;
    case sql::BinaryOperator::Gt: return flipped ? Op::Lt : Op::Gt;
    case sql::BinaryOperator::Ge: return flipped ? Op::Le : Op::Ge;
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<NumericRowFilter> numeric_filter_of(const sql::SqlExpr& where) {
  const auto* bin = where.as<sql::SqlExpr::BinaryOp>();
  if (!bin) return std::nullopt;
  const sql::SqlExpr* col = &*bin->left;
  const sql::SqlExpr* lit = &*bin->right;
  bool flipped = false;
  if (!col->as<sql::SqlExpr::Column>()) {
    std::swap(col, lit);
    flipped = true;
  }
  const auto* c = col->as<sql::SqlExpr::Column>();
  const auto* l = lit->as<sql::SqlExpr::Literal>();
  if (!c || !l) return std::nullopt;
  auto op = op_of(bin->op, flipped);
  if (!op) return std::nullopt;
  NumericRowFilter f{std::string(strip_table_qualifier(c->name)), *op, 0, std::nullopt};
  const data::Value& v = l->value;
  if (v.is_integer()) {
    auto i = data::exact_int64(v);
    if (!i) return std::nullopt;
    f.int_literal = *i;
    f.literal = double(*i);
  } else if (v.is_float()) {
    f.literal = v.kind() == data::ValueKind::Float64 ? v.as_float64() : double(v.as_float32());
  } else {
    return std::nullopt;
  }
  return f;
}

FastPath<ExecutionResult> answer_from_file(const sql::SelectStatement&) { return not_applicable; }

}  // namespace zarn::query::files
