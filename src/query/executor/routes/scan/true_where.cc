#include "query/executor/routes/scan/true_where.h"

#include <optional>
#include <string>

#include "query/executor/core/context.h"
#include "query/executor/routes/route_table.h"
#include "query/executor/select/scan_pushdown.h"
#include "storage/api/mapped_kernels.h"
#include "storage/api/merged_reads.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query {

namespace {

using storage::ScanFilter;
using storage::ScanOperator;
using storage::ScanValue;

// Whether every value in [lo, hi] passes `v op bound` (the column on the
// left); none for a bound that is not an integer.
std::optional<bool> all_pass(int64_t lo, int64_t hi, ScanOperator op, const ScanValue& bound) {
  if (bound.kind() != ScanValue::Kind::Int) return std::nullopt;
  const int64_t b = bound.as_int();
  switch (op) {
    case ScanOperator::Lt: return hi < b;
    case ScanOperator::Le: return hi <= b;
    case ScanOperator::Gt: return lo > b;
    case ScanOperator::Ge: return lo >= b;
    case ScanOperator::Eq: return lo == b && hi == b;
    case ScanOperator::NotEq: return hi < b || lo > b;
  }
  return std::nullopt;
}

// Every stored value of the column (an Int64 column without NULL) meets
// each test; none when it cannot be told.
struct ColumnTest {
  std::string column;
  ScanOperator op;
  ScanValue bound;
};

bool collect(const ScanFilter& f, std::vector<ColumnTest>& out) {
  if (const auto* a = f.as<ScanFilter::And>()) return collect(*a->left, out) && collect(*a->right, out);
  if (const auto* c = f.as<ScanFilter::Compare>()) {
    out.push_back({std::string(storage::bare_column_ref(c->column)), c->op, c->value});
    return true;
  }
  if (const auto* r = f.as<ScanFilter::Range>()) {
    if (!r->low && !r->high) return false;
    const std::string name(storage::bare_column_ref(r->column));
    if (r->low) out.push_back({name, r->low->inclusive ? ScanOperator::Ge : ScanOperator::Gt, r->low->value});
    if (r->high) out.push_back({name, r->high->inclusive ? ScanOperator::Le : ScanOperator::Lt, r->high->value});
    return true;
  }
  return false;
}

// `type_of` gives a column's type by its name (none: not the table's).
template <class TypeOf>
FastPath<bool> every_row_meets(storage::TableStorage& table, const std::vector<ColumnTest>& tests,
                               const TypeOf& type_of) {
  if (!storage::table_rows_in_file(table)) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(storage::SharedFooter footer, storage::load_footer_cached(table.file_object()));
  if (!footer || footer->row_groups.empty()) return not_applicable;
  for (const ColumnTest& test : tests) {
    if (type_of(test.column) != storage::DataType::Int64) return not_applicable;
    const auto position = footer->schema.column_index(test.column);
    if (!position) return not_applicable;
    for (size_t g = 0; g < footer->row_groups.size(); ++g) {
      const storage::ZoneMapEntry* entry = footer->zone_entry(g, *position);
      if (!entry || entry->is_float) return not_applicable;
      const std::optional<bool> pass = all_pass(entry->min_int(), entry->max_int(), test.op, test.bound);
      if (!pass || !*pass) return not_applicable;
    }
  }
  // Last: the first asking of a column reads its null bitmaps, which the
  // value ranges above mostly make needless.
  for (const ColumnTest& test : tests)
    if (table.column_has_nulls_cached(test.column)) return not_applicable;
  return true;
}

}  // namespace

FastPath<bool> statistics_show_every_row_passes(storage::TableStorage& table, const ScanFilter& filter) {
  std::vector<ColumnTest> tests;
  if (!collect(filter, tests)) return not_applicable;
  // No statement is bound over the table here: its own lookup names the columns.
  return every_row_meets(table, tests, [&](const std::string& name) { return table.has_column(name); });
}

FastPath<RouteAnswer> statistics_true_where(RouteInput& in) {
  if (!in.stmt.where_clause) return not_applicable;
  const std::optional<ScanFilter> filter = exact_scan_filter(in.table, *in.stmt.where_clause, in.names);
  if (!filter) return not_applicable;
  std::vector<ColumnTest> tests;
  if (!collect(*filter, tests)) return not_applicable;
  FastPath<bool> all =
      every_row_meets(in.table, tests, [&](const std::string& name) { return in.bound.column(name).type; });
  if (!all.ok()) return std::move(all).without_value<RouteAnswer>();
  sql::SelectStatement plain = in.stmt;
  plain.where_clause.reset();
  const BoundSelect bound = bind_select(plain, in.bound.table);
  RouteInput without(bound, plain);
  FastPath<RouteAnswer> answer = walk_routes(table_routes(), without);
  if (!answer.ok()) return answer;
  in.stmt = std::move(plain);
  prefix_route("statistics_true_where");
  return answer;
}

}  // namespace zarn::query
