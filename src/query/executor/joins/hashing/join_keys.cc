/*
 * Turns a JOIN ON expression into one key pair plus whatever condition remains.
 * extract_equi_join_keys drives the work: split_conjuncts clones the AND parts,
 * parse_equi_join_condition tries them in written order, and and_all folds the rest back together.
 * The functions share no state and leave the input expression unchanged.
 */
#include "query/executor/joins/hashing/join_keys.h"

#include <algorithm>


namespace zarn::query::joins {

using sql::SqlExpr;

Result<JoinKeyColumn> parse_join_key_column(const SqlExpr& e) {
  const auto* c = e.as<SqlExpr::Column>();
  if (!c) return unsupported("JOIN key must be a column reference");
  std::string_view t = c->name;
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  JoinKeyColumn out;
  // Splitting at the last dot keeps a longer path whole: s.t.id gives qualifier s.t and column id.
  // Without a dot the qualifier stays unset.
  if (size_t dot = t.rfind('.'); dot != std::string_view::npos) {
    out.qualifier = std::string(t.substr(0, dot));
    out.column = std::string(t.substr(dot + 1));
  } else {
    out.column = std::string(t);
  }
  return out;
}

Result<JoinKeyPair> parse_equi_join_condition(const SqlExpr& e) {
  const auto* b = e.as<SqlExpr::BinaryOp>();
  if (!b || b->op != sql::BinaryOperator::Eq) return unsupported("JOIN ON clause must be a simple equality");
  JoinKeyPair p;
  ZARN_ASSIGN_OR_RETURN(p.left, parse_join_key_column(*b->left));
  ZARN_ASSIGN_OR_RETURN(p.right, parse_join_key_column(*b->right));
  return p;
}

std::vector<SqlExpr> split_conjuncts(const SqlExpr& e) {
  std::vector<SqlExpr> out;
  std::vector<const SqlExpr*> stack{&e};
  while (!stack.empty()) {
    const SqlExpr* x = stack.back();
    stack.pop_back();
    if (const auto* b = x->as<SqlExpr::BinaryOp>(); b && b->op == sql::BinaryOperator::And) {
      // The right side goes on first so that the left is popped first: (a AND b) AND c comes out
      // as a, b, c. The explicit stack spares the call stack on long AND chains.
      stack.push_back(&*b->right);
      stack.push_back(&*b->left);
    } else {
      out.push_back(*x);
    }
  }
  return out;
}

std::optional<SqlExpr> and_all(std::vector<SqlExpr> conjuncts) {
  if (conjuncts.empty()) return std::nullopt;
  SqlExpr acc = std::move(conjuncts[0]);
  for (size_t i = 1; i < conjuncts.size(); ++i)
    acc = SqlExpr(SqlExpr::BinaryOp{SqlExpr::Ptr(std::move(acc)), sql::BinaryOperator::And,
                                    SqlExpr::Ptr(std::move(conjuncts[i]))});
  return acc;
}

std::optional<SqlExpr> and_all(const std::vector<const SqlExpr*>& conjuncts) {
  std::vector<SqlExpr> copies;
  copies.reserve(conjuncts.size());
  for (const SqlExpr* c : conjuncts) copies.push_back(*c);
  return and_all(std::move(copies));
}

Result<EquiJoinKeys> extract_equi_join_keys(const SqlExpr& on) {
  std::vector<SqlExpr> parts = split_conjuncts(on);
  for (size_t i = 0; i < parts.size(); ++i) {
    auto pair = parse_equi_join_condition(parts[i]);
    // A conjunct that fails to parse is no error here, it just stays in the residual. For a.x > 1
    // AND a.id = b.id AND a.y = b.y the second part becomes the key, the first and third the
    // residual.
    if (!pair.ok()) continue;
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i));
    return EquiJoinKeys{std::move(*pair), and_all(std::move(parts))};
  }
  return unsupported("No equijoin condition found in JOIN ON clause");
}

std::vector<std::string> expr_column_names(const SqlExpr& e) {
  std::vector<std::string> out;
  for_each_column_reference(e, [&](const std::string& n) {
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  });
  return out;
}

}  // namespace zarn::query::joins
