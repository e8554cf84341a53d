// A join's WHERE before and between the clauses: common conjuncts lifted out
// of ORs, comma joins keyed by linking equalities, and the conjuncts that
// read one source (or what an OR implies of one, or an uncorrelated
// subquery over one) applied to that source before the joins.
#include "query/executor/joins/join_internals.h"

#include <arrow/api.h>

#include <algorithm>

#include "query/executor/joins/predicate_placement.h"
#include "query/executor/joins/routes/route_support.h"
#include "query/executor/select/subqueries/subqueries.h"
#include "query/sql_parser/expr_text.h"

namespace zarn::query::joins::internals {

namespace fs = std::filesystem;
using sql::JoinType;
using sql::SqlExpr;

// The branches of an OR, parentheses and nested ORs opened; one branch for
// anything else.
std::vector<const SqlExpr*> or_branches(const SqlExpr& e) { return sql::chain_operands(e, sql::BinaryOperator::Or); }

namespace {

// The equalities of two columns that every branch of an OR conjunct holds
// (WHERE (a.k = b.k AND x) OR (a.k = b.k AND y) implies a.k = b.k).
std::vector<SqlExpr> implied_equalities(const SqlExpr& e) {
  const std::vector<const SqlExpr*> branches = or_branches(e);
  if (branches.size() < 2) return {};
  auto equalities = [](const SqlExpr& branch) {
    std::vector<SqlExpr> out;
    const SqlExpr* inner = &branch;
    while (const auto* p = inner->as<SqlExpr::Paren>()) inner = &*p->expr;
    for (auto& c : split_conjuncts(*inner))
      if (parse_equi_join_condition(c).ok()) out.push_back(std::move(c));
    return out;
  };
  std::vector<SqlExpr> common = equalities(*branches[0]);
  for (size_t i = 1; i < branches.size() && !common.empty(); ++i) {
    std::vector<std::string> texts;
    for (const auto& c : equalities(*branches[i])) texts.push_back(sql::expr_text(c));
    std::erase_if(common, [&](const SqlExpr& c) {
      return std::find(texts.begin(), texts.end(), sql::expr_text(c)) == texts.end();
    });
  }
  return common;
}

// Whether evaluating `e` can fail on no row: comparisons, IN lists, LIKE,
// IS NULL and BETWEEN of columns and literals, and their AND, OR and NOT
// (no arithmetic, cast or function that a row's value could make fail).
bool fails_on_no_row(const SqlExpr& e, int depth = 0) {
  if (depth > 64) return false;
  auto sub = [&](const SqlExpr& c) { return fails_on_no_row(c, depth + 1); };
  if (e.is<SqlExpr::Column>() || e.is<SqlExpr::Literal>() || e.is<SqlExpr::In>() || e.is<SqlExpr::Like>() ||
      e.is<SqlExpr::IsNull>())
    return true;
  if (const auto* p = e.as<SqlExpr::Paren>()) return sub(*p->expr);
  if (const auto* u = e.as<SqlExpr::UnaryOp>()) return u->op == sql::UnaryOperator::Not && sub(*u->expr);
  if (const auto* b = e.as<SqlExpr::Between>()) return sub(*b->low) && sub(*b->high);
  if (const auto* b = e.as<SqlExpr::BinaryOp>()) {
    switch (b->op) {
      case sql::BinaryOperator::Add: case sql::BinaryOperator::Sub: case sql::BinaryOperator::Mul:
      case sql::BinaryOperator::Div: case sql::BinaryOperator::Mod:
        return false;
      default:
        return sub(*b->left) && sub(*b->right);
    }
  }
  return false;
}

}  // namespace

// The conjuncts that every branch of an OR conjunct holds are taken out of
// it: (a AND x) OR (a AND y) is a AND (x OR y), and (a) OR (a AND x) is a,
// in three-valued logic too. A conjunct taken out may then key a join or
// filter one source before the joins, once instead of once per branch.
// Only conjuncts that fail on no row are taken out: evaluated ahead of the
// branches, they must not raise an error the branches would have avoided.
std::vector<SqlExpr> lift_common_conjuncts(std::vector<SqlExpr> where) {
  std::vector<SqlExpr> out;
  for (auto& c : where) {
    const std::vector<const SqlExpr*> branches = or_branches(c);
    if (branches.size() < 2) {
      out.push_back(std::move(c));
      continue;
    }
    std::vector<std::vector<SqlExpr>> parts;
    for (const SqlExpr* b : branches) {
      const SqlExpr* inner = b;
      while (const auto* p = inner->as<SqlExpr::Paren>()) inner = &*p->expr;
      parts.push_back(split_conjuncts(*inner));
    }
    std::vector<std::string> common;
    for (const auto& first : parts[0]) {
      std::string text = sql::expr_text(first);
      const bool everywhere = std::all_of(parts.begin() + 1, parts.end(), [&](const std::vector<SqlExpr>& b) {
        return std::any_of(b.begin(), b.end(), [&](const SqlExpr& x) { return sql::expr_text(x) == text; });
      });
      if (everywhere && fails_on_no_row(first) && std::find(common.begin(), common.end(), text) == common.end())
        common.push_back(text);
    }
    if (common.empty()) {
      out.push_back(std::move(c));
      continue;
    }
    std::vector<std::string> lifted;
    for (const auto& first : parts[0]) {
      std::string text = sql::expr_text(first);
      if (std::find(common.begin(), common.end(), text) == common.end() ||
          std::find(lifted.begin(), lifted.end(), text) != lifted.end())
        continue;
      lifted.push_back(std::move(text));
      out.push_back(first);
    }
    std::optional<SqlExpr> rest_or;
    bool absorbed = false;  // a branch of common conjuncts alone: the OR adds nothing
    for (auto& b : parts) {
      std::erase_if(b, [&](const SqlExpr& x) {
        return std::find(common.begin(), common.end(), sql::expr_text(x)) != common.end();
      });
      if (b.empty()) {
        absorbed = true;
        break;
      }
      SqlExpr branch(SqlExpr::Paren{SqlExpr::Ptr(*and_all(std::move(b)))});
      rest_or = rest_or ? SqlExpr(SqlExpr::BinaryOp{SqlExpr::Ptr(std::move(*rest_or)), sql::BinaryOperator::Or,
                                                    SqlExpr::Ptr(std::move(branch))})
                        : std::move(branch);
    }
    if (!absorbed && rest_or) out.push_back(SqlExpr(SqlExpr::Paren{SqlExpr::Ptr(std::move(*rest_or))}));
  }
  return out;
}

// A comma or CROSS join whose WHERE links the new source to the joined ones
// by an equality of two columns joins on that key. The conjunct leaves WHERE
// unless a later RIGHT or FULL join may pad these sources with NULLs, which
// WHERE must still reject. An equality that every branch of an OR holds
// serves as a key too (the OR stays in WHERE).
void take_key_from_where(const SourceColumns& sc, sql::JoinClause& clause, int i, std::vector<SqlExpr>& where,
                         bool padded_later) {
  // Every linking equality: together they are the join's key.
  std::vector<SqlExpr> keys, rest;
  for (auto& c : where) {
    const bool link = parse_equi_join_condition(c).ok() && choose_key(sc, c, i);
    if (link) keys.push_back(c);
    if (!link || padded_later) rest.push_back(std::move(c));
  }
  if (!keys.empty()) {
    clause.join_type = JoinType::Inner;
    clause.on = *and_all(std::move(keys));
    where = std::move(rest);
    return;
  }
  where = std::move(rest);
  for (const auto& c : where)
    for (auto& eq : implied_equalities(c))
      if (choose_key(sc, eq, i)) {
        clause.join_type = JoinType::Inner;
        clause.on = std::move(eq);
        return;
      }
}

namespace {

// An OR each of whose branches holds conjuncts that read source `i` alone
// implies the OR of those conjuncts, which the source can apply before the
// joins (a row it drops fails every branch); the OR itself stays in WHERE.
std::optional<SqlExpr> implied_source_filter(const SqlExpr& c, const SourceColumns& sc, int i, int n,
                                             const Source& src) {
  return implied_by_or(c, [&](const SqlExpr& part) {
    auto read = sources_of_expr(sc, part, n);
    return read && !read->empty() && all_in(*read, i, i + 1) && !contains_subquery(part) &&
           expr_fits_side(*src.batch, part, src.info.names);
  });
}

}  // namespace

// WHERE conjuncts that read one source only are applied to it before the
// joins, and what an OR over several sources implies of one; into the
// null-supplying side of an outer join only those that reject NULLs. Under
// inner and comma joins alone, a conjunct applied whole to its source holds
// for every joined row: its text goes to *applied_whole.
Status push_where(std::vector<Source>& sources, const sql::SelectStatement& s, const SourceColumns& sc,
                  const JoinRun& run, std::vector<std::string>* applied_whole) {
  if (!s.where_clause) return ok_status();
  const int n = static_cast<int>(sources.size());
  bool inner_only = true;
  for (const auto& j : s.joins)
    inner_only = inner_only && (j.join_type == JoinType::Inner || j.join_type == JoinType::Cross) && !is_lateral(j.right);
  const std::vector<SqlExpr> all = split_conjuncts(*s.where_clause);
  std::vector<bool> applied(all.size(), false);
  for (int i = 0; i < n; ++i) {
    if (!sources[i].plain_table) continue;
    // Null-supplying: the FROM source under a RIGHT or FULL join; a joined
    // source under its own LEFT or FULL join or any later RIGHT or FULL join.
    bool nullable = false;
    for (size_t k = 0; k < s.joins.size(); ++k) {
      const JoinType jt = s.joins[k].join_type;
      if (static_cast<int>(k) + 1 == i) nullable = nullable || jt == JoinType::Left || jt == JoinType::Full;
      if (static_cast<int>(k) + 1 > i) nullable = nullable || jt == JoinType::Right || jt == JoinType::Full;
    }
    std::vector<SqlExpr> conjuncts = all;
    std::vector<SqlExpr> pushed;
    for (size_t at = 0; at < conjuncts.size(); ++at) {
      auto& c = conjuncts[at];
      auto read = sources_of_expr(sc, c, n);
      if (!nullable && read && read->size() > 1 && !contains_subquery(c)) {
        // The read may have applied it already (its text tells).
        if (auto implied = implied_source_filter(c, sc, i, n, sources[i]);
            implied && std::find(sources[i].implied_applied.begin(), sources[i].implied_applied.end(),
                                 sql::expr_text(*implied)) == sources[i].implied_applied.end())
          pushed.push_back(std::move(*implied));
        continue;
      }
      if (!read || read->empty() || !all_in(*read, i, i + 1)) continue;
      if (!expr_fits_side(*sources[i].batch, c, sources[i].info.names)) continue;
      if (nullable && !is_null_rejecting(c)) continue;
      applied[at] = !nullable;
      // The read kept only rows that pass it: not evaluated again.
      if (std::find(sources[i].read_applied.begin(), sources[i].read_applied.end(), sql::expr_text(c)) !=
          sources[i].read_applied.end())
        continue;
      pushed.push_back(std::move(c));
    }
    if (pushed.empty()) continue;
    SqlExpr p = *and_all(std::move(pushed));
    ReferenceRewriter(sc, *sources[i].batch->schema(), n).rewrite_expr(p);
    ZARN_ASSIGN_OR_RETURN(sources[i].batch, filter(sources[i].batch, p, run));
  }
  if (!inner_only) return ok_status();
  for (size_t at = 0; at < all.size(); ++at)
    if (applied[at]) applied_whole->push_back(sql::expr_text(all[at]));
  return ok_status();
}

// Under inner and comma joins alone, a WHERE conjunct that reads one source
// and holds only subqueries that read no outer column (IN (SELECT ... GROUP
// BY ... HAVING ...), NOT IN, EXISTS of a fixed statement) is applied to
// that source before the joins and leaves WHERE: each subquery runs once,
// over the source's rows instead of the joined ones, and the joins meet
// only the rows it keeps.
Status push_uncorrelated_subqueries(std::vector<Source>& sources, sql::SelectStatement& s, const JoinRun& run) {
  if (!s.where_clause) return ok_status();
  for (const auto& j : s.joins)
    if ((j.join_type != JoinType::Inner && j.join_type != JoinType::Cross) || is_lateral(j.right)) return ok_status();
  const int n = static_cast<int>(sources.size());
  // Every source's columns, bare and qualified: a subquery reading one of
  // them depends on the joined row.
  arrow::FieldVector fields;
  for (const auto& src : sources)
    for (const auto& c : src.info.columns) {
      fields.push_back(arrow::field(c, arrow::null()));
      for (const auto& q : src.info.names) fields.push_back(arrow::field(q + "." + c, arrow::null()));
    }
  const auto outer = arrow::schema(std::move(fields));
  std::vector<SqlExpr> kept;
  bool moved = false;
  for (auto& c : split_conjuncts(*s.where_clause)) {
    std::optional<std::vector<int>> read;
    if (contains_subquery(c)) read = sources_of_expr(run.sc, c, n);
    if (!read || read->size() != 1 || !sources[static_cast<size_t>((*read)[0])].batch ||
        !subqueries_uncorrelated(c, *outer, run.table_path)) {
      kept.push_back(std::move(c));
      continue;
    }
    Source& src = sources[static_cast<size_t>((*read)[0])];
    ReferenceRewriter(run.sc, *src.batch->schema(), n).rewrite_expr(c);
    ZARN_ASSIGN_OR_RETURN(src.batch, filter(src.batch, c, run));
    moved = true;
  }
  if (moved) s.where_clause = and_all(std::move(kept));
  return ok_status();
}

}  // namespace zarn::query::joins::internals
