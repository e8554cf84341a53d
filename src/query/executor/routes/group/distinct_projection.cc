#include "query/executor/routes/group/distinct_projection.h"

#include <arrow/api.h>

#include <algorithm>
#include <atomic>

#include "common/tasks/parallel.h"
#include "kernels/group_kernels.h"
#include "query/executor/core/table_names.h"
#include "query/executor/routes/group/coded_key_groups.h"
#include "storage/api/mapped_kernels.h"
#include "storage/api/merged_reads.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query::routes {

namespace {

using storage::GroupCodes;
using storage::GroupKeyKind;

constexpr size_t kMostColumns = 4;
constexpr uint64_t kMostCombinations = 1'000'000;

std::string bare(std::string_view text) { return std::string(strip_table_qualifier(trim_double_quotes(text))); }

// The source column of each select item, and the names ORDER BY may use.
struct Items {
  std::vector<std::string> columns;
  std::vector<std::string> names;
};

std::optional<Items> select_items(const sql::SelectStatement& stmt) {
  Items out;
  for (const auto& item : stmt.columns) {
    if (auto* c = item.as<sql::SelectColumn::Column>()) {
      out.columns.push_back(bare(c->name));
    } else if (auto* a = item.as<sql::SelectColumn::ColumnAlias>()) {
      out.columns.push_back(bare(a->column));
      out.names.push_back(a->alias);
    } else {
      return std::nullopt;
    }
    out.names.push_back(out.columns.back());
  }
  return out;
}

// ORDER BY over the select list only: the source rows hold no other column.
bool orders_by_items(const sql::SelectStatement& stmt, const Items& items) {
  for (const auto& o : stmt.order_by) {
    if (o.expr && !o.expr->as<sql::SqlExpr::Column>()) return false;
    if (std::find(items.names.begin(), items.names.end(), bare(o.column)) == items.names.end()) return false;
  }
  return true;
}

struct Column {
  std::string name;
  GroupKeyKind kind;
  std::shared_ptr<const GroupCodes> codes;
  uint64_t count = 0;
  uint64_t stride = 1;
};

Result<std::shared_ptr<arrow::Array>> values_of(const Column& c, const std::vector<uint64_t>& combos) {
  arrow::Status st;
  std::shared_ptr<arrow::Array> out;
  if (c.kind == GroupKeyKind::Text) {
    arrow::StringBuilder b;
    st &= b.Reserve(static_cast<int64_t>(combos.size()));
    for (uint64_t combo : combos) st &= b.Append(c.codes->values[(combo / c.stride) % c.count]);
    st &= b.Finish(&out);
  } else {
    arrow::Int64Builder b;
    st &= b.Reserve(static_cast<int64_t>(combos.size()));
    for (uint64_t combo : combos) st &= b.Append(c.codes->numbers[(combo / c.stride) % c.count]);
    st &= b.Finish(&out);
  }
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return out;
}

}  // namespace

bool distinct_projection_shape(const RouteInput& in) {
  const BoundSelect& b = in.bound;
  return b.distinct && !b.distinct_on_keys && b.items > 0 && b.items <= kMostColumns && !b.filtered &&
         b.group_keys == 0 && !b.having && !b.joined;
}

FastPath<RouteAnswer> distinct_projection(RouteInput& in) {
  std::optional<Items> items = select_items(in.stmt);
  if (!items || !orders_by_items(in.stmt, *items)) return not_applicable;
  storage::TableStorage& table = in.table;
  if (!storage::settled_file_stamp(table)) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(storage::SharedFooter footer, storage::load_footer_cached(table.file_object()));
  if (!footer) return not_applicable;
  const uint64_t rows = storage::stored_row_count(*footer);
  // A deleted row's code is any code of the record: such rows are passed over.
  FastPath<std::shared_ptr<const std::vector<uint64_t>>> dead = storage::deleted_row_bits(table.file_object());
  if (!dead.ok()) return std::move(dead).without_value<RouteAnswer>();
  const std::vector<uint64_t>& deleted = *dead.value();

  std::vector<Column> columns;
  for (const std::string& name : items->columns) {
    const auto type = in.bound.column(name).type;
    // Other kinds would come back as other types than the table's.
    if (type != storage::DataType::String && type != storage::DataType::Int64) return not_applicable;
    const GroupKeyKind kind = type == storage::DataType::String ? GroupKeyKind::Text : GroupKeyKind::Integer;
    auto codes = storage::cached_file_group_codes(table, name, kind);
    if (!codes.ok()) return std::move(codes).without_value<RouteAnswer>();
    std::shared_ptr<const GroupCodes> record = std::move(codes).value();
    if (!record || record->null_code || record->codes.size() != rows || record->row_count != rows)
      return not_applicable;
    const uint64_t count = kind == GroupKeyKind::Text ? record->values.size() : record->numbers.size();
    if (count == 0) return not_applicable;
    columns.push_back(Column{name, kind, std::move(record), count});
  }
  uint64_t product = 1;
  for (size_t i = columns.size(); i-- > 0;) {
    columns[i].stride = product;
    if (columns[i].count > kMostCombinations / product) return not_applicable;
    product *= columns[i].count;
  }

  // Combinations in the order their first rows come: each slice of rows
  // lists its own in that order on a worker, and the lists are joined in
  // slice order, each combination where it first comes.
  const size_t slices = code_fold_slices(rows, 4 * product);
  std::vector<std::vector<uint64_t>> found(slices);
  std::atomic<bool> out_of_range{false};
  parallel::for_each(slices, [&](size_t p) {
    // `product` stands for a code past its column's values, seen from the
    // start.
    std::vector<uint8_t> seen(product + 1, 0);
    seen[product] = 1;
    uint8_t* const marks = seen.data();
    std::vector<uint64_t>& list = found[p];
    const uint64_t begin = rows * p / slices, end = rows * (p + 1) / slices;
    // A code past its column's values (a damaged record) makes the
    // combination `product` too and the route not applicable, tested once
    // per slice.
    bool beyond = false;
    // Every row is walked plainly; whether the file deletes a row is asked
    // only of a row whose combination is not yet seen, which few are, so a
    // table with deleted rows walks as fast as one without. A deleted first
    // row leaves its combination to the first live row that holds it.
    auto walk = [&](auto combo_at) {
      for (uint64_t r = begin; r < end; ++r) {
        const uint64_t combo = combo_at(r);
        if (marks[combo]) continue;
        if (row_deleted(deleted, r)) continue;
        marks[combo] = 1;
        list.push_back(combo);
      }
    };
    const uint64_t limit = product;
    if (columns.size() == 1) {
      const uint16_t* const a = columns[0].codes->codes.data();
      const uint64_t na = columns[0].count;
      walk([&beyond, a, na, limit](uint64_t r) {
        const uint64_t code = a[r];
        beyond |= code >= na;
        return code < na ? code : limit;
      });
    } else if (columns.size() == 2) {
      const uint16_t* const a = columns[0].codes->codes.data();
      const uint16_t* const b = columns[1].codes->codes.data();
      const uint64_t na = columns[0].count, nb = columns[1].count, stride = columns[0].stride;
      walk([&beyond, a, b, na, nb, stride, limit](uint64_t r) {
        const uint64_t x = a[r], y = b[r];
        const bool out = x >= na || y >= nb;
        beyond |= out;
        return out ? limit : x * stride + y;
      });
    } else {
      walk([&](uint64_t r) {
        uint64_t combo = 0;
        bool out = false;
        for (const Column& c : columns) {
          const uint16_t code = c.codes->codes[r];
          out |= code >= c.count;
          combo += code * c.stride;
        }
        beyond |= out;
        return out ? limit : combo;
      });
    }
    if (beyond) out_of_range = true;
  });
  if (out_of_range) return not_applicable;
  std::vector<uint64_t> combos;
  if (slices == 1) {
    combos = std::move(found[0]);
  } else {
    std::vector<uint8_t> seen(product, 0);
    for (const std::vector<uint64_t>& list : found)
      for (uint64_t combo : list)
        if (!seen[combo]) seen[combo] = 1, combos.push_back(combo);
  }

  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const Column& c : columns) {
    if (std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f->name() == c.name; })) continue;
    ZARN_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> values, values_of(c, combos));
    fields.push_back(arrow::field(c.name, values->type()));
    arrays.push_back(std::move(values));
  }
  return RouteAnswer::source_batch(
      arrow::RecordBatch::Make(arrow::schema(fields), static_cast<int64_t>(combos.size()), std::move(arrays)));
}

}  // namespace zarn::query::routes
