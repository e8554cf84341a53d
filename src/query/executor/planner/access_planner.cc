/*
 * Prices the rival ways a SELECT can read its table and picks the cheapest. plan_table_access_at
 * fetches and locks the table's index manager, then calls plan_table_access, which settles
 * aggregations, joins and a lone primary-key lookup at once and otherwise fills a candidate list.
 * The scan heads that list; index candidates follow, priced from statistics, default selectivities
 * or counts taken in an ordered index. A second pass rescales costs for select width, sort and
 * limit, and take_choice copies the winner into the plan. apply_feedback must come last, because
 * it corrects those finished costs from earlier runs and chooses again.
 */
#include "query/executor/planner/access_planner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "query/executor/planner/index_predicates.h"
#include "query/executor/planner/plan_feedback.h"
#include "query/executor/planner/selectivity.h"
#include "query/executor/planner/table_stats.h"
#include "query/sql_parser/expr_text.h"
#include "storage/api/index_reads.h"
#include "storage/api/tables.h"

namespace zarn::query::planner {

namespace {

using E = sql::SqlExpr;
using sql::BinaryOperator;
using sql::SelectColumn;

// Row count assumed for a table without statistics. A count taken in an ordered index can still
// replace it in the scan's cost.
constexpr double kDefaultRows = 10000.0;
constexpr double kIndexRowCost = 2.5;
constexpr double kIndexProbeCost = 4.0;
// Per row id an index range walks beyond the rows it keeps (one bound of
// several on a column is looked up alone, then the sets are intersected).
constexpr double kIndexWalkCost = 0.25;

// These items expand to columns the statement does not list, so plan_table_access prices such a
// row at its full width of 8.
bool has_star(const std::vector<SelectColumn>& columns) {
  return std::any_of(columns.begin(), columns.end(), [](const SelectColumn& c) {
    return c.as<SelectColumn::All>() || c.as<SelectColumn::AllExclude>() || c.as<SelectColumn::AllReplace>() ||
           c.as<SelectColumn::Columns>();
  });
}

// `_id = <integer literal>` and nothing else.
std::optional<int64_t> primary_key_equality(const E& where) {
  // The column must stand on the left: `_id = 5` can give 5, while `5 = _id` gives nothing and is
  // planned like other filters. `_id = 5 AND a = 1` fails as well, since its top operator is And;
  // a direct key lookup would otherwise drop the second condition.
  const auto* b = without_parens(where).as<E::BinaryOp>();
  if (!b || b->op != BinaryOperator::Eq) return std::nullopt;
  const auto* col = without_parens(*b->left).as<E::Column>();
  const auto* lit = without_parens(*b->right).as<E::Literal>();
  if (!col || !lit || sql::bare_column_name(col->name) != "_id") return std::nullopt;
  return value_as_i64(lit->value);
}

// A null manager counts as having no index, so callers need no check of their own. They pass
// `range` as false for equality and IN, and as true for bounds and BETWEEN.
bool indexed_for(const storage::IndexManager* indexes, const std::string& column, bool range) {
  return indexes && storage::has_usable_index_on_column(*indexes, column, range);
}

// Whether an index can produce a superset of the rows `e` keeps: a
// comparison, IN or BETWEEN on a suitably indexed column; a conjunction when
// one of its parts can; a disjunction only when every branch can (a branch
// no index serves would lose its rows).
bool index_servable(const E& expr, const storage::IndexManager* indexes) {
  const E& e = without_parens(expr);
  if (const auto* b = e.as<E::BinaryOp>()) {
    // With an index on `a` alone, `a = 1 AND b = 2` passes, because the rows with `a = 1` include
    // the wanted ones, while `a = 1 OR b = 2` fails.
    if (b->op == BinaryOperator::And) return index_servable(*b->left, indexes) || index_servable(*b->right, indexes);
    if (b->op == BinaryOperator::Or) return index_servable(*b->left, indexes) && index_servable(*b->right, indexes);
    std::vector<ColumnPredicate> preds;
    collect_index_predicates(e, preds);
    // Exactly one predicate must come out; an empty list means the comparison has no form that an
    // index lookup takes.
    return preds.size() == 1 &&
           indexed_for(indexes, preds[0].column, !preds[0].predicate.is<IndexPredicate::Eq>());
  }
  if (e.is<E::In>() || e.is<E::Between>()) {
    std::vector<ColumnPredicate> preds;
    collect_index_predicates(e, preds);
    return preds.size() == 1 && indexed_for(indexes, preds[0].column, e.is<E::Between>());
  }
  // An expression of another kind is not servable. That fails an enclosing OR but leaves an AND to
  // its other side.
  return false;
}

// The range predicate as the index lookups take it; none for an equality
// or an IN list.
std::optional<storage::IndexPredicate> stored_range(const IndexPredicate& p) {
  using Op = storage::IndexPredicate::Op;
  if (const auto* r = p.as<IndexPredicate::Range>()) return storage::IndexPredicate::between(r->low, r->high);
  if (const auto* g = p.as<IndexPredicate::Gt>()) return storage::IndexPredicate::compare(Op::Gt, g->value);
  if (const auto* g = p.as<IndexPredicate::Gte>()) return storage::IndexPredicate::compare(Op::Ge, g->value);
  if (const auto* l = p.as<IndexPredicate::Lt>()) return storage::IndexPredicate::compare(Op::Lt, l->value);
  if (const auto* l = p.as<IndexPredicate::Lte>()) return storage::IndexPredicate::compare(Op::Le, l->value);
  return std::nullopt;
}

// What the ordered index of `column` counts of the ranges on it: the rows
// they keep (each bound is looked up alone; the fewest kept stand for the
// intersection), the row ids their lookups walk, and the rows the index
// holds. None when the index cannot tell. `limit` bounds the counting of
// keys that are not numbers.
struct CountedRange {
  double kept = 0;
  double walked = 0;
  double indexed = 0;
};
// Suppose the index holds 1000 rows, `x > 10` matches 400 and `x < 20` matches 300: the result is
// kept 300, walked 700 and indexed 1000. The real intersection may be smaller than 300, so `kept`
// leans towards too many rows. A column without a range predicate gives no result.
std::optional<CountedRange> index_range_rows(storage::IndexManager& indexes, const std::vector<ColumnPredicate>& preds,
                                             const std::string& column, uint64_t limit) {
  std::optional<CountedRange> out;
  for (const auto& p : preds) {
    if (p.column != column) continue;
    std::optional<storage::IndexPredicate> range = stored_range(p.predicate);
    if (!range) continue;
    FastPath<storage::RangeEstimate> n = storage::index_range_estimate(indexes, column, *range, limit);
    // One bound that cannot be counted discards the counts made before it, and the caller falls
    // back to its selectivity estimate.
    if (!n.ok()) return std::nullopt;
    const auto rows = static_cast<double>(n.value().rows);
    // The first bound starts `walked` at 0 because the addition below covers that bound too;
    // starting it at `rows` would count the bound twice.
    if (!out) out = CountedRange{rows, 0, static_cast<double>(n.value().indexed)};
    out->kept = std::min(out->kept, rows);
    out->walked += rows;
  }
  return out;
}

// Joins at most `count` names, so a composite candidate can show just the part of the index it
// uses: (a, b, c) with a count of 2 gives `a,b`.
std::string joined(const std::vector<std::string>& cols, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < cols.size(); ++i) {
    if (i) out += ",";
    out += cols[i];
  }
  return out;
}

// Both row fields start at `rows`; a later LIMIT lowers estimated_rows and leaves input_rows
// alone. The candidate keeps its own copy of `detail`, so take_choice can lift a complete plan out
// of whichever one wins.
AccessPathCandidate index_candidate(std::string name, QueryKind kind, double cost, double rows,
                                    const IndexAccessPlan& detail) {
  AccessPathCandidate c;
  c.index_plan = detail;
  c.name = std::move(name);
  c.kind = std::move(kind);
  c.estimated_cost = cost;
  c.estimated_rows = rows;
  c.input_rows = rows;
  return c;
}

// Every select item a plain column named `_id` or like an equality column:
// the index alone answers the statement.
bool index_only_answer(const std::vector<SelectColumn>& columns, const std::vector<std::string>& equality_columns) {
  auto answered = [&](const std::string& name) {
    std::string_view bare = sql::bare_column_name(name);
    return bare == "_id" || std::find(equality_columns.begin(), equality_columns.end(), bare) != equality_columns.end();
  };
  // Under `WHERE a = 1`, selecting `a` and `_id` passes; adding `b` or a computed item fails,
  // because the index would not hold its value.
  return std::all_of(columns.begin(), columns.end(), [&](const SelectColumn& c) {
    if (const auto* col = c.as<SelectColumn::Column>()) return answered(col->name);
    if (const auto* alias = c.as<SelectColumn::ColumnAlias>()) return answered(alias->column);
    return false;
  });
}

// Tells whether a path already yields rows ascending in this key, which spares it the sort charge.
// Equality, union and intersection lookups do not qualify, and neither does a descending key.
bool delivers_order(const QueryKind& kind, const sql::OrderByClause& key) {
  const auto* lookup = kind.as<QueryKind::OltpIndexLookup>();
  if (!lookup || key.descending) return false;
  const bool ordered = lookup->lookup_type == IndexLookupType::Range ||
                       lookup->lookup_type == IndexLookupType::CompositePrefix ||
                       lookup->lookup_type == IndexLookupType::CompositeRange;
  return ordered && lookup->column == sql::bare_column_name(key.column);
}

// The comparison is strict, so at equal cost the earlier candidate wins, and the scan stands
// first. The list must hold at least one entry, since take_choice indexes it with the result.
size_t cheapest(const std::vector<AccessPathCandidate>& candidates) {
  size_t best = 0;
  for (size_t i = 1; i < candidates.size(); ++i)
    if (candidates[i].estimated_cost < candidates[best].estimated_cost) best = i;
  return best;
}

// Runs after the cost adjustments and again when feedback has changed them. It overwrites
// index_plan even with an empty one, so a move from an index to the scan leaves no stale index
// details behind.
void take_choice(TableAccessPlan& plan) {
  const AccessPathCandidate& chosen = plan.candidates[cheapest(plan.candidates)];
  plan.index_plan = chosen.index_plan;
  plan.kind = chosen.kind;
  plan.estimated_cost = chosen.estimated_cost;
  plan.estimated_rows = chosen.estimated_rows;
  plan.input_rows = chosen.input_rows;
}

void apply_feedback(TableAccessPlan& plan, const sql::SelectStatement& select, const std::filesystem::path& path) {
  std::optional<PlanFeedback> entry = find_plan_feedback(path, select);
  if (!entry) return;
  bool applied = false;
  if (entry->row_samples > 0 && entry->mean_estimated_rows > 0) {
    // A path that returned 500 rows on average against an estimate of 100 has a ratio of 5, cut to
    // 4, so its cost is multiplied by 4. The clamp limits how far misjudged rows can move a cost.
    // Candidates of another kind keep theirs.
    const double ratio = std::clamp(entry->mean_actual_rows / entry->mean_estimated_rows, 0.25, 4.0);
    for (auto& c : plan.candidates)
      if (c.kind == entry->kind) c.estimated_cost *= ratio;
    applied = true;
  }
  // Costs become microseconds only when both families were measured: a
  // measured time set against the other family's abstract cost would
  // compare two different units (one slow first run then moves the plan off
  // an index that stays the cheaper path, and nothing ever measures the
  // index again to correct it).
  const bool index_measured =
      entry->index_mean_time_us > 0 && entry->index_mean_cost > 0 && entry->index_samples > 0;
  const bool scan_measured = entry->scan_mean_time_us > 0 && entry->scan_mean_cost > 0 && entry->scan_samples > 0;
  if (index_measured && scan_measured) {
    for (auto& c : plan.candidates) {
      // With a mean time of 800 microseconds at a mean cost of 400 the factor is 2, so an index
      // candidate priced at 50 becomes 100 microseconds.
      if (c.kind.is_index_family()) c.estimated_cost *= entry->index_mean_time_us / entry->index_mean_cost;
      else c.estimated_cost *= entry->scan_mean_time_us / entry->scan_mean_cost;
    }
    applied = true;
  }
  if (!applied) return;
  // Rescaled costs can change the ranking. Without a new choice the plan would still carry the old
  // winner and its old cost.
  take_choice(plan);
  plan.feedback_applied = true;
}

}  // namespace

TableAccessPlan plan_table_access(const sql::SelectStatement& select, storage::IndexManager* indexes,
                                  const std::filesystem::path& table_path, const ZoneMapSummary& zone_map) {
  const auto started = std::chrono::steady_clock::now();
  TableAccessPlan plan;
  // The returns below go through this lambda so that the planning time is set. It moves `plan`
  // out, so nothing may touch `plan` afterwards.
  auto finish = [&]() -> TableAccessPlan {
    plan.planning_time_us = uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
    return std::move(plan);
  };

  const std::shared_ptr<const TableStats> stats = load_shared_table_stats(table_path);
  plan.stats_used = stats != nullptr;

  WhereFeatures features;
  features.has_aggregate = std::any_of(select.columns.begin(), select.columns.end(),
                                       [](const SelectColumn& c) { return c.as<SelectColumn::Aggregate>() != nullptr; });
  features.has_group_by = !select.group_by.empty();
  features.has_order_by = !select.order_by.empty();
  features.has_joins = !select.joins.empty();
  features.has_limit = select.limit.has_value();
  const E* where = select.where_clause ? &*select.where_clause : nullptr;
  if (where) collect_where_features(*where, features);

  // The early exits leave the candidate list empty. Aggregation is tested before joins, so an
  // aggregate over a join is planned as OlapAggregation.
  if (features.has_aggregate || features.has_group_by) {
    plan.kind = QueryKind::OlapAggregation{};
    return finish();
  }
  if (features.has_joins) {
    plan.kind = QueryKind::OlapFullScan{};
    return finish();
  }
  if (where && features.id_equality_seen) {
    if (auto id = primary_key_equality(*where)) {
      plan.kind = QueryKind::OltpPrimaryKey{*id};
      return finish();
    }
  }

  // A recorded count of 0 is raised to 1, so the estimates below never start from an empty table.
  const double rows = stats ? std::max(double(stats->row_count), 1.0) : kDefaultRows;
  double s = 1.0;
  if (where) s = stats ? estimate_selectivity(*where, *stats) : features.selectivity;
  s = std::clamp(s, 0.0, 1.0);
  const double rs = rows * s;
  // Skipped rows must be produced before they are dropped, so LIMIT 10 OFFSET 20 counts as 30. The
  // 0 for a missing limit is not used, since the adjustments test select.limit first.
  const double limit = select.limit ? double(*select.limit) + double(select.offset.value_or(0)) : 0.0;

  // The scan, always first.
  {
    AccessPathCandidate scan;
    if (zone_map.present)
      scan.name = "zone-map-scan(" + std::to_string(zone_map.kept_groups) + "/" +
                  std::to_string(zone_map.total_groups) + ")";
    else
      scan.name = where ? "sequential-filtered-scan" : "sequential-scan";
    // Uses the smaller figure, so a zone-map count above the table's estimated size cannot make
    // the scan dearer than a full read.
    const double read = zone_map.present ? std::min(double(zone_map.rows), rows) : rows;
    scan.estimated_cost = read;
    scan.estimated_rows = std::max(rs, 0.0);
    scan.input_rows = read;
    // A filter alone does not make this a filtered scan: it must also keep under a tenth of the
    // rows, come with a LIMIT, or meet an empty write buffer. A selectivity of 0.05 qualifies by
    // itself; 0.5 needs one of the other two.
    if (where && (s < 0.1 || select.limit || zone_map.write_buffer_empty)) scan.kind = QueryKind::OlapFilteredScan{};
    else scan.kind = QueryKind::OlapFullScan{};
    plan.candidates.push_back(std::move(scan));
  }

  if (where) {
    const std::vector<const storage::IndexDef*> defs =
        indexes ? ordered_indexes(*indexes) : std::vector<const storage::IndexDef*>{};
    IndexAccessPlan detail;
    collect_index_predicates(*where, detail.preds);
    std::map<std::string, data::Value> equalities;
    // A later equality on the same column replaces the earlier one, leaving one value per column
    // for the composite match.
    for (const auto& p : detail.preds)
      if (const auto* eq = p.predicate.as<IndexPredicate::Eq>()) equalities.insert_or_assign(p.column, eq->value);
    std::optional<CompositePrefix> composite = best_composite_prefix_index(defs, equalities);
    std::set<std::string> indexed;
    for (const auto& p : detail.preds)
      if (indexes && storage::has_index_on_column(*indexes, p.column)) indexed.insert(p.column);
    if (composite) indexed.insert(composite->columns.begin(), composite->columns.end());
    const bool hit = predicate_hits_indexed_column(*where, indexed);
    const bool all_fixed =
        composite && std::all_of(composite->columns.begin(), composite->columns.end(),
                                 [&](const std::string& c) { return equalities.contains(c); });
    // Both flags need the filter to hit an indexed column. When a composite was found, one of its
    // columns without an equality turns both off; without a composite, covering_scan can still
    // hold but skip_residual_filter cannot.
    detail.covering_scan = hit && (!composite || all_fixed);
    detail.skip_residual_filter = hit && all_fixed;
    if (composite) detail.composite = composite->columns;
    if (expr_contains_or(*where)) detail.or_filter = *where;
    detail.where_clause = *where;

    auto eq_ok = [&](const std::string& c) { return indexed_for(indexes, c, false); };
    auto range_ok = [&](const std::string& c) { return indexed_for(indexes, c, true); };
    const auto& eqs = features.equality_columns;
    const auto& ranges = features.range_columns;
    const auto index_cost = [&](double n) { return kIndexRowCost * n + kIndexProbeCost; };

    // A disjunction gets at most one index candidate, the union of its branches. std::all_of is
    // true for an empty list, so the emptiness test is what rejects a filter with neither equality
    // nor range columns.
    if (features.or_seen) {
      const bool all_ok = std::all_of(eqs.begin(), eqs.end(), eq_ok) && std::all_of(ranges.begin(), ranges.end(), range_ok);
      if (all_ok && (!eqs.empty() || !ranges.empty()) && index_servable(*where, indexes)) {
        const std::string& column = eqs.empty() ? ranges.front() : eqs.front();
        plan.candidates.push_back(index_candidate("index-union(deduplicated)",
                                                  QueryKind::OltpIndexLookup{column, IndexLookupType::Union},
                                                  index_cost(rs) + 0.15 * rs, rs, detail));
      }
    } else {
      size_t usable = 0;
      for (const auto& c : eqs) {
        if (!eq_ok(c)) continue;
        ++usable;
        double n = rs;
        if (stats) {
          auto it = stats->columns.find(c);
          // With 10000 rows and an ndv of 100 the equality is taken to match 100 rows, which cost
          // 2.5 * 100 + 4 = 254. Without usable statistics for the column, the estimate for the
          // whole filter stands in.
          if (it != stats->columns.end() && it->second.ndv > 0) n = rows * std::min(1.0 / double(it->second.ndv), 1.0);
        }
        plan.candidates.push_back(index_candidate("index-scan(" + c + ")",
                                                  QueryKind::OltpIndexLookup{c, IndexLookupType::Equality},
                                                  index_cost(n), n, detail));
      }
      for (const auto& c : ranges) {
        if (!range_ok(c)) continue;
        ++usable;
        // The ordered index counts the range's rows: a fixed selectivity
        // would send a wide range to the index, which then declines it
        // after walking it.
        double n = rs, cost = index_cost(rs);
        // This reference must be taken afresh in each pass, because the push_back at the end of
        // the loop may reallocate the vector and leave an older one dangling.
        AccessPathCandidate& scan = plan.candidates.front();
        const bool rows_known = stats || zone_map.present;
        if (auto counted = index_range_rows(*indexes, detail.preds, c,
                                            rows_known ? static_cast<uint64_t>(scan.input_rows) : UINT64_MAX)) {
          n = counted->kept;
          // Kept 300 and walked 700 give 2.5 * 300 + 4 = 754, plus 0.25 * 400 = 100 for ids walked
          // but not kept: 854. With a single bound both counts are equal and the extra is 0.
          cost = index_cost(n) + kIndexWalkCost * (counted->walked - n);
          // Without statistics the index's rows stand for the table's.
          if (!rows_known) scan.estimated_cost = scan.input_rows = counted->indexed;
        }
        plan.candidates.push_back(index_candidate("index-range-scan(" + c + ")",
                                                  QueryKind::OltpIndexLookup{c, IndexLookupType::Range},
                                                  cost, n, detail));
      }
      if (usable >= 2) {
        auto first_eq = std::find_if(eqs.begin(), eqs.end(), eq_ok);
        // The column stays empty when the usable columns are all range columns.
        std::string column = first_eq == eqs.end() ? std::string() : *first_eq;
        plan.candidates.push_back(index_candidate("index-intersection",
                                                  QueryKind::OltpIndexLookup{column, IndexLookupType::Intersection},
                                                  index_cost(rs) + 0.05 * rs, rs, detail));
      }
      if (auto pick = pick_best_composite_index(defs, eqs, ranges)) {
        const auto& cols = pick->columns;
        std::string name;
        QueryKind::OltpIndexLookup kind;
        // For an index on (a, b, c), k = 3 is an equality lookup on the full key, k = 1 with a
        // range uses a and b, and k = 1 without one uses a alone. The last two name cols[k], the
        // column right after the fixed prefix, which delivers_order compares with the ORDER BY
        // key. The full key is handled first because no column follows it.
        if (pick->k == pick->n) {
          name = "composite-index-scan(" + joined(cols, pick->n) + ")";
          kind = {cols[0], IndexLookupType::Equality};
        } else if (pick->range) {
          name = "composite-prefix-range(" + joined(cols, pick->k + 1) + ")";
          kind = {cols[pick->k], IndexLookupType::CompositeRange};
        } else {
          name = "composite-prefix-scan(" + joined(cols, pick->k) + ")";
          kind = {cols[pick->k], IndexLookupType::CompositePrefix};
        }
        plan.candidates.push_back(index_candidate(std::move(name), std::move(kind), index_cost(rs), rs, detail));
      }
    }
  }

  // Width, order and limit adjustments.
  const bool star = has_star(select.columns);
  const double width = star ? 8.0 : std::min(std::max(double(select.columns.size()), 1.0), 8.0);
  // Two plain columns give an index factor of 0.875 and a scan factor of 0.475; a star gives 1.25
  // and 1.0. Narrow lists therefore favour the scan more strongly.
  const double index_width_factor = std::min(0.75 + 0.0625 * width, 1.25);
  const bool index_only = !star && (select.columns.empty() || index_only_answer(select.columns, features.equality_columns));
  for (auto& c : plan.candidates) {
    // The family is read from the candidate's name, so renaming a candidate changes which
    // adjustments it receives.
    if (c.name.starts_with("sequential") || c.name.starts_with("zone-map")) {
      c.estimated_cost *= std::clamp(0.3 + 0.0875 * width, 0.3, 1.0);
    } else if (c.name.find("index") != std::string::npos) {
      const double f = index_only ? 0.55 : index_width_factor;
      // The probe cost stays outside the factor: an index-only path priced at 254 becomes 4 + 0.55
      // * 250 = 141.5.
      c.estimated_cost = kIndexProbeCost + f * std::max(c.estimated_cost - kIndexProbeCost, 0.0);
    }
    if (!select.order_by.empty()) {
      const bool free_order = select.order_by.size() == 1 && delivers_order(c.kind, select.order_by.front());
      if (!free_order) {
        // Sorting 1000 rows adds 0.1 * 1000 * ln(1000), about 691. The floor of 1 keeps the
        // logarithm from going negative or undefined.
        const double n = std::max(c.estimated_rows, 1.0);
        c.estimated_cost += 0.1 * n * std::log(n);
      }
    }
    if (select.limit) {
      // With no sort charge, 1000 rows at a cost of 2504 under LIMIT 10 become 4 + 0.01 * 2500 =
      // 29. This must precede the cap on estimated_rows below; after it the rows would no longer
      // exceed the limit and the discount would be lost.
      if (c.name.find("index") != std::string::npos && c.estimated_rows > limit)
        c.estimated_cost = kIndexProbeCost + (limit / std::max(c.estimated_rows, 1.0)) * (c.estimated_cost - kIndexProbeCost);
      c.estimated_rows = std::min(c.estimated_rows, limit);
    }
  }

  take_choice(plan);
  apply_feedback(plan, select, table_path);
  return finish();
}

TableAccessPlan plan_table_access_at(const sql::SelectStatement& select, const std::filesystem::path& table_path,
                                     const ZoneMapSummary& zone_map) {
  auto [dir, table] = storage::table_place(table_path);
  auto handle = storage::get_or_load_index_manager(dir, table);
  if (!handle.ok()) {
    TableAccessPlan plan = plan_table_access(select, nullptr, table_path, zone_map);
    plan.fallback_note = "indexes unavailable (" + handle.error().message + "); planned as a scan";
    return plan;
  }
  // The mutex stays held until the plan is computed, as plan_table_access requires. `lock` is
  // declared after `handle`, so it is released before the handle is destroyed.
  std::lock_guard lock((*handle)->mutex);
  return plan_table_access(select, &(*handle)->manager, table_path, zone_map);
}

}  // namespace zarn::query::planner
