// A grouping folded into the probe of a join's last clause, and over a chain
// of inner joins the pieces of one clause's probe carried through the later
// clauses (their right sides built once) into that fold.
#include "query/executor/joins/join_internals.h"

#include <arrow/api.h>

#include <algorithm>
#include <span>

#include "query/executor/core/context.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/joins/column_naming.h"
#include "query/executor/joins/hashing/built_side.h"
#include "query/executor/joins/hashing/unique_key_filter.h"
#include "query/executor/select/generic_path.h"
#include "query/executor/window/window_functions.h"

namespace zarn::query::joins::internals {

namespace fs = std::filesystem;
using sql::JoinType;
using sql::SqlExpr;

namespace {

// The shaper of the last clause and its flag, kept alive by the fold's
// preparation of each piece.
struct HeldShaper {
  std::atomic<bool> applied{false};
  std::optional<JoinOutputShaper> shaper;
};

// Many groups cost each piece's state as much as its rows, and merging the
// pieces' states a second pass over them: the fold is for keys of few
// values, as those of a dimension. Judged from the key columns' distinct
// values in the join's inputs (a key the join computes is taken as few).
constexpr double kFoldGroups = 8192;

// The key's estimated distinct values in the first of `inputs` that holds
// it; 1 when none does.
double distinct_in(const JoinRun& run, const ColumnTag& key, std::span<const BatchPtr> inputs) {
  for (const BatchPtr& input : inputs)
    if (auto at = input ? run.sc.field_of(*input->schema(), key) : std::nullopt)
      return std::max(1.0, estimated_distinct_keys(input->column(*at)));
  return 1;
}

bool too_many_groups(const JoinRun& run, const sql::SelectStatement& grouping, const arrow::Schema& joined,
                     const std::vector<BatchPtr>& inputs) {
  double groups = 1;
  for (const auto& key : grouping.group_by) {
    const int f = joined.GetFieldIndex(key);
    if (auto tag = f >= 0 ? field_tag(joined, f) : std::nullopt) groups *= distinct_in(run, *tag, inputs);
  }
  return groups > kFoldGroups;
}

}  // namespace

bool fold_takes_groups(const JoinRun& run, const sql::SelectStatement& grouping, const std::vector<Source>& sources) {
  const int n = static_cast<int>(sources.size());
  double groups = 1;
  for (const auto& key : grouping.group_by) {
    auto tag = run.sc.source_of(key, n);
    if (tag && tag->first < n) groups *= distinct_in(run, *tag, {&sources[static_cast<size_t>(tag->first)].batch, 1});
  }
  return groups <= kFoldGroups;
}

// The fold of the statement's grouping (or, with `request.outer`, of the
// grouping over its rows) into the probe of its last clause `k`; none when
// the shape does not fold. `*taken` receives the WHERE conjuncts the fold
// applies to each piece (every one left). The number of groups is judged
// from the key columns of `key_inputs` (else of the two inputs).
std::unique_ptr<ProbeGroupFold> probe_fold_for(JoinRun& run, const sql::SelectStatement& stmt,
                                               const std::vector<SqlExpr>& where, size_t k, int n,
                                               BatchPtr& cur, BatchPtr& right,
                                               const sql::JoinClause& clause, int i,
                                               const std::optional<std::string>& rq, const FoldRequest& request,
                                               std::vector<size_t>* taken,
                                               const std::vector<BatchPtr>* key_inputs) {
  if (!probe_fold_enabled() || clause.join_type != JoinType::Inner) return nullptr;
  if (has_window_items(stmt) || stmt.distinct_on || reads_subquery(stmt, where)) return nullptr;
  if (request.outer ? !row_by_row(stmt) : !statement_aggregates(stmt)) return nullptr;
  // What runs on the workers reads nothing beyond its row.
  for (const auto& c : where)
    if (reads_beyond_the_row(c)) return nullptr;
  for (const auto& item : stmt.columns)
    if (const auto* e = item.as<sql::SelectColumn::Expression>(); e && reads_beyond_the_row(e->expr))
      return nullptr;
  auto held = std::make_shared<HeldShaper>();
  bool narrows_only = false;
  std::vector<ColumnTag> kept;
  std::vector<size_t> picked;
  held->shaper = clause_shaper(run, stmt, where, k, n, &picked, &held->applied, &narrows_only, &kept);
  // A conjunct the shaper leaves waits for the whole joined batch.
  if (picked.size() != where.size()) return nullptr;
  // The inputs narrowed to the columns read past the join, by its
  // condition and by the conjuncts applied to its rows, so that the pieces
  // gather no column the shaper would drop.
  BatchPtr left_in = cur, right_in = right;
  if (held->shaper && !kept.empty()) {
    std::vector<SqlExpr> read{clause.on};
    for (size_t c : picked) read.push_back(where[c]);
    const SqlExpr reads = *and_all(std::move(read));
    auto l = narrowed_input(run.sc, cur, kept, reads, i + 1);
    auto r = narrowed_input(run.sc, right, kept, reads, i + 1);
    if (!l.ok() || !r.ok()) return nullptr;
    left_in = *l;
    right_in = *r;
  }
  // The layout of the joined rows, from the same join over no rows.
  auto layout = join_clause(run, left_in->Slice(0, 0), right_in->Slice(0, 0), clause, i, rq);
  if (!layout.ok() || !*layout) return nullptr;
  BatchPtr shaped = *layout;
  if (held->shaper) {
    auto s = (*held->shaper)(shaped);
    if (!s.ok()) return nullptr;
    shaped = *s;
  }
  sql::SelectStatement rewritten = stmt;
  rewritten.where_clause.reset();
  const ReferenceRewriter names(run.sc, *shaped->schema(), n);
  names.rewrite_statement(rewritten);
  if (!names.clashes().ok()) return nullptr;
  rewritten.joins.clear();
  if (!request.outer && too_many_groups(run, rewritten, *shaped->schema(),
                                        key_inputs ? *key_inputs : std::vector<BatchPtr>{left_in, right_in}))
    return nullptr;
  BatchPtr rows = strip_source_tags(shaped);
  auto joined_rows = [held](BatchPtr piece) -> Result<BatchPtr> {
    if (held->shaper) {
      ZARN_ASSIGN_OR_RETURN(piece, (*held->shaper)(std::move(piece)));
    }
    return strip_source_tags(piece);
  };
  ProbeGroupFold::Prepare prepare = joined_rows;
  const sql::SelectStatement* grouping = &rewritten;
  if (request.outer) {
    // Each piece through the derived table's select list, as the general
    // road takes the whole joined batch through it.
    auto inner = std::make_shared<const sql::SelectStatement>(rewritten);
    auto projected = run_generic_path(rows, *inner, run.table_path);
    if (!projected.ok()) return nullptr;
    auto empty = execution_result_to_batch(std::move(projected).value());
    if (!empty.ok()) return nullptr;
    rows = *empty;
    prepare = [joined_rows, inner, path = run.table_path](BatchPtr piece) -> Result<BatchPtr> {
      ZARN_ASSIGN_OR_RETURN(piece, joined_rows(std::move(piece)));
      ZARN_ASSIGN_OR_RETURN(auto result, run_generic_path(std::move(piece), *inner, path));
      return execution_result_to_batch(std::move(result));
    };
    grouping = request.outer;
  }
  auto fold = ProbeGroupFold::make(*grouping, *rows->schema(), std::move(prepare), run.table_path);
  if (fold) {
    *taken = std::move(picked);
    cur = std::move(left_in);
    right = std::move(right_in);
  }
  return fold;
}

// Whether the grouping's joins stream their rows ("joinstream" family).
bool join_stream_enabled() { return route_family_enabled("joinstream"); }

// Whether a streamed first join that only tests its right rows' keys
// against distinct left keys tests them without a probe ("keyfilter").
bool key_filter_enabled() { return route_family_enabled("keyfilter"); }

namespace {

// A clause after the streamed one: its right input built once, the
// condition's rest, what its rows keep, and how many rows came to it (the
// general road's left input).
struct StreamStage {
  std::unique_ptr<BuiltRightSide> side;
  std::optional<SqlExpr> residual;  // rewritten to the joined layout
  std::optional<JoinOutputShaper> shaper;
  std::atomic<bool> shaped{false};
  // The last clause: the columns of its left input the fold keeps.
  std::vector<int> narrow;
  std::atomic<uint64_t> entering{0};
};

// Clause `clause` (source i, INNER on keys) set up to be probed by pieces
// of the layout `empty` shows, as join_clause joins them: its key (further
// linking equalities joining along, the rest tested after), the right
// columns' names. Answers the layout of its rows; not applicable when the
// clause is no INNER join on keys.
FastPath<BatchPtr> stream_stage(JoinRun& run, const BatchPtr& empty, const BatchPtr& right,
                                const sql::JoinClause& clause, int i, const std::optional<std::string>& rq,
                                StreamStage& stage) {
  if (clause.join_type != JoinType::Inner) return not_applicable;
  auto choice = choose_key(run.sc, clause.on, i);
  if (!choice) return not_applicable;
  auto lf = run.sc.field_of(*empty->schema(), choice->left);
  auto rf = run.sc.field_of(*right->schema(), choice->right);
  if (!lf || !rf || !keyable(empty->column(*lf), right->column(*rf))) return not_applicable;
  if (choice->residual && reads_beyond_the_row(*choice->residual)) return not_applicable;
  const std::string rk = right->schema()->field(*rf)->name();
  std::vector<std::string> lks{empty->schema()->field(*lf)->name()}, rks{rk};
  run.sc.add_equivalence(choice->right, choice->left);
  std::optional<SqlExpr> residual;
  if (choice->residual) residual = take_more_keys(run.sc, *choice->residual, i, empty, right, lks, rks);
  BatchPtr built = right;
  if (rq) {
    // As run_equi_join names them: the key stays visible qualified.
    auto qualified = qualify_right_columns(*right, *empty->schema(), rk, rq, rq);
    if (!qualified.ok()) return std::move(qualified).error();
    built = *qualified;
    for (size_t k = 1; k < rks.size(); ++k) rks[k] = qualified_right_name(rks[k], *empty->schema(), rk, rq);
  }
  auto side = BuiltRightSide::make(built, std::move(lks), std::move(rks));
  if (!side.ok()) return std::move(side).error();
  stage.side = std::move(side).value();
  auto layout = stage.side->probe(empty);
  if (!layout.ok()) return std::move(layout).error();
  BatchPtr out = std::move(layout).value();
  if (residual) {
    stage.residual = rewritten(*residual, run.sc, *out->schema(), i + 1);
    auto kept = filter(out, *stage.residual, run);
    if (!kept.ok()) return std::move(kept).error();
    out = std::move(kept).value();
  }
  return out;
}

// The columns of `from` that `to` keeps, by field.
std::optional<std::vector<int>> kept_fields(const arrow::Schema& from, const arrow::Schema& to) {
  std::vector<int> at;
  for (const auto& f : to.fields()) {
    int found = -1;
    for (int c = 0; c < from.num_fields() && found < 0; ++c)
      if (from.field(c).get() == f.get()) found = c;
    if (found < 0) return std::nullopt;
    at.push_back(found);
  }
  return at;
}

// A grouping of a chain of joins whose rows are never held: clause k's
// probe hands each piece of its rows on through the later clauses, whose
// right inputs are built once, into the fold of the grouping at the last
// clause (probe_fold.h), the pieces merged in order, so that the groups and
// every float sum are those of the general road's grouping over the whole
// joined batch. Every later clause is probed with its left rows; the
// general road probes with them too unless its right input is more than
// twice its left, which is only known once every piece has passed: a later
// clause that fails it leaves the statement to the general road, as does
// any shape taken no further. It works on its own copy of the run's
// clauses, WHERE and column links, so that the general road can go on from
// clause k whenever it declines.
class StreamedJoins {
 public:
  // Whether to stream from clause k on: every later clause is an INNER or
  // comma join whose right input is at most twice the rows clause k probes
  // with (so the general road likely probes each with its left rows too),
  // and those are many.
  static bool worth_it(const sql::SelectStatement& stmt, const std::vector<Source>& sources, size_t k,
                       int64_t left_rows) {
    constexpr int64_t kFewestRows = 1 << 16;
    if (k + 1 >= stmt.joins.size() || stmt.joins[k].join_type != JoinType::Inner) return false;
    const int64_t right_rows = sources[k + 1].batch->num_rows();
    const int64_t probe = right_rows > 2 * left_rows ? right_rows : left_rows;
    if (probe < kFewestRows) return false;
    for (size_t m = k + 1; m < stmt.joins.size(); ++m) {
      const auto& j = stmt.joins[m];
      if ((j.join_type != JoinType::Inner && j.join_type != JoinType::Cross) || is_lateral(j.right)) return false;
      const BatchPtr& r = sources[m + 1].batch;
      if (!r || r->num_rows() > 2 * probe) return false;
    }
    return true;
  }

  // The grouped answer, streaming from clause k (an INNER join) of the
  // run's statement. Not applicable when a later clause is not joined on
  // keys, the grouping does not fold, or the general road would have
  // joined a later clause another way.
  static FastPath<ExecutionResult> answer(const JoinRun& run, const sql::SelectStatement& stmt,
                                          const std::vector<SqlExpr>& where, const std::vector<Source>& sources,
                                          size_t k, const BatchPtr& cur, const BatchPtr& right,
                                          const FoldRequest& request) {
    for (const auto& c : where)
      if (reads_beyond_the_row(c)) return not_applicable;
    if (has_window_items(stmt) || stmt.distinct_on || reads_subquery(stmt, where)) return not_applicable;
    StreamedJoins s(run, stmt, where);
    auto set = s.set_up(sources, k, cur, right, request);
    if (set.is_error()) return std::move(set).error();
    if (!set.ok()) return not_applicable;
    auto tested = s.fold_by_left_keys(k);
    if (tested.is_error()) return std::move(tested).error();
    if (!tested.ok()) {
      LastJoin last;
      last.fold = &s.pieces_;
      auto rows = join_clause(s.run_, s.cur_, s.right_, s.stmt_.joins[k], static_cast<int>(k) + 1,
                              sources[k + 1].qualifier, last);
      if (!rows.ok()) return std::move(rows).error();
      // A road that formed the rows whole hands them over at once.
      if (*rows) {
        ZARN_TRY(s.pieces_.fold(0, std::move(*rows)));
        ZARN_TRY(s.pieces_.close(0));
      }
    }
    for (size_t m = 0; m < s.stages_.size(); ++m)
      if (s.right_rows_[m] > 2 * static_cast<int64_t>(s.stages_[m]->entering.load())) return not_applicable;
    return s.fold_->finish();
  }

 private:
  StreamedJoins(const JoinRun& run, const sql::SelectStatement& stmt, const std::vector<SqlExpr>& where)
      : run_{run.table_path, run.sc, AggregationBudget::from_environment()}, stmt_(stmt), where_(where) {}

  FastPath<bool> set_up(const std::vector<Source>& sources, size_t k, BatchPtr cur, BatchPtr right,
                        const FoldRequest& request) {
    const int n = static_cast<int>(sources.size());
    // Clause k: its rows shaped as the general road shapes them, from
    // inputs narrowed to what the shape and the condition read.
    const int i0 = static_cast<int>(k) + 1;
    bool first_narrows = false;
    {
      std::vector<ColumnTag> kept;
      std::vector<size_t> taken;
      first_shaper_ = clause_shaper(run_, stmt_, where_, k, n, &taken, &first_shaped_, &first_narrows, &kept);
      if (first_shaper_ && !kept.empty()) {
        std::vector<SqlExpr> read{stmt_.joins[k].on};
        for (size_t c : taken) read.push_back(where_[c]);
        const SqlExpr reads = *and_all(std::move(read));
        ZARN_ASSIGN_OR_RETURN(cur, narrowed_input(run_.sc, cur, kept, reads, i0 + 1));
        ZARN_ASSIGN_OR_RETURN(right, narrowed_input(run_.sc, right, kept, reads, i0 + 1));
      }
      for (size_t t = taken.size(); t-- > 0;) where_.erase(where_.begin() + static_cast<std::ptrdiff_t>(taken[t]));
    }
    cur_ = cur;
    right_ = right;
    ZARN_ASSIGN_OR_RETURN(BatchPtr empty,
                          join_clause(run_, cur->Slice(0, 0), right->Slice(0, 0), stmt_.joins[k], i0,
                                      sources[k + 1].qualifier));
    if (!empty) return not_applicable;
    if (first_shaper_) {
      ZARN_ASSIGN_OR_RETURN(BatchPtr shaped, (*first_shaper_)(empty));
      // A shaper that only narrows chooses the columns clause k's pieces
      // are formed with; rows a road forms whole still pass through it.
      if (first_narrows && shaped->num_columns() < empty->num_columns())
        if (auto at = kept_fields(*empty->schema(), *shaped->schema())) {
          pieces_.columns = std::move(*at);
          first_formed_ = shaped->schema();
        }
      empty = std::move(shaped);
    }
    std::vector<BatchPtr> key_inputs;
    for (const auto& src : sources) key_inputs.push_back(src.batch);
    for (size_t m = k + 1; m < stmt_.joins.size(); ++m) {
      const int i = static_cast<int>(m) + 1;
      sql::JoinClause& clause = stmt_.joins[m];
      if (is_lateral(clause.right)) return not_applicable;
      if (clause.join_type == JoinType::Cross) take_key_from_where(run_.sc, clause, i, where_, false);
      if (clause.join_type != JoinType::Inner) return not_applicable;
      BatchPtr r = sources[static_cast<size_t>(i)].batch;
      const auto& rq = sources[static_cast<size_t>(i)].qualifier;
      auto stage = std::make_unique<StreamStage>();
      right_rows_.push_back(r->num_rows());
      if (m + 1 == stmt_.joins.size()) {
        // The last clause folds its rows into the grouping.
        std::vector<size_t> taken;
        BatchPtr left_in = empty;
        fold_ = probe_fold_for(run_, stmt_, where_, m, n, left_in, r, clause, i, rq, request, &taken, &key_inputs);
        if (!fold_) return not_applicable;
        auto narrow = kept_fields(*empty->schema(), *left_in->schema());
        if (!narrow) return not_applicable;
        if (static_cast<int>(narrow->size()) != empty->num_columns()) stage->narrow = std::move(*narrow);
        auto joined = stream_stage(run_, left_in, r, clause, i, rq, *stage);
        if (!joined.ok()) return std::move(joined).without_value<bool>();
        ZARN_TRY(narrow_last_stage(*stage, std::move(joined).value(), m, n));
        stages_.push_back(std::move(stage));
        break;
      }
      auto joined = stream_stage(run_, empty, r, clause, i, rq, *stage);
      if (!joined.ok()) return std::move(joined).without_value<bool>();
      empty = std::move(joined).value();
      bool narrows_only = false;
      std::vector<ColumnTag> kept;
      std::vector<size_t> taken;
      stage->shaper = clause_shaper(run_, stmt_, where_, m, n, &taken, &stage->shaped, &narrows_only, &kept);
      for (size_t t = taken.size(); t-- > 0;) where_.erase(where_.begin() + static_cast<std::ptrdiff_t>(taken[t]));
      if (stage->shaper) {
        ZARN_ASSIGN_OR_RETURN(BatchPtr shaped, (*stage->shaper)(empty));
        // A shaper that only narrows is a choice of the joined columns: the
        // probe gathers those alone (the right keys, read by the join only,
        // are most of what it drops).
        if (auto at = narrows_only && !stage->residual ? kept_fields(*empty->schema(), *shaped->schema())
                                                       : std::nullopt) {
          stage->side->keep_columns(std::move(*at));
          stage->shaper.reset();
        }
        empty = std::move(shaped);
      }
      stages_.push_back(std::move(stage));
    }
    if (!fold_) return not_applicable;
    pieces_.fold = [this](size_t piece, BatchPtr rows) { return fold(piece, std::move(rows)); };
    pieces_.close = [this](size_t piece) { return fold_->pieces().close(piece); };
    pieces_.small_pieces = true;
    return true;
  }

  // Clause k's rows when its left side only tests the right rows' keys
  // ("keyfilter" family): an INNER join on one 64-bit integer key and
  // nothing else, whose right side is over twice its left (so the join
  // builds over the left keys and probes in the right rows' order), none of
  // whose left columns its pieces carry, and whose left keys are distinct.
  // The right rows holding a left key go on as the join's pieces would, so
  // that the fold sees the same rows in the same order.
  FastPath<bool> fold_by_left_keys(size_t k) {
    if (!key_filter_enabled() || !first_formed_ || pieces_.columns.empty()) return not_applicable;
    const sql::JoinClause& clause = stmt_.joins[k];
    const int i = static_cast<int>(k) + 1;
    if (clause.join_type != JoinType::Inner) return not_applicable;
    auto choice = choose_key(run_.sc, clause.on, i);
    if (!choice || choice->residual) return not_applicable;
    auto lf = run_.sc.field_of(*cur_->schema(), choice->left);
    auto rf = run_.sc.field_of(*right_->schema(), choice->right);
    if (!lf || !rf || cur_->column(*lf)->type_id() != arrow::Type::INT64 ||
        right_->column(*rf)->type_id() != arrow::Type::INT64)
      return not_applicable;
    if (right_->num_rows() <= 2 * cur_->num_rows()) return not_applicable;
    // Each column the pieces carry, found among the right side's by its source.
    arrow::ArrayVector columns;
    for (int c = 0; c < first_formed_->num_fields(); ++c) {
      auto tag = field_tag(*first_formed_, c);
      if (!tag || tag->first != i) return not_applicable;
      std::optional<int> at;
      for (int r = 0; r < right_->num_columns() && !at; ++r)
        if (field_tag(*right_->schema(), r) == tag) at = r;
      if (!at) return not_applicable;
      columns.push_back(right_->column(*at));
    }
    auto keys = UniqueKeyFilter::of(*cur_->column(*lf));
    if (keys.is_error()) return std::move(keys).without_value<bool>();
    if (!keys.ok()) return not_applicable;
    const BatchPtr rows = arrow::RecordBatch::Make(first_formed_, right_->num_rows(), std::move(columns));
    ZARN_TRY(keys.value().fold_pieces(rows, *right_->column(*rf), pieces_));
    append_route_detail(" (first join a test of its left keys)");
    return true;
  }

  // The last clause's rows reach the fold, which narrows them by the
  // clause's shaper: one that only narrows chooses the columns the probe
  // forms (the fold's shaper then keeps them all), so those it would drop
  // (the right key, read by the join alone) are never gathered.
  Status narrow_last_stage(StreamStage& stage, const BatchPtr& joined, size_t m, int n) {
    if (stage.residual) return ok_status();
    bool narrows_only = false;
    std::vector<ColumnTag> kept;
    std::vector<size_t> taken;
    std::atomic<bool> applied{false};
    auto shaper = clause_shaper(run_, stmt_, where_, m, n, &taken, &applied, &narrows_only, &kept);
    if (!shaper || !narrows_only) return ok_status();
    ZARN_ASSIGN_OR_RETURN(BatchPtr shaped, (*shaper)(joined));
    if (shaped->num_columns() < joined->num_columns())
      if (auto at = kept_fields(*joined->schema(), *shaped->schema())) stage.side->keep_columns(std::move(*at));
    return ok_status();
  }

  // One piece of clause k's rows through every later clause into the fold;
  // the rows it holds meanwhile are charged to the budget.
  Status fold(size_t piece, BatchPtr rows) {
    uint64_t charged = 0;
    auto through = [&]() -> Status {
      if (first_shaper_ && !(first_formed_ && rows->schema()->Equals(*first_formed_, false))) {
        ZARN_ASSIGN_OR_RETURN(rows, (*first_shaper_)(std::move(rows)));
      }
      for (auto& stage : stages_) {
        stage->entering += static_cast<uint64_t>(rows->num_rows());
        if (!stage->narrow.empty()) {
          auto narrowed = rows->SelectColumns(stage->narrow);
          if (!narrowed.ok()) return invalid_data("{}", narrowed.status().ToString());
          rows = *narrowed;
        }
        ZARN_ASSIGN_OR_RETURN(rows, stage->side->probe(rows));
        const uint64_t bytes = static_cast<uint64_t>(rows->num_rows()) * (8 + bytes_per_row(*rows));
        ZARN_TRY(run_.budget.charge(bytes, "the join's rows", "add a more selective join key"));
        charged += bytes;
        if (stage->residual) {
          ZARN_ASSIGN_OR_RETURN(rows, filter(rows, *stage->residual, run_));
        }
        if (stage->shaper) {
          ZARN_ASSIGN_OR_RETURN(rows, (*stage->shaper)(std::move(rows)));
        }
      }
      return fold_->pieces().fold(piece, std::move(rows));
    };
    Status st = through();
    run_.budget.release(charged);
    return st;
  }

  JoinRun run_;
  sql::SelectStatement stmt_;
  std::vector<SqlExpr> where_;
  BatchPtr cur_, right_;  // clause k's inputs, narrowed
  std::optional<JoinOutputShaper> first_shaper_;
  std::atomic<bool> first_shaped_{false};
  std::shared_ptr<arrow::Schema> first_formed_;  // clause k's pieces as formed already narrowed
  std::vector<std::unique_ptr<StreamStage>> stages_;
  std::vector<int64_t> right_rows_;
  std::unique_ptr<ProbeGroupFold> fold_;
  JoinPieceFold pieces_;
};

}  // namespace

bool streamed_joins_worth_it(const sql::SelectStatement& stmt, const std::vector<Source>& sources, size_t k,
                             int64_t left_rows) {
  return StreamedJoins::worth_it(stmt, sources, k, left_rows);
}

FastPath<ExecutionResult> streamed_joins_answer(const JoinRun& run, const sql::SelectStatement& stmt,
                                                const std::vector<SqlExpr>& where, const std::vector<Source>& sources,
                                                size_t k, const BatchPtr& cur, const BatchPtr& right,
                                                const FoldRequest& request) {
  return StreamedJoins::answer(run, stmt, where, sources, k, cur, right, request);
}

}  // namespace zarn::query::joins::internals
