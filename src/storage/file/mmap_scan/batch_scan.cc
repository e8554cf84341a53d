/*
 * Turns the live rows of a mapped table file into Arrow record batches, one row group at a time.
 * mmap_batch_scan loads the footer, takes the current mapping and splits the row groups into
 * cursors over consecutive ranges, which share both. A cursor picks its next group by testing the
 * filter against the zone maps, then decodes it and assembles the batch. open_group offers a finer
 * path: find the rows that pass text comparisons first, then decode chosen columns for just those
 * rows. The zone map test keeps a group whenever it has no proof, so callers still have to filter
 * the rows.
 */
#include "storage/file/mmap_scan/batch_scan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <arrow/api.h>

#include "storage/file/format/column_types.h"
#include "storage/file/io/file_access.h"
#include "storage/file/mmap_scan/column_reads.h"
#include "storage/file/mmap_scan/dictionary_text_filter.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/row_group_walk.h"

namespace zarn::storage {

namespace {

uint64_t live_rows(const RowGroupMeta& g) { return g.deleted_count < g.row_count ? g.row_count - g.deleted_count : 0; }

constexpr double kExactFloatInts = 9007199254740992.0;  // 2^53: larger integers may not survive a double

// A literal as the zone map's kind compares it: a signed integer for an
// integer entry, a double for a float entry; none when it cannot be compared
// exactly.
std::optional<int64_t> int_literal(const ScanLiteral& v) {
  if (v.kind() == ScanLiteral::Kind::Int) return v.as_int();
  // A larger value would turn negative in the cast and could rule out a group that holds matches;
  // with no literal the group is kept.
  if (v.kind() == ScanLiteral::Kind::UInt && v.as_uint() <= uint64_t(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(v.as_uint());
  return std::nullopt;
}
std::optional<double> float_literal(const ScanLiteral& v) {
  if (v.kind() == ScanLiteral::Kind::Float) return v.as_float();
  if (auto i = int_literal(v); i && std::fabs(static_cast<double>(*i)) <= kExactFloatInts) return static_cast<double>(*i);
  return std::nullopt;
}

// Zone maps order the values of integer, date, timestamp and float columns
// (as the signed integers or doubles reads return); string entries bound
// lengths and cannot rule a comparison out, and a uint64 column's signed
// bounds do not order its unsigned values.
bool zone_map_orders(StorageTypeCode code) {
  return is_eight_byte_code(code) && code != type_code::kUInt64;
}

// Null covers an unknown column as well as one whose bounds do not order its values;
// row_group_can_skip then keeps the group.
const ZoneMapEntry* column_entry(uint64_t group, const FileFooter& footer, std::string_view column) {
  const auto position = footer.schema.column_index(bare_column_ref(column));
  if (!position || !zone_map_orders(footer.schema.columns[*position].second)) return nullptr;
  return footer.zone_entry(group, *position);
}

// Whether no value in [min, max] can satisfy `value <op> v`.
template <class T>
bool compare_excludes(ScanOperator op, T min, T max, T v, bool not_equal_skips) {
  // With bounds [10, 20], `< 10` is excluded because even the minimum fails it, while `<= 10` is
  // not, since a row may hold exactly 10.
  switch (op) {
    case ScanOperator::Eq: return v < min || v > max;
    // Only a group whose bounds coincide on the literal can fail `!=` throughout. Float entries
    // come here with not_equal_skips false, so `!=` keeps them even then.
    case ScanOperator::NotEq: return not_equal_skips && min == v && max == v;
    case ScanOperator::Lt: return min >= v;
    case ScanOperator::Le: return min > v;
    case ScanOperator::Gt: return max <= v;
    case ScanOperator::Ge: return max < v;
  }
  return false;
}

// The literal's place against [min, max] on the entry's scale: -1 below,
// 0 inside, 1 above; none when it cannot be compared.
std::optional<int> place(const ZoneMapEntry& e, const ScanLiteral& v) {
  if (e.is_float) {
    const auto f = float_literal(v);
    if (!f || std::isnan(*f)) return std::nullopt;
    return *f < e.min_float() ? -1 : *f > e.max_float() ? 1 : 0;
  }
  const auto i = int_literal(v);
  if (!i) return std::nullopt;
  return *i < e.min_int() ? -1 : *i > e.max_int() ? 1 : 0;
}

bool leaf_can_skip(const ZoneMapEntry& e, const ScanFilter& f) {
  if (const auto* c = f.as<ScanFilter::Compare>()) {
    if (e.is_float) {
      const auto v = float_literal(c->value);
      // A NaN literal matches nothing but orders with nothing either: keep.
      return v && !std::isnan(*v) && compare_excludes(c->op, e.min_float(), e.max_float(), *v, false);
    }
    const auto v = int_literal(c->value);
    return v && compare_excludes(c->op, e.min_int(), e.max_int(), *v, true);
  }
  if (const auto* in = f.as<ScanFilter::In>()) {
    // Each literal must lie outside the bounds on its own, on either side: with [10, 20] the list
    // {5, 25} skips the group and {5, 20} keeps it, the bounds counting as inside. One literal
    // that cannot be compared keeps the group too.
    for (const ScanLiteral& v : in->values) {
      const auto p = place(e, v);
      if (!p || *p == 0) return false;
    }
    return true;  // an empty list selects nothing
  }
  if (const auto* r = f.as<ScanFilter::Range>()) {
    // Every value lies below the low bound, or above the high one.
    auto outside = [&](const ScanBound& bound, bool low) {
      if (e.is_float) {
        const auto v = float_literal(bound.value);
        if (!v || std::isnan(*v)) return false;
        // The low bound is held against the largest value and the high bound against the smallest,
        // the values most likely to pass. With a maximum of 20, a low bound of 20 skips the group
        // only when exclusive; when inclusive, a row holding 20 still passes.
        const double edge = low ? e.max_float() : e.min_float();
        return (low ? edge < *v : edge > *v) || (!bound.inclusive && edge == *v);
      }
      const auto v = int_literal(bound.value);
      if (!v) return false;
      const int64_t edge = low ? e.max_int() : e.min_int();
      return (low ? edge < *v : edge > *v) || (!bound.inclusive && edge == *v);
    };
    // A row has to meet both bounds, so one that no value meets is enough; an absent bound rules
    // nothing out.
    return (r->low && outside(*r->low, true)) || (r->high && outside(*r->high, false));
  }
  return false;
}

std::string_view leaf_column(const ScanFilter& f) {
  if (const auto* c = f.as<ScanFilter::Compare>()) return c->column;
  if (const auto* in = f.as<ScanFilter::In>()) return in->column;
  if (const auto* r = f.as<ScanFilter::Range>()) return r->column;
  return {};
}

}  // namespace

bool row_group_can_skip(uint64_t group, const FileFooter& footer, const ScanFilter& filter) {
  // A conjunction fails as soon as one side cannot match, a disjunction only when neither can. The
  // sides are judged separately: with bounds [10, 20], `x < 12 AND x > 18` keeps the group
  // although no row passes.
  if (const auto* a = filter.as<ScanFilter::And>())
    return row_group_can_skip(group, footer, *a->left) || row_group_can_skip(group, footer, *a->right);
  if (const auto* o = filter.as<ScanFilter::Or>())
    return row_group_can_skip(group, footer, *o->left) && row_group_can_skip(group, footer, *o->right);
  const std::string_view column = leaf_column(filter);
  if (column.empty()) return false;  // null tests
  const ZoneMapEntry* e = column_entry(group, footer, column);
  return e && leaf_can_skip(*e, filter);
}

// `columns` holds schema positions, and [first, end) must lie within the footer's row groups,
// because the reads index them unchecked. The table and a non-null filter must outlive the cursor.
BatchCursor::BatchCursor(OnDemandStorage& table, SharedFooter footer, std::vector<size_t> columns, bool include_id,
                         const ScanFilter* filter, std::shared_ptr<const MappedFile> map, uint64_t first,
                         uint64_t end, bool dictionary_text)
    : table_(&table),
      footer_(std::move(footer)),
      columns_(std::move(columns)),
      include_id_(include_id),
      filter_(filter),
      map_(std::move(map)),
      next_(first),
      end_(end),
      dictionary_text_(dictionary_text) {}

std::optional<uint64_t> BatchCursor::next_group() {
  while (next_ < end_) {
    const uint64_t k = next_++;
    // A group whose rows are all deleted is passed over here, so it yields no empty batch. The
    // position has already advanced, so no group is offered twice.
    if (live_rows(footer_->row_groups[k]) == 0 || (filter_ && row_group_can_skip(k, *footer_, *filter_))) continue;
    return k;
  }
  return std::nullopt;
}

Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> BatchCursor::next() {
  using Out = std::optional<std::shared_ptr<arrow::RecordBatch>>;
  const std::optional<uint64_t> k = next_group();
  if (!k) return Out();
  ZARN_ASSIGN_OR_RETURN(auto batch, read_group(*k));
  return Out(std::move(batch));
}

namespace {

// The decoded columns of a mapped read as the batch of its rows.
Result<std::shared_ptr<arrow::RecordBatch>> assemble_rows(OnDemandStorage& table, const FileFooter& footer,
                                                         std::span<const size_t> columns, bool include_id,
                                                         MmapReadRows rows, bool dictionary_text) {
  std::vector<ColumnData> values;
  values.reserve(columns.size());
  // finish() consumes each decoder, which is why `rows` is taken by value. The values keep the
  // order of `columns`, as the null flags do, since the three are matched by index.
  for (GroupColumn& c : rows.columns) values.push_back(std::move(c).finish());
  return assemble_mmap_batch(table, footer, columns, include_id, rows.rows, std::move(rows.ids), std::move(values),
                             std::move(rows.null_flags), false, dictionary_text, rows.mapped);
}

// `map`: the mapping of the one row group read, for text handed on in place
// (none for a read of chosen rows).
MmapReadRows read_rows_for(const FileFooter& footer, std::span<const size_t> columns, bool want_ids,
                           bool dictionary_text, std::shared_ptr<const MappedFile> map) {
  MmapReadRows rows;
  rows.want_ids = want_ids;
  rows.map = std::move(map);
  for (size_t position : columns) rows.columns.emplace_back(footer.schema.columns[position].second, dictionary_text);
  rows.null_flags.resize(columns.size());
  return rows;
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> BatchCursor::read_group(uint64_t k) {
  const RowGroupMeta& g = footer_->row_groups[k];
  // Ids only where they are handed on or pending cell updates are laid
  // over the rows by them.
  MmapReadRows rows = read_rows_for(*footer_, columns_, include_id_ || !table_->read_delta_store()->empty(),
                                    dictionary_text_, map_);
  // Reads group `k` without moving the cursor. When ids were decoded only for pending updates,
  // include_id_ is still false in the assembly below, so they are not asked for as a column.
  ZARN_TRY(decode_row_group_rows(map_->bytes(), k, g, *footer_, columns_, live_rows(g), rows));
  return assemble_rows(*table_, *footer_, columns_, include_id_, std::move(rows), dictionary_text_);
}

FastPath<BatchCursor::GroupRows> BatchCursor::open_group(uint64_t k) const {
  if (!table_->read_delta_store()->empty()) return not_applicable;
  const RowGroupMeta& g = footer_->row_groups[k];
  auto opened = open_row_group(map_->bytes(), k, g, *footer_);
  if (!opened.ok()) return std::move(opened).error();
  // The result keeps a pointer to this cursor, so the cursor must be neither destroyed nor moved
  // while it is in use; growing a vector that holds the cursor can move it.
  return GroupRows(*this, std::move(opened).value(), live_rows(g));
}

Result<std::shared_ptr<arrow::RecordBatch>> BatchCursor::GroupRows::read(std::span<const size_t> columns,
                                                                         const std::vector<uint32_t>* kept,
                                                                         bool ids) const {
  const BatchCursor& c = *cursor_;
  std::vector<size_t> positions;
  positions.reserve(columns.size());
  // Translates cursor indices into schema positions: with columns_ {4, 1, 7}, a request for {2, 0}
  // decodes positions {7, 4}, in that order.
  for (size_t i : columns) positions.push_back(c.columns_[i]);
  MmapReadRows rows = read_rows_for(*c.footer_, positions, ids, c.dictionary_text_, kept ? nullptr : c.map_);
  // Null and empty differ: a null `kept` reads every live row, an empty list selects none.
  if (kept) {
    ZARN_TRY(decode_opened_rows_at(group_, positions, rows_, *kept, rows));
  } else {
    ZARN_TRY(decode_opened_rows(group_, positions, rows_, rows));
  }
  return assemble_rows(*c.table_, *c.footer_, positions, ids, std::move(rows), c.dictionary_text_);
}

FastPath<std::vector<uint32_t>> BatchCursor::GroupRows::text_comparison_rows(
    size_t column, std::span<const ScanFilter* const> conjuncts, const std::vector<uint32_t>* kept) const {
  // Positions count live rows, not stored ones, both in `kept` and in the result, so the result
  // can serve as `kept` for read().
  return dictionary_text_rows(group_, cursor_->columns_[column], rows_, conjuncts, cursor_->map_, kept);
}

std::optional<size_t> BatchCursor::column_at(std::string_view name) const {
  const auto position = footer_->schema.column_index(bare_column_ref(name));
  if (!position) return std::nullopt;
  // The reverse of the lookup in GroupRows::read: from schema position to index in this cursor. A
  // column the schema has but the scan did not select gives none, just like an unknown name.
  const auto at = std::find(columns_.begin(), columns_.end(), *position);
  if (at == columns_.end()) return std::nullopt;
  return static_cast<size_t>(at - columns_.begin());
}

FastPath<std::vector<BatchCursor>> mmap_batch_scan(OnDemandStorage& t,
                                                   const std::optional<std::vector<std::string>>& names,
                                                   bool include_id, const ScanFilter* filter, uint64_t partitions,
                                                   bool dictionary_text) {
  auto footer_or = load_footer_cached(t);
  if (!footer_or.ok()) return std::move(footer_or).error();
  if (!*footer_or) return not_applicable;
  const FileFooter& footer = **footer_or;
  const std::vector<size_t> columns = footer.schema.positions_of(names);
  // The filter plays no part in this sum: if it rules out every group, cursors are still returned
  // and simply end at their first call.
  uint64_t live = 0;
  for (const RowGroupMeta& g : footer.row_groups) live += live_rows(g);
  if (live == 0) return not_applicable;

  std::shared_ptr<const MappedFile> map;
  {
    // The lock is needed only to fetch the mapping. The shared pointer copied out of this block
    // keeps the mapping alive for the cursors afterwards.
    auto locked = MappedTable::lock_or_fail(t, "File not open for mmap batch scan");
    if (!locked.ok()) return std::move(locked).error();
    map = locked->map();
  }
  const uint64_t groups = footer.row_groups.size();
  uint64_t run = groups;
  if (partitions > 1 && groups > 1) {
    const uint64_t used = std::min(groups, partitions);
    // Rounded up, so there may be fewer cursors than asked: 5 groups over 4 partitions give runs
    // of 2, hence [0, 2), [2, 4) and [4, 5). Capping `used` at the group count keeps the sum from
    // overflowing for a huge `partitions`.
    run = (groups + used - 1) / used;
  }
  std::vector<BatchCursor> cursors;
  // `run` is at least 1 here, because a file without row groups has no live rows and returned
  // above; a zero step would never end the loop.
  for (uint64_t first = 0; first < groups; first += run)
    cursors.emplace_back(t, *footer_or, columns, include_id, filter, map, first, std::min(groups, first + run),
                         dictionary_text);
  return cursors;
}

}  // namespace zarn::storage
