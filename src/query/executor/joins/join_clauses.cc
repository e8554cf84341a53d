// One join clause: its key chosen from the ON (further linking equalities
// joining along), the keyed, expression-keyed, non-equality or outer join
// it runs, and what its rows keep piece by piece as the join forms them.
#include "query/executor/joins/join_internals.h"

#include <arrow/api.h>

#include <algorithm>

#include "query/executor/core/table_names.h"
#include "query/executor/joins/column_naming.h"
#include "query/executor/joins/hashing/hash_join.h"
#include "query/executor/joins/hashing/keyed_join.h"
#include "query/executor/joins/non_equality_join.h"
#include "query/executor/joins/outer_joins.h"
#include "query/executor/joins/routes/route_support.h"
#include "query/executor/select/subqueries/subqueries.h"
#include "query/executor/window/window_functions.h"

namespace zarn::query::joins::internals {

namespace fs = std::filesystem;
using sql::JoinType;
using sql::SqlExpr;

bool all_in(const std::vector<int>& v, int lo, int hi) {
  return std::all_of(v.begin(), v.end(), [&](int s) { return s >= lo && s < hi; });
}

// The first conjunct equating a column of the joined sources with one of the
// new source `i`, and the other conjuncts as residual.
std::optional<KeyChoice> choose_key(const SourceColumns& sc, const SqlExpr& on, int i) {
  std::vector<SqlExpr> parts = split_conjuncts(on);
  for (size_t k = 0; k < parts.size(); ++k) {
    auto pair = parse_equi_join_condition(parts[k]);
    if (!pair.ok()) continue;
    const auto* b = parts[k].as<SqlExpr::BinaryOp>();
    auto a = sc.source_of(b->left->as<SqlExpr::Column>()->name, i + 1);
    auto c = sc.source_of(b->right->as<SqlExpr::Column>()->name, i + 1);
    if (!a || !c) continue;
    if (a->first == i && c->first < i) std::swap(a, c);
    if (!(a->first < i && c->first == i)) continue;
    KeyChoice out{*a, *c, std::nullopt};
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(k));
    out.residual = and_all(std::move(parts));
    return out;
  }
  return std::nullopt;
}

// The key columns can be matched as the evaluator's '=' matches them.
bool keyable(const std::shared_ptr<arrow::Array>& a, const std::shared_ptr<arrow::Array>& b) {
  auto x = KeyCells::make(a->Slice(0, 0));
  auto y = KeyCells::make(b->Slice(0, 0));
  return x.ok() && y.ok() && x->domain() != KeyDomain::Other && comparable_key_domains(x->domain(), y->domain());
}

SqlExpr rewritten(const SqlExpr& e, const SourceColumns& sc, const arrow::Schema& schema, int visible) {
  SqlExpr out = e;
  ReferenceRewriter(sc, schema, visible).rewrite_expr(out);
  return out;
}

namespace {

std::shared_ptr<arrow::Schema> joined_schema(const arrow::Schema& left, const arrow::Schema& right) {
  arrow::FieldVector f = left.fields();
  for (const auto& x : right.fields()) f.push_back(x);
  return arrow::schema(f);
}

}  // namespace

Result<BatchPtr> filter(const BatchPtr& b, const SqlExpr& e, const JoinRun& run) {
  return filter_by_predicate(b, e, run.table_path);
}

// The equalities of `residual` that link the same two sides by keyable
// columns, appended to the key lists by column name; what is left of it.
std::optional<SqlExpr> take_more_keys(const SourceColumns& sc, const SqlExpr& residual, int i, const BatchPtr& left,
                                      const BatchPtr& right, std::vector<std::string>& left_keys,
                                      std::vector<std::string>& right_keys) {
  std::vector<SqlExpr> rest;
  for (auto& c : split_conjuncts(residual)) {
    if (auto more = choose_key(sc, c, i); more && !more->residual) {
      auto mlf = sc.field_of(*left->schema(), more->left);
      auto mrf = sc.field_of(*right->schema(), more->right);
      if (mlf && mrf && keyable(left->column(*mlf), right->column(*mrf))) {
        left_keys.push_back(left->schema()->field(*mlf)->name());
        right_keys.push_back(right->schema()->field(*mrf)->name());
        continue;
      }
    }
    rest.push_back(std::move(c));
  }
  return and_all(std::move(rest));
}

// One INNER, LEFT, RIGHT or FULL clause.
Result<BatchPtr> join_clause(JoinRun& run, const BatchPtr& cur, BatchPtr right, const sql::JoinClause& clause, int i,
                             const std::optional<std::string>& rq, LastJoin last) {
  const JoinType type = clause.join_type;
  auto choice = choose_key(run.sc, clause.on, i);
  std::optional<int> lf, rf;
  if (choice) {
    lf = run.sc.field_of(*cur->schema(), choice->left);
    rf = run.sc.field_of(*right->schema(), choice->right);
    if (!lf || !rf || !keyable(cur->column(*lf), right->column(*rf))) choice.reset();
  }
  if (!choice) {
    if (type == JoinType::Inner) {
      // Computed keys: each operand must read one side only, the left
      // operand the joined sources.
      if (const auto* eq = clause.on.as<SqlExpr::BinaryOp>(); eq && eq->op == sql::BinaryOperator::Eq) {
        auto l = sources_of_expr(run.sc, *eq->left, i + 1);
        auto r = sources_of_expr(run.sc, *eq->right, i + 1);
        if (l && r && !l->empty() && !r->empty()) {
          std::optional<SqlExpr> on;
          if (all_in(*l, 0, i) && all_in(*r, i, i + 1))
            on = SqlExpr(SqlExpr::BinaryOp{*eq->left, sql::BinaryOperator::Eq, *eq->right});
          else if (all_in(*r, 0, i) && all_in(*l, i, i + 1))
            on = SqlExpr(SqlExpr::BinaryOp{*eq->right, sql::BinaryOperator::Eq, *eq->left});
          if (on) {
            auto* b = on->as<SqlExpr::BinaryOp>();
            *b->left = rewritten(*b->left, run.sc, *cur->schema(), i);
            SqlExpr rside = *b->right;
            ReferenceRewriter(run.sc, *right->schema(), i + 1).rewrite_expr(rside);
            *b->right = std::move(rside);
            FastPath<BatchPtr> keyed = join_with_expression_keys(cur, right, *on, type, rq, &run.budget);
            if (keyed.is_error()) return std::move(keyed).error();
            if (keyed.ok()) return std::move(keyed).value();
          }
        }
      }
    }
    ZARN_ASSIGN_OR_RETURN(auto qualified, qualify_right_columns(*right->Slice(0, 0), *cur->schema(), "", rq, std::nullopt));
    SqlExpr on = rewritten(clause.on, run.sc, *joined_schema(*cur->schema(), *qualified->schema()), i + 1);
    return non_equality_join(cur, right, on, type, rq, run.table_path, &run.budget);
  }

  const std::string lk = cur->schema()->field(*lf)->name();
  const std::string rk = right->schema()->field(*rf)->name();
  KeyedJoinInputs in{lk, rk, rq, {}, {}, nullptr};
  if (type == JoinType::Inner) run.sc.add_equivalence(choice->right, choice->left);
  // Further equalities linking the same two sides join as one key of
  // several columns (FULL keeps them as a residual condition).
  if (choice->residual && type != JoinType::Full)
    choice->residual = take_more_keys(run.sc, *choice->residual, i, cur, right, in.more_left_keys, in.more_right_keys);

  if (!choice->residual) {
    if (last.count && (type == JoinType::Inner || type == JoinType::Left)) {
      std::vector<std::string> lks{lk}, rks{rk};
      lks.insert(lks.end(), in.more_left_keys.begin(), in.more_left_keys.end());
      rks.insert(rks.end(), in.more_right_keys.begin(), in.more_right_keys.end());
      ZARN_ASSIGN_OR_RETURN(uint64_t rows, count_equi_join(cur, right, lks, rks, type));
      *last.count = rows;
      return BatchPtr();
    }
    in.shape = last.shape;
    in.fold = last.fold;
    return run_equi_join(cur, right, in, type, &run.budget);
  }
  const SqlExpr& residual = *choice->residual;
  auto read = sources_of_expr(run.sc, residual, i + 1);
  const bool right_only = read && all_in(*read, i, i + 1);
  const bool left_only = read && !read->empty() && all_in(*read, 0, i);
  if (type == JoinType::Inner) {
    ZARN_ASSIGN_OR_RETURN(auto joined, run_equi_join(cur, right, in, type, &run.budget));
    return filter(joined, rewritten(residual, run.sc, *joined->schema(), i + 1), run);
  }
  if (type == JoinType::Left && right_only) {
    ZARN_ASSIGN_OR_RETURN(right, filter(right, rewritten(residual, run.sc, *right->schema(), i + 1), run));
    return run_equi_join(cur, right, in, type, &run.budget);
  }
  if (type == JoinType::Right && left_only) {
    ZARN_ASSIGN_OR_RETURN(auto kept, filter(cur, rewritten(residual, run.sc, *cur->schema(), i), run));
    return run_equi_join(kept, right, in, type, &run.budget);
  }
  ZARN_ASSIGN_OR_RETURN(auto prepared, qualify_right_columns(*right->Slice(0, 0), *cur->schema(), rk, rq, rq));
  // The right key itself is not in the joined rows (its copy is).
  ZARN_ASSIGN_OR_RETURN(prepared, drop_named_columns(prepared, {rk}));
  SqlExpr on = rewritten(residual, run.sc, *joined_schema(*cur->schema(), *prepared->schema()), i + 1);
  return outer_join_with_residual(cur, right, lk, rk, type, rq, on, run.table_path, &run.budget);
}

bool reads_subquery(const sql::SelectStatement& s, const std::vector<SqlExpr>& where) {
  for (const auto& c : where)
    if (contains_subquery(c)) return true;
  if (s.having && contains_subquery(*s.having)) return true;
  for (const auto& g : s.group_by_exprs)
    if (g && contains_subquery(*g)) return true;
  for (const auto& o : s.order_by)
    if (o.expr && contains_subquery(*o.expr)) return true;
  for (const auto& c : s.columns)
    if (const auto* e = c.as<sql::SelectColumn::Expression>(); e && contains_subquery(e->expr)) return true;
  return false;
}

// What the rows of join clause `k` keep, piece by piece as the join forms
// them, so that no joined batch is held whole: the WHERE conjuncts that
// read only the sources joined so far are applied (when no later RIGHT or
// FULL join may pad those sources with NULLs, which WHERE must still
// reject), and the columns that no later clause, no conjunct left and no
// other part of the statement reads are dropped (by bare name, every
// source's column of that name kept). Statements with windows, DISTINCT ON
// or a subquery keep every column, and a conjunct with a subquery waits for
// the end (per piece it would run once per piece). `*taken` receives the
// positions in `where` of the conjuncts the shaper applies; `*applied` is
// set once it has shaped a piece. None when it would change nothing.
// `*narrows_only` tells a shaper that keeps every row (no conjunct) and
// only some columns, `*kept` the source columns it keeps (beside untagged
// ones).
std::optional<JoinOutputShaper> clause_shaper(const JoinRun& run, const sql::SelectStatement& stmt,
                                              const std::vector<SqlExpr>& where, size_t k, int n,
                                              std::vector<size_t>* taken, std::atomic<bool>* applied,
                                              bool* narrows_only,
                                              std::vector<ColumnTag>* kept) {
  const int joined = static_cast<int>(k) + 2;  // sources 0..k+1
  const bool padded_later = std::any_of(stmt.joins.begin() + static_cast<std::ptrdiff_t>(k) + 1, stmt.joins.end(),
                                        [](const sql::JoinClause& j) {
                                          return j.join_type == JoinType::Right || j.join_type == JoinType::Full;
                                        });
  std::vector<SqlExpr> now, later;
  for (size_t c = 0; c < where.size(); ++c) {
    auto read = sources_of_expr(run.sc, where[c], n);
    if (!padded_later && read && !read->empty() && all_in(*read, 0, joined) && !contains_subquery(where[c])) {
      taken->push_back(c);
      now.push_back(where[c]);
    } else {
      later.push_back(where[c]);
    }
  }
  // The bare names read after this clause.
  Names read;
  if (!has_window_items(stmt) && !stmt.distinct_on && !reads_subquery(stmt, later)) {
    sql::SelectStatement rest = stmt;
    rest.joins.assign(stmt.joins.begin() + static_cast<std::ptrdiff_t>(k) + 1, stmt.joins.end());
    rest.where_clause = and_all(std::move(later));
    read = needed_columns(rest);
    if (read && statement_aggregates(stmt)) {
      sql::SelectStatement plain = rest;
      plain.joins.clear();
      plain.where_clause.reset();
      if (auto more = aggregation_columns(plain)) {
        for (const auto& name : *more) add_name(*read, name);
      } else {
        read.reset();
      }
    }
  }
  if (now.empty() && !read) return std::nullopt;
  std::vector<ColumnTag> wanted;
  if (read) {
    for (const auto& name : *read) {
      const std::string b(unquoted(name));
      for (int src = 0; src < joined; ++src) {
        const auto& cols = run.sc.sources()[static_cast<size_t>(src)].columns;
        if (std::find(cols.begin(), cols.end(), b) != cols.end()) wanted.emplace_back(src, b);
      }
    }
  }
  *narrows_only = now.empty() && read.has_value();
  *kept = wanted;
  std::optional<SqlExpr> filter_expr = and_all(std::move(now));
  const SourceColumns* sc = &run.sc;
  return JoinOutputShaper([sc, wanted, filter_expr, n, table_path = run.table_path, applied,
                           whole = !read](BatchPtr piece) -> Result<BatchPtr> {
    applied->store(true, std::memory_order_relaxed);  // pieces may be shaped side by side
    if (filter_expr) {
      SqlExpr e = *filter_expr;
      ReferenceRewriter(*sc, *piece->schema(), n).rewrite_expr(e);
      ZARN_ASSIGN_OR_RETURN(piece, filter_by_predicate(piece, e, table_path));
    }
    if (whole) return piece;
    std::vector<bool> kept(static_cast<size_t>(piece->num_columns()), false);
    for (const auto& tag : wanted)
      if (auto f = sc->field_of(*piece->schema(), tag)) kept[static_cast<size_t>(*f)] = true;
    std::vector<int> keep;
    for (int f = 0; f < piece->num_columns(); ++f)
      if (kept[static_cast<size_t>(f)] || !field_tag(*piece->schema(), f)) keep.push_back(f);
    if (keep.empty() && piece->num_columns() > 0) keep.push_back(0);
    if (static_cast<int>(keep.size()) == piece->num_columns()) return piece;
    auto narrowed = piece->SelectColumns(keep);
    if (!narrowed.ok()) return invalid_data("{}", narrowed.status().ToString());
    return *narrowed;
  });
}

// The input's columns that are kept after the join (by source column, as
// the shaper finds them), that the join condition reads (by reference, and
// by bare name to be safe) or that carry no source tag.
Result<BatchPtr> narrowed_input(const SourceColumns& sc, const BatchPtr& input, const std::vector<ColumnTag>& kept,
                                const SqlExpr& on, int visible) {
  const arrow::Schema& schema = *input->schema();
  std::vector<bool> keep(static_cast<size_t>(schema.num_fields()), false);
  for (const auto& tag : kept)
    if (auto f = sc.field_of(schema, tag)) keep[static_cast<size_t>(*f)] = true;
  std::vector<std::string> read_names;
  for (const auto& ref : expr_column_names(on)) {
    if (auto tag = sc.source_of(ref, visible))
      if (auto f = sc.field_of(schema, *tag)) keep[static_cast<size_t>(*f)] = true;
    read_names.emplace_back(unquoted(strip_table_qualifier(ref)));
  }
  std::vector<int> at;
  for (int f = 0; f < schema.num_fields(); ++f) {
    auto tag = field_tag(schema, f);
    const bool named = tag && std::find(read_names.begin(), read_names.end(), tag->second) != read_names.end();
    if (!tag || keep[static_cast<size_t>(f)] || named) at.push_back(f);
  }
  if (static_cast<int>(at.size()) == schema.num_fields()) return input;
  auto narrowed = input->SelectColumns(at);
  if (!narrowed.ok()) return invalid_data("{}", narrowed.status().ToString());
  return *narrowed;
}

}  // namespace zarn::query::joins::internals
