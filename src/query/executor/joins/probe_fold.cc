/*
 * Answers a GROUP BY piece by piece while a join probes, or steps aside so that the general road
 * answers. make checks the statement against the rows' schema and builds the fold; the constructor
 * ties the join's two callbacks to fold and close. fold groups one piece in a copy of empty_ and
 * parks it in waiting_, and close takes it out and merges it into merged_ and sums_, which finish
 * turns into the answer. Pieces may fold at the same time, but close has to run in row order, one
 * call at a time, because what it merges into has no lock. Once declined_ is set it stays set, and
 * finish gives no answer.
 */
#include "query/executor/joins/probe_fold.h"

#include <arrow/api.h>

#include <algorithm>
#include <string_view>

#include "common/ascii.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/core/table_names.h"
#include "query/executor/expressions/functions/function_library.h"
#include "query/executor/joins/hashing/join_keys.h"
#include "query/executor/select/generic_path.h"
#include "query/executor/select/ordering.h"
#include "query/executor/select/select_shape.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query::joins {

bool probe_fold_enabled() { return route_family_enabled("probefold"); }

bool reads_beyond_the_row(const sql::SqlExpr& e) {
  if (e.is<sql::SqlExpr::Variable>()) return true;
  if (const auto* f = e.as<sql::SqlExpr::Function>(); f && reads_beyond_its_row(ascii_upper(f->name))) return true;
  bool found = false;
  // The test on found stops the descent once something is found, though the remaining siblings are
  // still visited.
  for_each_child(e, [&](const sql::SqlExpr& child) { found = found || reads_beyond_the_row(child); });
  return found;
}

namespace {

// The columns the fold was planned for: names and kinds in order.
bool same_columns(const arrow::Schema& a, const arrow::Schema& b) {
  if (a.num_fields() != b.num_fields()) return false;
  // Nullability and metadata are not compared, so a piece that differs from the plan in those
  // alone still folds.
  for (int i = 0; i < a.num_fields(); ++i)
    if (a.field(i)->name() != b.field(i)->name() || !a.field(i)->type()->Equals(*b.field(i)->type())) return false;
  return true;
}

}  // namespace

// Runs the tests of make that need no schema, so a true here can still be followed by a null from
// make.
bool ProbeGroupFold::folds(const sql::SelectStatement& grouping) {
  if ((grouping.limit && *grouping.limit == 0) || !statement_aggregates(grouping)) return false;
  auto aggregation = plan_aggregation(grouping);
  return aggregation.ok() && BatchGroupPlan::make(grouping, *aggregation).has_value();
}

std::unique_ptr<ProbeGroupFold> ProbeGroupFold::make(const sql::SelectStatement& grouping,
                                                     const arrow::Schema& rows_schema, Prepare prepare,
                                                     std::filesystem::path table_path) {
  // Nothing in this class evaluates a WHERE, so a statement that still carries one is refused
  // rather than answered without it.
  if (grouping.where_clause || (grouping.limit && *grouping.limit == 0)) return nullptr;
  // The general road refuses an ORDER BY name it cannot place: it reports it.
  if (!check_order_names(rows_schema, grouping).ok()) return nullptr;
  auto aggregation = plan_aggregation(grouping);
  if (!aggregation.ok()) return nullptr;
  auto plan = BatchGroupPlan::make(grouping, *aggregation);
  if (!plan) return nullptr;
  // The fold finds its columns by bare name: a name the grouping reads
  // must find one field of exactly that bare name, so that a qualified
  // reference never lands on another source's column of the same name.
  std::vector<std::string> read(grouping.group_by.begin(), grouping.group_by.end());
  auto add = [&](const sql::SqlExpr& e) {
    for (auto& name : expr_column_names(e)) read.push_back(std::move(name));
  };
  for (const auto& call : aggregation->calls.calls()) {
    // Arguments are evaluated while a piece folds, hence the test here; the select list, HAVING
    // and ORDER BY below only add names to check.
    if (call.arg && reads_beyond_the_row(*call.arg)) return nullptr;
    if (call.arg) add(*call.arg);
  }
  for (const auto& item : grouping.columns) {
    if (const auto* c = item.as<sql::SelectColumn::Column>()) read.push_back(c->name);
    if (const auto* c = item.as<sql::SelectColumn::ColumnAlias>()) read.push_back(c->column);
    if (const auto* c = item.as<sql::SelectColumn::Expression>()) add(c->expr);
  }
  if (grouping.having) add(*grouping.having);
  for (const auto& o : grouping.order_by) {
    if (o.expr) add(*o.expr);
    else read.push_back(o.column);
  }
  const auto& fields = rows_schema.fields();
  // With fields a.id and b.id, the name a.id has two fields of bare name id and is refused; with
  // a.id alone there is one, but none spelled plainly id, and it is refused too. A name matching
  // no field, as an output alias in ORDER BY may, passes this test.
  for (const auto& name : read) {
    const std::string_view bare = strip_table_qualifier(name);
    const auto same = std::count_if(fields.begin(), fields.end(),
                                    [&](const auto& f) { return strip_table_qualifier(f->name()) == bare; });
    const bool plain = std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f->name() == bare; });
    if (same > 1 || (same == 1 && !plain)) return nullptr;
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<ProbeGroupFold>(new ProbeGroupFold(grouping, std::move(aggregation).value(),
                                                            std::move(*plan), std::move(prepare),
                                                            std::move(table_path), rows_schema));
}

// empty_ is copied from the parameter before merged_ takes it by move. Members are set up in
// declaration order, so declaring merged_ first would build empty_ from a moved-from plan.
ProbeGroupFold::ProbeGroupFold(const sql::SelectStatement& grouping, AggregationPlan aggregation,
                               BatchGroupPlan empty, Prepare prepare, std::filesystem::path table_path,
                               const arrow::Schema& rows_schema)
    : grouping_(grouping),
      aggregation_(std::move(aggregation)),
      empty_(empty),
      merged_(std::move(empty)),
      prepare_(std::move(prepare)),
      table_path_(std::move(table_path)),
      rows_schema_(std::make_shared<arrow::Schema>(rows_schema)),
      budget_(AggregationBudget::from_environment()) {
  // The callbacks hold this, so the fold must outlive the join's last call to them.
  pieces_.fold = [this](size_t piece, BatchPtr rows) { return fold(piece, std::move(rows)); };
  pieces_.close = [this](size_t piece) { return close(piece); };
  sums_.resize(empty_.slot_count());
}

Status ProbeGroupFold::fold(size_t piece, BatchPtr rows) {
  // Relaxed order is enough: the flag only saves work here, and no other data is read on the
  // strength of it.
  if (declined_.load(std::memory_order_relaxed)) return ok_status();
  BatchGroupPlan partial = empty_;
  // Float addition depends on order, so a piece keeps its values instead of a subtotal: in doubles
  // (1e16 + 1) + 1 is 1e16, but 1e16 + (1 + 1) is 1e16 + 2.
  partial.stage_float_sums();
  // A failure here is left to the general road, which reports its own.
  auto prepared = prepare_(std::move(rows));
  if (!prepared.ok() || !*prepared || !same_columns(*(*prepared)->schema(), *rows_schema_)) {
    declined_ = true;
    return ok_status();
  }
  rows_folded_ += static_cast<uint64_t>((*prepared)->num_rows());
  // A piece without rows skips the fold and is parked as an empty state, which close drops.
  if ((*prepared)->num_rows() > 0 && !partial.fold(storage::project_scan_batch(std::move(*prepared), 0))) {
    declined_ = true;
    return ok_status();
  }
  // The lock covers the map alone, so pieces prepare and fold in parallel.
  std::lock_guard<std::mutex> hold(waiting_lock_);
  waiting_.emplace(piece, std::move(partial));
  return ok_status();
}

Status ProbeGroupFold::close(size_t piece) {
  if (declined_.load(std::memory_order_relaxed)) return ok_status();
  std::optional<BatchGroupPlan> partial;
  {
    // The state leaves the map under the lock and is merged after it is released, so workers can
    // go on parking pieces.
    std::lock_guard<std::mutex> hold(waiting_lock_);
    auto at = waiting_.find(piece);
    if (at == waiting_.end()) return ok_status();
    partial.emplace(std::move(at->second));
    waiting_.erase(at);
  }
  if (partial->group_count() == 0) return ok_status();
  any_rows_ = true;
  // The piece's float values stay with it, renamed to the merged groups,
  // and are added to the sums here, after every earlier piece's.
  if (!merged_.merge(*partial, /*values_stay=*/true)) {
    declined_ = true;
    return ok_status();
  }
  for (size_t s = 0; s < sums_.size(); ++s)
    if (merged_.sums_float_values(s)) partial->add_kept_values(s, sums_[s]);
  // Only growth is charged: totals of 100 and then 160 charge 100 and then 60, and a smaller total
  // gives nothing back.
  uint64_t now = merged_.charge();
  for (const auto& s : sums_) now += s.size() * sizeof(double);
  if (now > charged_) {
    ZARN_TRY(budget_.charge(now - charged_));
    charged_ = now;
  }
  return ok_status();
}

FastPath<ExecutionResult> ProbeGroupFold::finish() {
  if (declined_) return not_applicable;
  if (rows_folded_ == 0) {
    // No row joined: the general road's answer over no rows (the fold
    // never saw the kinds of the values).
    auto none = arrow::RecordBatch::MakeEmpty(rows_schema_);
    if (!none.ok()) return not_applicable;
    auto answer = run_generic_path(*none, grouping_, table_path_);
    if (!answer.ok()) return std::move(answer).error();
    return std::move(answer).value();
  }
  // Rows were counted but no closed piece brought a group, so merged_ has nothing to answer from.
  if (!any_rows_) return not_applicable;
  // The sums were kept outside merged_ until now and must be in place before the groups' batch is
  // made.
  for (size_t s = 0; s < sums_.size(); ++s) merged_.set_float_sums(s, sums_[s]);
  auto groups = merged_.groups_batch(aggregation_);
  if (groups.is_error()) return std::move(groups).error();
  if (!groups.applicable()) return not_applicable;
  auto answer = finish_aggregation(std::move(groups).value(), aggregation_, grouping_, table_path_,
                                   GroupRoute::Auto, budget_);
  if (!answer.ok()) return std::move(answer).error();
  return std::move(answer).value();
}

}  // namespace zarn::query::joins
