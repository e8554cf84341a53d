/*
 * Both entries end in the hash join over two parallel lists of key column names. The column-keyed
 * entry builds those lists and, given a right qualifier, first renames the right batch's columns,
 * so the key names must follow the renaming. The expression-keyed entry evaluates each operand
 * against one input, appends the results as extra columns and goes through the column-keyed entry
 * with them as its single key pair. It declines until both key arrays are known to fit, and from
 * then on reports errors as errors.
 */
#include "query/executor/joins/hashing/keyed_join.h"

#include <arrow/api.h>

#include "query/executor/expressions/evaluator.h"
#include "query/executor/joins/column_naming.h"
#include "query/executor/joins/hashing/hash_join.h"
#include "query/executor/joins/hashing/key_hash.h"

namespace zarn::query::joins {

namespace {

constexpr const char* kExprLeft = "__zarn_join_expr_left";
constexpr const char* kExprRight = "__zarn_join_expr_right";

// Arrow takes a column only of the batch's own row count, which the caller checks first; the input
// batch itself is left unchanged.
Result<BatchPtr> with_column(const BatchPtr& batch, const std::string& name, const std::shared_ptr<arrow::Array>& c) {
  auto added = batch->AddColumn(batch->num_columns(), arrow::field(name, c->type(), true), c);
  if (!added.ok()) return invalid_data("{}", added.status().ToString());
  return *added;
}

}  // namespace

Result<BatchPtr> run_equi_join(const BatchPtr& left, const BatchPtr& right, const KeyedJoinInputs& in,
                               sql::JoinType type, AggregationBudget* budget) {
  // Position k of one list pairs with position k of the other, so the further keys must be
  // appended to both in the same order.
  std::vector<std::string> left_keys{in.left_key}, right_keys{in.right_key};
  left_keys.insert(left_keys.end(), in.more_left_keys.begin(), in.more_left_keys.end());
  if (!in.right_qualifier) {
    right_keys.insert(right_keys.end(), in.more_right_keys.begin(), in.more_right_keys.end());
    return hash_join_on_keys(left, right, left_keys, right_keys, type, budget, in.shape, in.fold);
  }
  // The right key stays visible as "<qualifier>.<key>": right-only rows of
  // outer joins hold it only there, and subqueries in later conditions
  // read it by that name.
  ZARN_ASSIGN_OR_RETURN(auto r, qualify_right_columns(*right, *left->schema(), in.right_key, in.right_qualifier,
                                                      in.right_qualifier));
  // The caller gave these names as they stand in the unrenamed right batch, while the join reads
  // the renamed one.
  for (const auto& k : in.more_right_keys)
    right_keys.push_back(qualified_right_name(k, *left->schema(), in.right_key, in.right_qualifier));
  return hash_join_on_keys(left, r, left_keys, right_keys, type, budget, in.shape, in.fold);
}

FastPath<BatchPtr> join_with_expression_keys(const BatchPtr& left, const BatchPtr& right, const sql::SqlExpr& on,
                                             sql::JoinType type, const std::optional<std::string>& right_qualifier,
                                             AggregationBudget* budget) {
  if (type != sql::JoinType::Inner) return not_applicable;
  const auto* eq = on.as<sql::SqlExpr::BinaryOp>();
  if (!eq || eq->op != sql::BinaryOperator::Eq) return not_applicable;
  auto lk = evaluate_expr(*left, *eq->left);
  auto rk = evaluate_expr(*right, *eq->right);
  // The operands may be written in either order: for ON b.x + 1 = a.y the first attempt fails and
  // the swapped one succeeds. One failure discards both results, so the two keys always come from
  // the same attempt.
  if (!lk.ok() || !rk.ok()) {
    lk = evaluate_expr(*left, *eq->right);
    rk = evaluate_expr(*right, *eq->left);
    if (!lk.ok() || !rk.ok()) return not_applicable;
  }
  // Each key value must sit beside the row it was computed from.
  if ((*lk)->length() != left->num_rows() || (*rk)->length() != right->num_rows()) return not_applicable;
  // Keys the hash join cannot compare as the evaluator's '=' would are left
  // to the non-equality join.
  auto lc = KeyCells::make(*lk);
  auto rc = KeyCells::make(*rk);
  if (!lc.ok() || !rc.ok() || !comparable_key_domains(lc->domain(), rc->domain()) ||
      lc->domain() == KeyDomain::Other)
    return not_applicable;
  // The lambda gives the assigning macros a plain Result to return through; its error is then
  // passed on as an error, not as a case to decline.
  auto run = [&]() -> Result<BatchPtr> {
    ZARN_ASSIGN_OR_RETURN(auto l, with_column(left, kExprLeft, *lk));
    ZARN_ASSIGN_OR_RETURN(auto r, with_column(right, kExprRight, *rk));
    KeyedJoinInputs in{kExprLeft, kExprRight, right_qualifier, {}, {}};
    ZARN_ASSIGN_OR_RETURN(auto joined, run_equi_join(l, r, in, sql::JoinType::Inner, budget));
    return drop_named_columns(joined, {kExprLeft, kExprRight});
  };
  auto out = run();
  if (!out.ok()) return std::move(out).error();
  return std::move(*out);
}

}  // namespace zarn::query::joins
