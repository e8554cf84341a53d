#include "query/executor/window/top_rows_route.h"

#include <arrow/api.h>

#include "common/ascii.h"
#include "kernels/topk_kernels.h"
#include "query/executor/core/table_names.h"
#include "query/executor/select/scan_pushdown.h"
#include "storage/api/merged_reads.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query {

namespace {

using W = sql::SelectColumn::WindowFunction;

// A plain column name of the table (no qualifier, no expression).
std::optional<std::string> plain_name(std::string_view written) {
  std::string_view name = trim_double_quotes(written);
  if (name.empty() || name.find('.') != std::string_view::npos || name == "_id") return std::nullopt;
  return std::string(name);
}

bool same_window(const W& a, const W& b) {
  if (a.partition_by != b.partition_by || a.order_by.size() != b.order_by.size()) return false;
  for (size_t i = 0; i < a.order_by.size(); ++i) {
    const auto &x = a.order_by[i], &y = b.order_by[i];
    if (x.column != y.column || x.descending != y.descending || x.nulls_first != y.nulls_first || x.expr || y.expr)
      return false;
  }
  return true;
}

}  // namespace

bool numbered_top_rows(const RouteInput& in) {
  const BoundSelect& b = in.bound;
  return b.numbered_rows && *b.numbered_rows >= 1 && *b.numbered_rows <= storage::kMaxPartitionTopkRows &&
         !b.distinct && !b.distinct_on_keys && b.group_keys == 0 && !b.having && !b.joined;
}

FastPath<RouteAnswer> top_rows_per_partition(RouteInput& in) {
  const auto& s = in.stmt;
  const W* w = nullptr;
  bool named = false;
  for (const auto& c : s.columns) {
    const auto* f = c.as<W>();
    if (!f) continue;
    if (!iequals_ascii(f->name, "ROW_NUMBER") || f->wrapper || f->frame || (w && !same_window(*w, *f)))
      return not_applicable;
    w = f;
    named = named || iequals_ascii(f->alias.value_or(ascii_lower(f->name)), s.window_row_number_limit->first);
  }
  if (!w || !named || w->partition_by.size() != 1 || w->order_by.empty() ||
      w->order_by.size() > storage::kMaxTopkKeys)
    return not_applicable;
  const auto partition = plain_name(w->partition_by[0]);
  if (!partition || in.table.has_column(*partition) != storage::DataType::Int64) return not_applicable;
  std::vector<std::string> names;
  std::vector<storage::TopkKey> keys;
  for (const auto& o : w->order_by) {
    const auto name = plain_name(o.column);
    if (o.expr || !name) return not_applicable;
    const auto type = in.table.has_column(*name);
    storage::TopkKey key;
    if (type == storage::DataType::Int64) key.kind = storage::TopkKeyKind::Integer;
    else if (type == storage::DataType::Float64) key.kind = storage::TopkKeyKind::Real;
    else return not_applicable;
    key.descending = o.descending;
    // NULLs sort as the greatest value unless NULLS FIRST or LAST says.
    key.nulls_first = o.nulls_first.value_or(o.descending);
    names.push_back(*name);
    keys.push_back(key);
  }

  // Only a WHERE the filtered reads answer exactly as the evaluator would;
  // the window stage tests it again on the rows chosen, which all pass.
  std::optional<storage::ScanFilter> filter;
  if (s.where_clause) {
    filter = exact_scan_filter(in.table, *s.where_clause, in.names);
    if (!filter) return not_applicable;
  }
  // The mapped file must hold every live row as the general road reads it
  // (the scan passes over rows its deletion vectors mark).
  if (!storage::table_rows_in_file(in.table)) return not_applicable;
  FastPath<storage::TopkRows> chosen =
      storage::mapped_partition_topk_rows(in.table.file_object(), *partition, names, keys,
                                          s.window_row_number_limit->second, filter ? &*filter : nullptr);
  if (!chosen.ok()) return std::move(chosen).without_value<RouteAnswer>();
  const std::vector<uint64_t>& ids = chosen.value().ids;
  if (ids.empty()) return not_applicable;
  FastPath<storage::BatchPtr> rows = storage::take_rows_by_ids_as_read(in.table, ids);
  if (rows.is_error()) return std::move(rows).error();
  if (!rows.ok()) return not_applicable;
  return RouteAnswer::source_batch(std::move(rows).value());
}

}  // namespace zarn::query
