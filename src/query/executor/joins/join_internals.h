// What the phases of a SELECT with joins share (join_select.cc runs them in
// order): the sources as read (join_reads.cc, with the keys of
// join_key_reads.cc), the WHERE pushed towards them (join_where.cc), the
// clauses joined one by one (join_clauses.cc) and a grouping folded into the
// last probe (grouped_joins.cc). Internal to those files; the special join
// routes (routes/) run before any of them.
#pragma once

#include <arrow/api.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "query/executor/aggregation/memory_budget.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/joins/hashing/join_keys.h"
#include "query/executor/joins/join_output.h"
#include "query/executor/joins/probe_fold.h"
#include "query/executor/joins/sources/filtered_source.h"
#include "query/executor/joins/sources/source_columns.h"
#include "query/executor/select/expressions.h"
#include "query/sql_parser/ast.h"
#include "storage/api/tables.h"

namespace zarn::query::joins::internals {

using sql::SqlExpr;

// --- The statement's shape (join_select.cc)

using Names = std::optional<std::vector<std::string>>;

bool is_lateral(const sql::FromItem& f);
// Appends the bare name once.
void add_name(std::vector<std::string>& out, std::string_view name);
// The bare column names the statement reads; none: every column.
Names needed_columns(const sql::SelectStatement& s);
// Inner and comma joins alone, no lateral view.
bool inner_joins_only(const sql::SelectStatement& stmt);
// A SELECT that hands its joined rows on one by one, each through its
// select list: nothing of it needs the rows together.
bool row_by_row(const sql::SelectStatement& s);

// --- The sources (join_reads.cc, join_key_reads.cc)

struct Source {
  BatchPtr batch;
  SourceInfo info;
  std::optional<std::string> qualifier;  // alias, else table name
  bool plain_table = false;
  // Texts of filters implied by ORs over several sources that every row of
  // `batch` passed in the read.
  std::vector<std::string> implied_applied;
  // Texts of the WHERE conjuncts reading this source alone that every row
  // of `batch` passed in the read.
  std::vector<std::string> read_applied;
};

// A stored table's rows still to be read (the reads of several sources run
// side by side once every table is open).
struct PendingRead {
  std::shared_ptr<storage::TableStorage> table;
  storage::ColumnNames columns;
  bool wants_id = false;
  std::optional<storage::ScanFilter> filter;  // WHERE conjuncts of this table alone
  std::vector<std::string> filter_conjuncts;   // their texts
  // The texts of what ORs over several sources imply of it, also in `filter`.
  std::vector<std::string> implied_texts;
  bool filter_applied = false;                 // set once a read applied it to every row it kept
  std::vector<ColumnComparison> comparisons;  // and those comparing two of its columns
  // The comparisons as written. Taken out of the statement with the
  // patterns: the read applies them whatever road it takes.
  std::vector<sql::SqlExpr> comparison_conjuncts;
  bool parallel_scan = false;                 // read by the parallel scan where it can
  // Keys of other sources its rows must meet (inner joins on equalities).
  std::vector<std::shared_ptr<const KeySet>> key_sets;
  // The first this many of `key_sets` come from sources that kept a small
  // share of their tables: the scan tests them before its filter.
  size_t selective_keys = 0;
  // Keys its rows must hold, from `column IN (subquery)` conjuncts taken out
  // of WHERE: the read applies them whatever road it takes.
  std::vector<std::shared_ptr<const KeySet>> required_keys;
  // LIKE conditions its rows must pass, taken out of the statement: the
  // read applies them whatever road it takes.
  std::vector<TextPatternCondition> patterns;
  // The columns handed on when some were read for the patterns alone.
  std::optional<std::vector<std::string>> output;
};

// A key set from a source that kept at most this share of its table keeps
// about as small a share of the rows that meet it: its probe is cheap
// beside the filter's tests, which it spares most rows.
inline constexpr double kSelectiveKeyShare = 0.25;
inline bool selective_key_share(int64_t kept, uint64_t table_rows) {
  return static_cast<double>(kept) <= kSelectiveKeyShare * static_cast<double>(std::max<uint64_t>(1, table_rows));
}

// Every source of the statement in FROM order, read (see join_reads.cc).
Result<std::vector<Source>> read_sources(sql::SelectStatement& stmt, const Names& needed,
                                         const std::filesystem::path& base_dir,
                                         const std::filesystem::path& default_table_path);

// `column IN (SELECT ...)` conjuncts answered once as keys the reads apply.
Status take_in_subqueries_as_keys(sql::SelectStatement& stmt, std::vector<Source>& sources,
                                  std::vector<std::optional<PendingRead>>& pending,
                                  const std::filesystem::path& table_path);
// The stored table read last, filtered by the keys of the sources linked to it.
std::optional<size_t> key_filtered_source(const sql::SelectStatement& stmt, const std::vector<Source>& sources,
                                          const std::vector<std::optional<PendingRead>>& pending,
                                          const std::filesystem::path& table_path);

// A stored table read after a smaller one its equality links it to: its
// rows whose key that one lacks are dropped in its scan. Reads go in waves:
// `wave` is one more than that of `by` (0 for a source read first).
// `by_rows`: the rows `by` held when its keys went into the scan (-1: they
// did not).
struct ChainedKeys {
  size_t table, by;
  std::string key, theirs;
  int wave = 1;
  int64_t by_rows = -1;
};

// The tables read between the others and the key-filtered one `filtered`.
std::vector<ChainedKeys> chained_key_reads(const sql::SelectStatement& stmt, const std::vector<Source>& sources,
                                           const std::vector<std::optional<PendingRead>>& pending, size_t filtered,
                                           const std::filesystem::path& table_path);
// The rows of `batch` whose `column` holds one of the keys.
Result<BatchPtr> rows_meeting(const BatchPtr& batch, const std::string& column, const KeySet& keys);
// The key sets the sources linked to `t` give it (their conjuncts with
// subqueries applied to them go to *applied); `chains` are the keys the
// scans already applied.
Status add_key_sets(const sql::SelectStatement& stmt, size_t t, std::vector<Source>& sources,
                    std::vector<std::optional<PendingRead>>& pending, const std::filesystem::path& table_path,
                    std::vector<std::string>* applied, const std::vector<ChainedKeys>& chains);
// The sources read before the key-filtered table `t` that still hold far
// more rows than it kept, narrowed by its keys.
Status narrow_by_filtered_keys(const sql::SelectStatement& stmt, size_t t, std::vector<Source>& sources,
                               const std::vector<std::optional<PendingRead>>& pending);

// --- One clause (join_clauses.cc)

struct JoinRun {
  // The path beside which subqueries inside conditions find their tables:
  // the FROM table's file.
  std::filesystem::path table_path;
  SourceColumns sc;
  AggregationBudget budget = AggregationBudget::from_environment();
};

// Whether every value of `v` lies in [lo, hi).
bool all_in(const std::vector<int>& v, int lo, int hi);

struct KeyChoice {
  ColumnTag left, right;
  std::optional<SqlExpr> residual;
};

// The first conjunct equating a column of the joined sources with one of the
// new source `i`, and the other conjuncts as residual.
std::optional<KeyChoice> choose_key(const SourceColumns& sc, const SqlExpr& on, int i);
// The key columns can be matched as the evaluator's '=' matches them.
bool keyable(const std::shared_ptr<arrow::Array>& a, const std::shared_ptr<arrow::Array>& b);
// `e` with its references renamed to the columns of `schema`.
SqlExpr rewritten(const SqlExpr& e, const SourceColumns& sc, const arrow::Schema& schema, int visible);
Result<BatchPtr> filter(const BatchPtr& b, const SqlExpr& e, const JoinRun& run);

// What the last join hands on: with `shape`, what the shaper keeps of the
// joined rows; with `count` (an INNER or LEFT join on keys alone), only the
// number of joined rows, in *count, and no batch.
struct LastJoin {
  const JoinOutputShaper* shape = nullptr;
  std::optional<uint64_t>* count = nullptr;
  // Where the rows go instead (see JoinPieceFold): the answer is then null,
  // unless the join formed its rows whole.
  const JoinPieceFold* fold = nullptr;
};

// The equalities of `residual` that link the same two sides by keyable
// columns, appended to the key lists by column name; what is left of it.
std::optional<SqlExpr> take_more_keys(const SourceColumns& sc, const SqlExpr& residual, int i, const BatchPtr& left,
                                      const BatchPtr& right, std::vector<std::string>& left_keys,
                                      std::vector<std::string>& right_keys);
// One INNER, LEFT, RIGHT or FULL clause joining source `i` to `cur`.
Result<BatchPtr> join_clause(JoinRun& run, const BatchPtr& cur, BatchPtr right, const sql::JoinClause& clause, int i,
                             const std::optional<std::string>& rq, LastJoin last = {});
// Whether the statement reads a subquery outside `where` or in it.
bool reads_subquery(const sql::SelectStatement& s, const std::vector<SqlExpr>& where);
// What the rows of join clause `k` keep, piece by piece (see join_clauses.cc).
std::optional<JoinOutputShaper> clause_shaper(const JoinRun& run, const sql::SelectStatement& stmt,
                                              const std::vector<SqlExpr>& where, size_t k, int n,
                                              std::vector<size_t>* taken, std::atomic<bool>* applied,
                                              bool* narrows_only, std::vector<ColumnTag>* kept);
// The input's columns kept after the join, read by `on`, or untagged.
Result<BatchPtr> narrowed_input(const SourceColumns& sc, const BatchPtr& input, const std::vector<ColumnTag>& kept,
                                const SqlExpr& on, int visible);

// A chain of inner joins put in the order of least estimated rows (join_reads.cc).
Status reorder_read_sources(sql::SelectStatement& stmt, std::vector<Source>& sources, JoinRun& run,
                            const std::filesystem::path& base_dir, const std::filesystem::path& default_table_path);

// --- WHERE (join_where.cc)

// The branches of an OR, parentheses and nested ORs opened; one branch for
// anything else.
std::vector<const SqlExpr*> or_branches(const SqlExpr& e);

// An OR each of whose branches holds conjuncts that `own` accepts implies
// the OR of those conjuncts (a row failing it fails every branch); none
// when a branch holds none.
template <class Own>
std::optional<SqlExpr> implied_by_or(const SqlExpr& c, Own own) {
  const std::vector<const SqlExpr*> branches = or_branches(c);
  if (branches.size() < 2) return std::nullopt;
  std::optional<SqlExpr> out;
  for (const SqlExpr* branch : branches) {
    std::vector<SqlExpr> kept;
    for (auto& part : split_conjuncts(*branch))
      if (own(part)) kept.push_back(std::move(part));
    if (kept.empty()) return std::nullopt;
    SqlExpr both = *and_all(std::move(kept));
    out = out ? SqlExpr(SqlExpr::BinaryOp{std::move(*out), sql::BinaryOperator::Or, std::move(both)}) : std::move(both);
  }
  return out;
}

// The conjuncts every branch of an OR conjunct holds taken out of it.
std::vector<SqlExpr> lift_common_conjuncts(std::vector<SqlExpr> where);
// A comma or CROSS join keyed by the WHERE equalities linking source `i`.
void take_key_from_where(const SourceColumns& sc, sql::JoinClause& clause, int i, std::vector<SqlExpr>& where,
                         bool padded_later);
// WHERE conjuncts that read one source applied to it before the joins.
Status push_where(std::vector<Source>& sources, const sql::SelectStatement& s, const SourceColumns& sc,
                  const JoinRun& run, std::vector<std::string>* applied_whole);
// Conjuncts with uncorrelated subqueries over one source applied to it.
Status push_uncorrelated_subqueries(std::vector<Source>& sources, sql::SelectStatement& s, const JoinRun& run);

// --- A grouping folded into the probe (grouped_joins.cc)

// What folding a grouping into the last join's probe asks of the general
// path, and how it went.
struct FoldRequest {
  // The statement grouping this join's rows as a derived table; null: the
  // join's own statement groups them.
  const sql::SelectStatement* outer = nullptr;
  bool answered = false;  // the answer is the folded grouping's
  bool declined = false;  // no answer: the rows must be joined again without the fold
};

// The fold of the grouping into the probe of the last clause `k`; none when
// the shape does not fold.
std::unique_ptr<ProbeGroupFold> probe_fold_for(JoinRun& run, const sql::SelectStatement& stmt,
                                               const std::vector<SqlExpr>& where, size_t k, int n,
                                               BatchPtr& cur, BatchPtr& right,
                                               const sql::JoinClause& clause, int i,
                                               const std::optional<std::string>& rq, const FoldRequest& request,
                                               std::vector<size_t>* taken,
                                               const std::vector<BatchPtr>* key_inputs = nullptr);
// Whether the grouping's keys take few enough values for the fold, judged
// from the sources' key columns as the fold judges them.
bool fold_takes_groups(const JoinRun& run, const sql::SelectStatement& grouping, const std::vector<Source>& sources);
// Whether the grouping's joins stream their rows ("joinstream" family).
bool join_stream_enabled();
// Whether to stream the joins from clause k on.
bool streamed_joins_worth_it(const sql::SelectStatement& stmt, const std::vector<Source>& sources, size_t k,
                             int64_t left_rows);
// The grouped answer, streaming from clause k; not applicable when the
// general road must answer.
FastPath<ExecutionResult> streamed_joins_answer(const JoinRun& run, const sql::SelectStatement& stmt,
                                                const std::vector<SqlExpr>& where, const std::vector<Source>& sources,
                                                size_t k, const BatchPtr& cur, const BatchPtr& right,
                                                const FoldRequest& request);

// --- A grouping by the source rows its keys come from (grouped_by_rows.cc)

// Whether the session lets a grouping go by source rows ("rowgroups").
bool grouped_by_rows_enabled();

// The key columns set aside from the sources before the joins (tagged),
// each source's by the name of the int32 column of row positions it
// carries through the joins instead; the GROUP BY keys of the other
// sources, by position in the GROUP BY.
struct GroupedByRows {
  struct Table {
    std::string position;
    BatchPtr columns;
  };
  std::vector<Table> tables;
  std::vector<size_t> free_keys;
};

// For an inner-join grouping whose keys are all plain columns of the
// sources, some of them wide (texts) and read by nothing but the keys and
// what is computed per group (the select list, HAVING, ORDER BY): sets
// those columns aside from `sources` other than the largest (their
// batches changed), each such source given its column of row positions.
// None, with the sources untouched, for any other shape.
std::optional<GroupedByRows> group_by_source_rows(const sql::SelectStatement& stmt, const std::vector<SqlExpr>& where,
                                                  std::vector<Source>& sources, const SourceColumns& sc);
// The grouped answer over the rows joined from those sources (`stmt` with
// the WHERE left after the joins); not applicable when two groups of
// source rows hold equal keys: the joins are then run again whole.
FastPath<ExecutionResult> grouped_by_rows_answer(const JoinRun& run, sql::SelectStatement stmt, const BatchPtr& joined,
                                                 const GroupedByRows& by_rows, int n);

}  // namespace zarn::query::joins::internals
