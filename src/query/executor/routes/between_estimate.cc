/*
 * Turns a numeric BETWEEN into a count of the row groups, and live rows in them, that its range
 * can touch, reading footer metadata and no column data. The bounds are first reduced to doubles,
 * then each group's minimum and maximum are compared with them. A WHERE, column or footer that
 * does not fit ends the work early with the counts still zero.
 */
#include "query/executor/routes/between_estimate.h"

#include <algorithm>

#include "query/executor/core/table_names.h"
#include "storage/api/mapped_kernels.h"
#include "storage/api/merged_reads.h"

namespace zarn::query::routes {

namespace {

// Peels at most one minus, so -5 gives -5.0 while a doubly negated literal gives none. The sign is
// applied in double, where negating an unsigned or smallest signed value cannot overflow.
std::optional<double> number_of(const sql::SqlExpr& e) {
  const auto* lit = e.as<sql::SqlExpr::Literal>();
  const sql::SqlExpr* inner = &e;
  double sign = 1.0;
  if (const auto* neg = e.as<sql::SqlExpr::UnaryOp>(); neg && neg->op == sql::UnaryOperator::Minus) {
    inner = &*neg->expr;
    lit = inner->as<sql::SqlExpr::Literal>();
    sign = -1.0;
  }
  if (!lit) return std::nullopt;
  const data::Value& v = lit->value;
  using K = data::ValueKind;
  switch (v.kind()) {
    case K::Int8: return sign * v.as_int8();
    case K::Int16: return sign * v.as_int16();
    case K::Int32: return sign * v.as_int32();
    case K::Int64: return sign * static_cast<double>(v.as_int64());
    case K::UInt8: return sign * v.as_uint8();
    case K::UInt16: return sign * v.as_uint16();
    case K::UInt32: return sign * v.as_uint32();
    case K::UInt64: return sign * static_cast<double>(v.as_uint64());
    case K::Float32: return sign * v.as_float32();
    case K::Float64: return sign * v.as_float64();
    default: return std::nullopt;
  }
}

}  // namespace

planner::ZoneMapSummary between_zone_map_estimate(const storage::TableStorage& table, const sql::SqlExpr* where) {
  planner::ZoneMapSummary out;
  out.write_buffer_empty = table.buffer_is_empty();
  const auto* between = where ? where->as<sql::SqlExpr::Between>() : nullptr;
  if (!between || between->negated) return out;
  std::optional<double> low = number_of(*between->low), high = number_of(*between->high);
  if (!low || !high) return out;
  const std::string column(strip_table_qualifier(between->column));
  // One snapshot serves both the column lookup and the loop, so the position and the groups belong
  // to the same footer.
  storage::SharedFooter footer = table.file_object().footer_snapshot();
  if (!footer) return out;
  std::optional<size_t> position = footer->schema.column_index(column);
  if (!position) return out;
  for (size_t g = 0; g < footer->row_groups.size(); ++g) {
    const storage::RowGroupMeta& group = footer->row_groups[g];
    // The clamp keeps the unsigned subtraction from wrapping: 100 rows with 120 marked deleted
    // count as 0.
    const uint64_t live = group.row_count - std::min(group.deleted_count, group.row_count);
    ++out.total_groups;
    const storage::ZoneMapEntry* entry = footer->zone_entry(g, *position);
    if (!entry) {
      // No bounds: the group may hold matches.
      ++out.kept_groups;
      out.rows = out.rows > UINT64_MAX - live ? UINT64_MAX : out.rows + live;
      continue;
    }
    // Set even when the group is then ruled out, so zero kept groups with bounds differs from
    // having no bounds.
    out.present = true;
    const double min = entry->is_float ? entry->min_float() : static_cast<double>(entry->min_int());
    const double max = entry->is_float ? entry->max_float() : static_cast<double>(entry->max_int());
    // Both ends are inclusive, hence strict tests: for BETWEEN 10 AND 20 a group of 21..30 is
    // dropped, one of 20..30 stays.
    if (max < *low || min > *high) continue;
    ++out.kept_groups;
    out.rows = out.rows > UINT64_MAX - live ? UINT64_MAX : out.rows + live;
  }
  return out;
}

}  // namespace zarn::query::routes
