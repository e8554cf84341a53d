/*
 * Sorts the conjuncts of a subquery's WHERE into three groups: those free of the outer row, the
 * key equalities, and the rest. The first group filters a single read of the table, the second
 * becomes hash buckets over the rows read, and the third stays in the statement that runs on a
 * bucket. Each step relies on the one before, and every reason to decline is settled before the
 * first answer is handed out.
 */
#include "query/executor/select/subqueries/correlated_lookup.h"

#include <arrow/api.h>

#include <cmath>
#include <unordered_map>

#include "common/tasks/cancel.h"
#include "query/executor/core/table_names.h"
#include "query/executor/joins/hashing/join_keys.h"
#include "query/executor/joins/join_settings.h"
#include "query/executor/select/subqueries/decorrelation.h"
#include "query/executor/select/generic_path.h"
#include "query/executor/select/select_shape.h"
#include "query/executor/select/subqueries/subqueries.h"
#include "query/executor/set_operations/row_sets.h"
#include "storage/api/index_reads.h"
#include "storage/api/tables.h"

namespace zarn::query {

namespace fs = std::filesystem;
using sql::SqlExpr;
using Batch = std::shared_ptr<arrow::RecordBatch>;

namespace {

// Only x is unquoted here, so names must already be bare; the match is exact, case included.
bool listed(const std::vector<std::string>& names, std::string_view x) {
  x = trim_double_quotes(x);
  for (const auto& n : names)
    if (n == x) return true;
  return false;
}

}  // namespace

// Declining happens only before the first per_row call, so a caller can still take another road
// without having seen partial answers. An error may come after some rows were delivered.
FastPath<bool> answer_by_lookup(const sql::SelectStatement& sub, const arrow::RecordBatch& outer,
                                  const std::vector<std::string>& outer_refs,
                                  const std::vector<std::string>& inner_columns, const fs::path& table_path,
                                  const std::function<Status(int64_t, const arrow::RecordBatch&)>& per_row) {
  if (!joins::join_fast_paths_enabled()) return not_applicable;
  if (!sub.from || !sub.from->as<sql::FromItem::Table>() || !sub.joins.empty() || !sub.where_clause)
    return not_applicable;
  const auto& table = *sub.from->as<sql::FromItem::Table>();
  // An alias replaces the table's name: under an alias l, l.l_orderkey yields l_orderkey, while a
  // reference qualified by the table's name is not taken as an inner key.
  const std::string own = table.alias.value_or(table.table);
  // An inner column named by a reference: bare, or qualified by the table's
  // own name or alias.
  auto inner_column = [&](std::string_view ref) -> std::optional<std::string> {
    ref = trim_double_quotes(ref);
    // Outer references are ruled out first, so a name listed there is never taken for an inner
    // column of the same spelling.
    if (listed(outer_refs, ref)) return std::nullopt;
    std::string_view bare = ref;
    if (size_t dot = ref.find('.'); dot != std::string_view::npos) {
      if (ref.substr(0, dot) != own) return std::nullopt;
      bare = ref.substr(dot + 1);
    }
    if (bare == "_id" || !listed(inner_columns, bare)) return std::nullopt;
    return std::string(bare);
  };

  std::vector<const SqlExpr*> plain, residual;
  const std::vector<const SqlExpr*> conjuncts = conjuncts_of(*sub.where_clause);
  std::vector<std::string> inner_keys, outer_keys;
  for (const SqlExpr* c : conjuncts) {
    if (contains_subquery(*c)) return not_applicable;  // nested subqueries keep the general road
    // A statement holding this conjunct alone, so that the outer columns reported are its own and
    // not those of the whole WHERE.
    sql::SelectStatement probe;
    probe.from = sub.from;
    probe.where_clause = *c;
    if (correlated_outer_columns(probe, *outer.schema(), &inner_columns, table_path).empty()) {
      plain.push_back(c);
      continue;
    }
    const auto* eq = c->as<SqlExpr::BinaryOp>();
    const auto* l = eq && eq->op == sql::BinaryOperator::Eq ? eq->left->as<SqlExpr::Column>() : nullptr;
    const auto* r = eq && eq->op == sql::BinaryOperator::Eq ? eq->right->as<SqlExpr::Column>() : nullptr;
    // Either order of the sides links the tables. An equality with anything but two bare columns,
    // such as l_orderkey = o_orderkey + 1, falls through to the residual.
    if (l && r) {
      if (auto in = inner_column(l->name); in && listed(outer_refs, r->name)) {
        // The two key lists grow together: entry k of one is compared with entry k of the other.
        inner_keys.push_back(*in);
        outer_keys.emplace_back(trim_double_quotes(r->name));
        continue;
      }
      if (auto in = inner_column(r->name); in && listed(outer_refs, l->name)) {
        inner_keys.push_back(*in);
        outer_keys.emplace_back(trim_double_quotes(l->name));
        continue;
      }
    }
    residual.push_back(c);
  }
  // Without a link there is nothing to bucket by, and each outer row would run over all the rows
  // read.
  if (inner_keys.empty()) return not_applicable;

  // The table's rows that pass the conjuncts free of the outer row.
  sql::SelectStatement read;
  // Every column is read, since the select list, HAVING and residual conjuncts run later against
  // these rows.
  read.columns.push_back(sql::SelectColumn{sql::SelectColumn::All{}});
  read.from = sub.from;
  read.where_clause = joins::and_all(plain);
  auto rows_result = execute_subquery_select(read, table_path);
  if (!rows_result.ok()) return std::move(rows_result).error();
  auto rows_batch = execution_result_to_batch(std::move(*rows_result));
  if (!rows_batch.ok()) return std::move(rows_batch).error();
  Batch rows = *rows_batch;

  std::vector<std::shared_ptr<arrow::Array>> inner_arrays, outer_arrays;
  for (size_t k = 0; k < inner_keys.size(); ++k) {
    auto in = batch_column_by_name(*rows, inner_keys[k]);
    auto out = outer_column(outer, outer_keys[k]);
    if (!in || !out) return not_applicable;
    // Both sides must be of one known family, because buckets are found by equality of encoded
    // keys, with no conversion between kinds.
    const KeyFamily f = key_family(*in->type());
    if (f == KeyFamily::Other || f != key_family(*out->type())) return not_applicable;
    inner_arrays.push_back(std::move(in));
    outer_arrays.push_back(std::move(out));
  }
  std::unordered_map<std::string, std::vector<int64_t>> buckets;
  // Rows without a key enter no bucket. Indices are added in ascending order, so a bucket keeps
  // the order of the rows read.
  for (int64_t i = 0; i < rows->num_rows(); ++i)
    if (auto key = correlation_key(inner_arrays, i)) buckets[*key].push_back(i);

  sql::SelectStatement bound = sub;
  // Key equalities and plain conjuncts are left out: a bucket's rows already satisfy them.
  bound.where_clause = joins::and_all(residual);
  // Without other outer references (in the rest of the WHERE, the select
  // list, HAVING), one answer per bucket (and one for no rows).
  sql::SelectStatement outside_where = sub;
  // The WHERE is cleared for this test because its key equalities name the outer row and would
  // make every statement look dependent on it.
  outside_where.where_clause.reset();
  const bool reusable =
      !bound.where_clause && correlated_outer_columns(outside_where, *outer.schema(), &inner_columns, table_path).empty();
  // Keyed by the bucket's address, which holds because the buckets are not changed after they are
  // filled. With inner keys 7, 7, 8 and outer keys 7, 7, 9, a reusable statement runs twice: once
  // for 7, reused by the second row, and once for no rows.
  std::unordered_map<const std::vector<int64_t>*, Batch> answers;
  Batch no_rows_answer;
  // Stands for an outer row with no key or no match, and is recognised by its address, not by
  // being empty.
  const std::vector<int64_t> none;
  for (int64_t row = 0; row < outer.num_rows(); ++row) {
    if ((row & 1023) == 0) ZARN_TRY(check_cancelled());
    const std::vector<int64_t>* bucket = &none;
    if (auto key = correlation_key(outer_arrays, row)) {
      if (auto it = buckets.find(*key); it != buckets.end()) bucket = &it->second;
    }
    Batch answer;
    if (reusable) {
      if (bucket == &none && no_rows_answer) answer = no_rows_answer;
      if (auto it = answers.find(bucket); bucket != &none && it != answers.end()) answer = it->second;
    }
    // The statement runs even on an empty bucket, since an aggregate over no rows still has an
    // answer, such as COUNT giving 0.
    if (!answer) {
      auto source = take_batch_rows(rows, *bucket);
      if (!source.ok()) return std::move(source).error();
      sql::SelectStatement stmt = bound;
      if (!reusable) {
        // Starts from the unbound statement for each row, so values of an earlier row never
        // linger.
        auto substituted = substitute_outer_refs(bound, outer, row, outer_refs, table_path);
        if (!substituted.ok()) return std::move(substituted).error();
        stmt = std::move(*substituted);
      }
      auto result = run_generic_path(*source, stmt, table_path);
      if (!result.ok()) return std::move(result).error();
      auto batch = execution_result_to_batch(std::move(*result));
      if (!batch.ok()) return std::move(batch).error();
      answer = *batch;
      if (reusable) {
        if (bucket == &none) no_rows_answer = answer;
        else answers[bucket] = answer;
      }
    }
    if (auto st = per_row(row, *answer); !st.ok()) return std::move(st).error();
  }
  return true;
}

}  // namespace zarn::query
