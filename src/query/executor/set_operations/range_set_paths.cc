/*
 * Answers a UNION, INTERSECT or EXCEPT of two selects that take the same text column of one table
 * under different numeric ranges on one other column, with a single read of those two columns.
 * Both branches are first matched against a narrow statement shape. One pass over the rows then
 * counts, for each text, how many rows fall in the left and in the right range, and the set
 * operation is decided from these two counts alone. The counts sit in an ordered map, which also
 * supplies the ORDER BY of a UNION. Statements, column types or NULLs that do not fit give
 * `not_applicable`, while a failed open or read is returned as an error.
 */
#include "query/executor/set_operations/range_set_paths.h"

#include <arrow/api.h>

#include <cmath>
#include <map>

#include "query/executor/core/open_storage_cache.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/core/table_names.h"
#include "storage/api/merged_reads.h"
#include "storage/api/tables.h"

namespace zarn::query {

namespace fs = std::filesystem;
using sql::SqlExpr;

namespace {

// One side of the set operation, with both bounds inclusive; an equality is held as `lo == hi`.
struct Branch {
  std::string table, selected, filtered;
  double lo = 0, hi = 0;
};

// Takes Int64 and finite Float64 literals only. A minus sign held as a UnaryOp is no Literal, so
// such a bound rules the branch out.
std::optional<double> number_of(const SqlExpr& e) {
  const auto* l = e.as<SqlExpr::Literal>();
  if (!l) return std::nullopt;
  if (l->value.kind() == data::ValueKind::Int64) return static_cast<double>(l->value.as_int64());
  if (l->value.kind() == data::ValueKind::Float64 && std::isfinite(l->value.as_float64()))
    return l->value.as_float64();
  return std::nullopt;
}

// `SELECT c FROM t WHERE x BETWEEN lo AND hi` (or x = n, n = x when
// `equality` is allowed) with nothing else.
std::optional<Branch> branch_shape(const sql::SqlStatement& s, bool equality) {
  const auto* sel = s.as<sql::SelectStatement>();
  // Each clause tested here could change which rows the branch yields or how often, which a pair
  // of range counts cannot express.
  if (!sel || sel->columns.size() != 1 || sel->distinct || sel->distinct_on || !sel->group_by.empty() ||
      !sel->group_by_exprs.empty() || sel->having || !sel->order_by.empty() || sel->limit || sel->offset ||
      !sel->joins.empty() || !sel->from || !sel->where_clause)
    return std::nullopt;
  const auto* column = sel->columns[0].as<sql::SelectColumn::Column>();
  const auto* table = sel->from->as<sql::FromItem::Table>();
  if (!column || !table || table->alias) return std::nullopt;
  Branch b{table->table, std::string(trim_double_quotes(column->name)), {}, 0, 0};
  if (const auto* bt = sel->where_clause->as<SqlExpr::Between>()) {
    auto lo = number_of(*bt->low), hi = number_of(*bt->high);
    if (bt->negated || !lo || !hi) return std::nullopt;
    b.filtered = std::string(trim_double_quotes(bt->column));
    b.lo = *lo;
    b.hi = *hi;
  } else if (const auto* eq = sel->where_clause->as<SqlExpr::BinaryOp>();
             equality && eq && eq->op == sql::BinaryOperator::Eq) {
    const SqlExpr* col = &*eq->left;
    const SqlExpr* lit = &*eq->right;
    // For `5 = x` the pointers start as col = 5 and lit = x, and the swap puts them right. If
    // neither side is a column, the test after the swap rejects the branch.
    if (!col->is<SqlExpr::Column>()) std::swap(col, lit);
    auto n = number_of(*lit);
    if (!col->is<SqlExpr::Column>() || !n) return std::nullopt;
    b.filtered = std::string(trim_double_quotes(col->as<SqlExpr::Column>()->name));
    b.lo = b.hi = *n;
  } else {
    return std::nullopt;
  }
  // Names go to the table as they are, with no qualifier resolved, so a dotted name is left to the
  // general road.
  if (b.selected.find('.') != std::string::npos || b.filtered.find('.') != std::string::npos) return std::nullopt;
  return b;
}

// Whether the row's filtered value lies in [lo, hi]: integers compared
// exactly, NULL and NaN in no range.
struct RangeTest {
  // Held by reference: the array must outlive the test. The default case reads floats, so the
  // caller must admit no type beyond the four handled here.
  const arrow::Array& column;
  bool in(int64_t row, double lo, double hi) const {
    if (column.IsNull(row)) return false;
    long double v;
    switch (column.type_id()) {
      case arrow::Type::INT64: v = static_cast<const arrow::Int64Array&>(column).Value(row); break;
      case arrow::Type::INT32: v = static_cast<const arrow::Int32Array&>(column).Value(row); break;
      case arrow::Type::DOUBLE: v = static_cast<const arrow::DoubleArray&>(column).Value(row); break;
      default: v = static_cast<const arrow::FloatArray&>(column).Value(row); break;
    }
    return v >= static_cast<long double>(lo) && v <= static_cast<long double>(hi);
  }
};

using Counts = std::map<std::string, std::pair<uint64_t, uint64_t>>;

}  // namespace

FastPath<std::shared_ptr<arrow::RecordBatch>> set_operation_by_ranges(const sql::UnionStatement& stmt,
                                                                      const fs::path& base_dir,
                                                                      const fs::path& default_table_path) {
  if (!session_switch_on("zarn_set_operation_fast_paths")) return not_applicable;
  const bool is_union = stmt.set_op == sql::SetOperation::Union;
  if (is_union) {
    // UNION ALL is taken only with a LIMIT, and a nonzero OFFSET also needs one.
    if ((stmt.all && !stmt.limit) || (!stmt.limit && stmt.offset.value_or(0) != 0)) return not_applicable;
    if (stmt.order_by.size() != 1 || stmt.order_by[0].expr || stmt.order_by[0].nulls_first) return not_applicable;
  } else if (stmt.all) {
    return not_applicable;
  }
  // The `x = n` form is accepted for UNION only; INTERSECT and EXCEPT need BETWEEN on both sides.
  auto left = branch_shape(*stmt.left, is_union);
  auto right = branch_shape(*stmt.right, is_union);
  if (!left || !right || left->table != right->table || left->selected != right->selected ||
      left->filtered != right->filtered)
    return not_applicable;
  // The map below is sorted by the selected text, so no other sort key can be served.
  if (is_union && trim_double_quotes(stmt.order_by[0].column) != left->selected) return not_applicable;

  const fs::path path = resolve_table_path(left->table, base_dir, default_table_path);
  if (!storage::table_present(path)) return not_applicable;  // the general road names the error
  auto table = get_or_open_table_storage(path);
  if (!table.ok()) return std::move(table).error();
  if (!(*table)->has_column(left->selected) || !(*table)->has_column(left->filtered)) return not_applicable;
  auto read = storage::read_rows_to_arrow(**table, std::vector<std::string>{left->filtered, left->selected}, 0,
                                          std::nullopt);
  if (!read.ok()) return std::move(read).error();
  auto filtered = (*read)->GetColumnByName(left->filtered);
  auto selected = (*read)->GetColumnByName(left->selected);
  // A single NULL in the selected column declines the whole statement, even in a row outside both
  // ranges: the counts are keyed by text and the result column is not nullable.
  if (!filtered || !selected || selected->null_count() > 0) return not_applicable;
  const auto ft = filtered->type_id();
  if (ft != arrow::Type::INT64 && ft != arrow::Type::INT32 && ft != arrow::Type::DOUBLE && ft != arrow::Type::FLOAT)
    return not_applicable;
  // Texts plain or dictionary-encoded.
  std::shared_ptr<arrow::Array> texts = selected, keys;
  // `keys` serves only to mark the encoding; the row's text is looked up through its dictionary
  // index.
  if (selected->type_id() == arrow::Type::DICTIONARY) {
    const auto& d = static_cast<const arrow::DictionaryArray&>(*selected);
    texts = d.dictionary();
    keys = d.indices();
  }
  if (texts->type_id() != arrow::Type::STRING) return not_applicable;
  const auto& strings = static_cast<const arrow::StringArray&>(*texts);
  const auto* dict = keys ? static_cast<const arrow::DictionaryArray*>(selected.get()) : nullptr;

  // For each text, `first` counts the rows in the left range and `second` those in the right.
  // Iteration follows the byte order of the texts.
  Counts counts;
  const RangeTest test{*filtered};
  for (int64_t r = 0; r < selected->length(); ++r) {
    // The ranges may overlap: with 1 to 5 and 3 to 8, a row holding 4 is counted on both sides.
    const bool in1 = test.in(r, left->lo, left->hi), in2 = test.in(r, right->lo, right->hi);
    if (!in1 && !in2) continue;
    const int64_t at = dict ? dict->GetValueIndex(r) : r;
    // The earlier null count of a dictionary array covers its indices only, so a NULL stored as a
    // dictionary entry is caught here.
    if (strings.IsNull(at)) return not_applicable;
    auto& c = counts[std::string(strings.GetView(at))];
    c.first += in1;
    c.second += in2;
  }

  arrow::StringBuilder out;
  auto emit = [&](const std::string& text, uint64_t times) -> Status {
    for (uint64_t k = 0; k < times; ++k)
      if (auto st = out.Append(text); !st.ok()) return invalid_data("{}", st.ToString());
    return ok_status();
  };
  if (!is_union) {
    const bool intersect = stmt.set_op == sql::SetOperation::Intersect;
    // Each text comes out at most once. Counts (2, 1) pass INTERSECT and fail EXCEPT; (2, 0) does
    // the reverse.
    for (const auto& [text, c] : counts)
      if (c.first >= 1 && (intersect ? c.second >= 1 : c.second == 0))
        if (auto st = emit(text, 1); !st.ok()) return std::move(st).error();
  } else {
    const uint64_t off = stmt.offset.value_or(0);
    // The first `off` rows are counted in and not dropped here: LIMIT 10 OFFSET 5 emits up to 15
    // rows. The sum is capped at UINT64_MAX so that a huge LIMIT cannot wrap round to a small
    // number.
    const uint64_t wanted = stmt.limit ? (*stmt.limit > UINT64_MAX - off ? UINT64_MAX : *stmt.limit + off) : UINT64_MAX;
    uint64_t emitted = 0;
    auto visit = [&](const std::string& text, const std::pair<uint64_t, uint64_t>& c) -> Status {
      // Both loops check `emitted < wanted` before each visit, so the subtraction cannot go below
      // zero. For UNION ALL with 5 rows wanted, a with counts (2, 1) is emitted 3 times and b with
      // (3, 1) only twice.
      const uint64_t times = stmt.all ? std::min(c.first + c.second, wanted - emitted) : 1;
      emitted += times;
      return emit(text, times);
    };
    if (stmt.order_by[0].descending) {
      for (auto it = counts.rbegin(); it != counts.rend() && emitted < wanted; ++it)
        if (auto st = visit(it->first, it->second); !st.ok()) return std::move(st).error();
    } else {
      for (auto it = counts.begin(); it != counts.end() && emitted < wanted; ++it)
        if (auto st = visit(it->first, it->second); !st.ok()) return std::move(st).error();
    }
  }
  std::shared_ptr<arrow::Array> column;
  if (auto st = out.Finish(&column); !st.ok()) return invalid_data("{}", st.ToString());
  // Plain utf8 even when the column was read dictionary-encoded. If no row matched, the batch has
  // this schema and no rows.
  return arrow::RecordBatch::Make(arrow::schema({arrow::field(left->selected, arrow::utf8(), false)}),
                                  column->length(), {column});
}

}  // namespace zarn::query
