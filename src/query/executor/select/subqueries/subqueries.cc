#include "query/executor/select/subqueries/subqueries.h"

#include "query/executor/select/subqueries/subquery_internals.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/util/bit_run_reader.h>
#include <arrow/util/bitmap_ops.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "common/arrow_support.h"
#include "common/ascii.h"
#include "common/format.h"
#include "common/memory.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/core/statement_road.h"
#include "query/executor/core/table_names.h"
#include "query/executor/expressions/evaluator.h"
#include "query/executor/select/dispatcher.h"
#include "query/executor/select/select_shape.h"
#include "query/sql_parser/expr_text.h"

namespace zarn::query {

namespace fs = std::filesystem;
using namespace subquery_internals;

namespace {

bool is_subquery(const SqlExpr& e) {
  return e.is<SqlExpr::InSubquery>() || e.is<SqlExpr::ExistsSubquery>() || e.is<SqlExpr::ScalarSubquery>();
}

}  // namespace

bool contains_subquery(const SqlExpr& expr) {
  std::vector<const SqlExpr*> stack{&expr};
  while (!stack.empty()) {
    const SqlExpr* e = stack.back();
    stack.pop_back();
    if (is_subquery(*e)) return true;
    for_each_child(*e, [&](const SqlExpr& c) { stack.push_back(&c); });
  }
  return false;
}

std::vector<const SqlExpr*> conjuncts_of(const SqlExpr& e) { return sql::chain_operands(e, sql::BinaryOperator::And); }

namespace {

Result<Batch> take_rows(const Batch& rows, const std::vector<int64_t>& positions) {
  auto indices = std::make_shared<arrow::Int64Array>(static_cast<int64_t>(positions.size()),
                                                     arrow::Buffer::Wrap(positions));
  auto taken = arrow::compute::Take(arrow::Datum(rows), arrow::Datum(indices));
  if (!taken.ok()) return invalid_data("{}", taken.status().ToString());
  return taken->record_batch();
}

// The rows of `rows` at `positions`, of the columns conjunct `c` may read:
// those whose name, without qualifier, quotes or case, is a name anywhere in
// it (subqueries included); every column when it holds a source whose
// names cannot be seen, or names none of them.
Result<Batch> rows_for_conjunct(const Batch& rows, const std::vector<int64_t>& positions, const SqlExpr& c) {
  std::vector<std::string> names;
  sql::collect_expr_columns_into(c, names);
  auto plain = [](std::string_view name) {
    std::string out;
    for (char ch : sql::bare_column_name(name))
      if (ch != '"') out += ascii_lower(ch);
    return out;
  };
  std::unordered_set<std::string> read;
  bool unknown = false;
  for (const auto& n : names) {
    unknown = unknown || n == sql::kUnknownNames;
    read.insert(plain(n));
  }
  std::vector<int> columns;
  for (int i = 0; i < rows->num_columns(); ++i)
    if (unknown || read.count(plain(rows->schema()->field(i)->name()))) columns.push_back(i);
  if (columns.empty() || columns.size() == static_cast<size_t>(rows->num_columns())) return take_rows(rows, positions);
  auto narrow = rows->SelectColumns(columns);
  if (!narrow.ok()) return invalid_data("{}", narrow.status().ToString());
  return take_rows(*narrow, positions);
}

}  // namespace

// The EXISTS node of a conjunct `EXISTS (...)` or `NOT EXISTS (...)`.
const SqlExpr::ExistsSubquery* exists_conjunct(const SqlExpr& c, bool* negated) {
  const SqlExpr* e = &c;
  *negated = false;
  while (const auto* p = e->as<SqlExpr::Paren>()) e = &*p->expr;
  if (const auto* u = e->as<SqlExpr::UnaryOp>(); u && u->op == sql::UnaryOperator::Not) {
    *negated = true;
    e = &*u->expr;
    while (const auto* p = e->as<SqlExpr::Paren>()) e = &*p->expr;
  }
  return e->as<SqlExpr::ExistsSubquery>();
}

// Conjuncts EXISTS and NOT EXISTS over one table linked alike to the rows
// (decorrelated_exists_together), answered from one read of it: the
// positions of the rows that pass them all, those conjuncts taken out of
// `conjuncts`; none where fewer than two such conjuncts are found or the
// read together does not apply (the "sharedexists" family).
Result<std::optional<std::vector<int64_t>>> exists_read_together(const Batch& rows,
                                                                 std::vector<const SqlExpr*>& conjuncts,
                                                                 const fs::path& table_path) {
  using Kept = std::optional<std::vector<int64_t>>;
  if (conjuncts.size() < 2 || rows->num_rows() == 0 || !route_family_enabled("sharedexists")) return Kept();
  std::vector<size_t> at;
  std::vector<bool> negated;
  std::vector<Correlation> correlations;
  std::vector<CorrelatedSubquery> subs;
  for (size_t k = 0; k < conjuncts.size(); ++k) {
    bool no = false;
    const auto* node = exists_conjunct(*conjuncts[k], &no);
    if (!node) continue;
    at.push_back(k);
    negated.push_back(no);
    correlations.push_back(correlation_of(*node->stmt, *rows, table_path));
  }
  if (at.size() < 2) return Kept();
  for (size_t j = 0; j < at.size(); ++j) {
    bool no = false;
    auto once = correlations[j].once(*exists_conjunct(*conjuncts[at[j]], &no)->stmt, *rows, table_path);
    if (!once) return Kept();
    subs.push_back(*once);
  }
  FastPath<std::vector<std::vector<uint8_t>>> flags = decorrelated_exists_together(subs);
  if (flags.is_error()) return std::move(flags).error();
  if (!flags.ok()) return Kept();
  const auto& found = flags.value();
  std::vector<int64_t> kept;
  for (int64_t i = 0; i < rows->num_rows(); ++i) {
    bool pass = true;
    for (size_t j = 0; j < found.size() && pass; ++j) pass = (found[j][static_cast<size_t>(i)] != 0) != negated[j];
    if (pass) kept.push_back(i);
  }
  for (size_t j = at.size(); j-- > 0;) conjuncts.erase(conjuncts.begin() + static_cast<std::ptrdiff_t>(at[j]));
  append_route_detail(" (EXISTS subqueries over one table read together)");
  return Kept(std::move(kept));
}

Result<std::optional<Batch>> filter_with_subqueries(const Batch& batch, const SqlExpr& where,
                                                    const fs::path& table_path) {
  if (!contains_subquery(where)) return std::optional<Batch>();
  std::vector<const SqlExpr*> plain, with_subqueries;
  for (const SqlExpr* c : conjuncts_of(where)) (contains_subquery(*c) ? with_subqueries : plain).push_back(c);
  Batch rows = batch;
  for (const SqlExpr* c : plain) {
    if (rows->num_rows() == 0) break;
    ZARN_ASSIGN_OR_RETURN(rows, filter_batch(rows, *c));
  }
  if (with_subqueries.empty()) return std::optional<Batch>(std::move(rows));
  // The rows still in question, by position in `rows`. Past the first
  // conjunct, a conjunct sees them through the columns it may read alone,
  // and every column is cut to the rows kept once at the end: a filtered
  // copy of every column per conjunct held the input twice over (TPC-H
  // Q21's 188,000 joined rows: 36 MB).
  std::vector<int64_t> kept;
  bool narrowed = false;
  ZARN_ASSIGN_OR_RETURN(auto together, exists_read_together(rows, with_subqueries, table_path));
  if (together) {
    kept = std::move(*together);
    narrowed = true;
  }
  for (size_t k = 0; k < with_subqueries.size(); ++k) {
    const SqlExpr& c = *with_subqueries[k];
    Batch input = rows;
    if (narrowed) {
      if (kept.empty()) break;
      ZARN_ASSIGN_OR_RETURN(input, rows_for_conjunct(rows, kept, c));
    }
    if (input->num_rows() == 0) break;
    ZARN_ASSIGN_OR_RETURN(auto resolved, resolve_subqueries(input, c, table_path));
    // The hidden answer columns are dropped again: only the rows change.
    ZARN_ASSIGN_OR_RETURN(auto mask, evaluate_predicate(*resolved->batch, resolved->expr));
    // The TRUE rows (valid and set) by runs of set bits, not a test a row.
    std::shared_ptr<arrow::Buffer> truth = mask->values();
    if (!truth) {
      kept.clear();  // no values: every row NULL
      narrowed = true;
      continue;
    }
    if (mask->null_count() > 0) {
      ZARN_ASSIGN_OR_RETURN_ARROW(truth, arrow::internal::BitmapAnd(memory::arrow_pool(), mask->values()->data(),
                                                                    mask->offset(), mask->null_bitmap_data(),
                                                                    mask->offset(), mask->length(), 0));
    }
    const int64_t from = mask->null_count() > 0 ? 0 : mask->offset();
    std::vector<int64_t> passed;
    passed.reserve(static_cast<size_t>(arrow::internal::CountSetBits(truth->data(), from, mask->length())));
    arrow::internal::SetBitRunReader runs(truth->data(), from, mask->length());
    for (auto run = runs.NextRun(); run.length > 0; run = runs.NextRun())
      for (int64_t i = run.position; i < run.position + run.length; ++i)
        passed.push_back(narrowed ? kept[static_cast<size_t>(i)] : i);
    kept = std::move(passed);
    narrowed = true;
  }
  ZARN_ASSIGN_OR_RETURN(auto taken, take_rows(rows, kept));
  return std::optional<Batch>(std::move(taken));
}

Result<std::optional<ResolvedSubqueries>> resolve_subqueries(const Batch& batch, const SqlExpr& expr,
                                                             const fs::path& table_path) {
  if (!contains_subquery(expr)) return std::optional<ResolvedSubqueries>();
  ResolvedSubqueries out{batch, expr};
  std::vector<SqlExpr*> stack{&out.expr};
  int next = 0;
  while (!stack.empty()) {
    SqlExpr* e = stack.back();
    stack.pop_back();
    if (!is_subquery(*e)) {
      for_each_child(*e, [&](SqlExpr& c) { stack.push_back(&c); });
      continue;
    }
    // Answers are computed over the outer rows only: earlier hidden columns
    // are not outer columns.
    std::shared_ptr<arrow::Array> answers;
    if (auto* in = e->as<SqlExpr::InSubquery>()) {
      ZARN_ASSIGN_OR_RETURN(answers, in_subquery(*in, *batch, table_path));
    } else if (auto* ex = e->as<SqlExpr::ExistsSubquery>()) {
      ZARN_ASSIGN_OR_RETURN(answers, exists_subquery(*ex, *batch, table_path));
    } else {
      ZARN_ASSIGN_OR_RETURN(answers, scalar_subquery(*e->as<SqlExpr::ScalarSubquery>(), *batch, table_path));
    }
    std::string name = format("{}{}", kSubqueryColumnPrefix, next++);
    auto added = out.batch->AddColumn(out.batch->num_columns(), arrow::field(name, answers->type(), true), answers);
    if (!added.ok()) return invalid_data("{}", added.status().ToString());
    out.batch = *added;
    // A Boolean answer reads as "column = TRUE" (the same truth value), so
    // that it is a comparison wherever a predicate is expected.
    SqlExpr column(SqlExpr::Column{std::move(name)});
    if (answers->type_id() == arrow::Type::BOOL)
      *e = SqlExpr(SqlExpr::BinaryOp{SqlExpr::Ptr(std::move(column)), sql::BinaryOperator::Eq,
                                     SqlExpr::Ptr(literal(data::Value::boolean(true)))});
    else
      *e = std::move(column);
  }
  return std::optional<ResolvedSubqueries>(std::move(out));
}

namespace {

// With no table selected the default path is the database directory itself.
fs::path subquery_base_dir(const fs::path& default_table_path) {
  const bool is_table = default_table_path.extension() == ".zarn";
  return is_table && default_table_path.has_parent_path() ? default_table_path.parent_path() : default_table_path;
}

}  // namespace

std::optional<fs::path> subquery_table_path(const sql::SelectStatement& stmt, const fs::path& default_table_path) {
  if (!stmt.from) return std::nullopt;
  auto* t = stmt.from->as<sql::FromItem::Table>();
  if (!t) return std::nullopt;
  return resolve_table_path(t->table, subquery_base_dir(default_table_path), default_table_path);
}

Result<ExecutionResult> execute_subquery_select(const sql::SelectStatement& stmt, const fs::path& default_table_path) {
  // Joins are planned on the statement road.
  if (!stmt.joins.empty())
    return execute_statement(sql::SqlStatement(stmt), subquery_base_dir(default_table_path), default_table_path);
  const fs::path table_path = subquery_table_path(stmt, default_table_path).value_or(default_table_path);
  return execute_select(stmt, table_path, subquery_base_dir(default_table_path), default_table_path);
}

}  // namespace zarn::query
