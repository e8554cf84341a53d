/*
 * Finds the rows matching one condition in two passes: the filter column is scanned alone, then
 * the requested columns are taken at the matching rows. Numeric filters first drop row groups by
 * their zone maps, and both passes must get the same skip set, because row numbers count scanned
 * rows only until stored_positions converts them. The two file filters run inside read_stable, and
 * each attempt builds a fresh result. The string visitor instead works on a column its caller
 * holds, using Bloom filters when it is large, and feeds two process-wide counters.
 */
#include "storage/file/read/filtered_reads.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "storage/file/read/bloom.h"
#include "storage/file/mmap_scan/column_reads.h"
#include "storage/file/mmap_scan/column_scan.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

namespace {

// The tolerance is absolute. 0.1 + 0.2 differs from 0.3 by about 5.6e-17 and so counts as equal,
// while from 1.0 upwards different doubles lie at least 2^-52 apart and the strict comparison
// makes equality exact.
constexpr double kFloatTolerance = 2.220446049250313e-16;  // 2^-52

// Below these a plain scan costs less than building the filters.
constexpr uint64_t kBloomReadRows = 10001;
constexpr uint64_t kBloomReadStrings = 8193;

// Bits run from the lowest of each byte, so bit 10 is bit 2 of byte 1. A bit past the bitmap reads
// as clear, which lets a short or empty bitmap mean no nulls or no deletions.
bool bit_set(std::span<const uint8_t> bitmap, uint64_t bit) {
  return bit / 8 < bitmap.size() && ((bitmap[bit / 8] >> (bit % 8)) & 1);
}

enum class Op { Lt, Gt, Eq, Ge, Le, Ne, Any };

Op parse_op(std::string_view op) {
  if (op == "<") return Op::Lt;
  if (op == ">") return Op::Gt;
  if (op == "=" || op == "==") return Op::Eq;
  if (op == ">=") return Op::Ge;
  if (op == "<=") return Op::Le;
  if (op == "!=" || op == "<>") return Op::Ne;
  return Op::Any;
}

bool int_matches(Op op, int64_t v, int64_t b) {
  switch (op) {
    case Op::Lt: return v < b;
    case Op::Gt: return v > b;
    case Op::Eq: return v == b;
    case Op::Ge: return v >= b;
    case Op::Le: return v <= b;
    case Op::Ne: return v != b;
    case Op::Any: return true;
  }
  return false;
}

bool float_matches(Op op, double v, double b) {
  switch (op) {
    case Op::Lt: return v < b;
    case Op::Gt: return v > b;
    case Op::Eq: return std::fabs(v - b) < kFloatTolerance;
    case Op::Ge: return v >= b;
    case Op::Le: return v <= b;
    case Op::Ne: return std::fabs(v - b) >= kFloatTolerance;
    case Op::Any: return true;
  }
  return false;
}

// Whether a group whose column lies in [min, max] cannot hold a match.
template <class T>
bool zone_excludes(Op op, T min, T max, T b) {
  // Each case must be certain for the whole range. For min 5, max 9 and bound 5, "<" rules the
  // group out because nothing is below 5, while "<=" keeps it.
  switch (op) {
    case Op::Lt: return min >= b;
    case Op::Gt: return max <= b;
    case Op::Eq: return b < min || b > max;
    case Op::Ge: return max < b;
    case Op::Le: return min > b;
    case Op::Ne: return min == max && max == b;
    case Op::Any: return false;
  }
  return false;
}

bool group_excluded(const ZoneMapEntry& z, bool integer_column, Op op, double bound) {
  // The bound is truncated exactly as in the row comparison, so pruning and matching agree: 2.7 is
  // 2 in both.
  if (integer_column && !z.is_float) return zone_excludes<int64_t>(op, z.min_int(), z.max_int(), integer_bound(bound));
  // An entry whose kind differs from the column's decides nothing, and a float "!=" is left to the
  // row scan, so these groups are kept.
  if (integer_column || !z.is_float || op == Op::Ne) return false;
  const double lo = z.min_float(), hi = z.max_float();
  if (std::isnan(lo) || std::isnan(hi) || std::isnan(bound)) return false;
  return zone_excludes<double>(op, lo, hi, bound);
}

// Fills result.columns with the requested columns of the file at result.rows.
Status take_stored_columns(OnDemandStorage& t, const FileFooter& footer, const RequestedColumns& names,
                           const std::unordered_set<uint64_t>& skip, FilteredColumns& result) {
  const std::vector<size_t> positions = footer.schema.positions_of(names);
  if (positions.empty()) return ok_status();
  // result.rows are positions among the scanned groups, so this scan must leave out the same
  // groups as the one that found them, or the values would come from other rows.
  ZARN_ASSIGN_OR_RETURN(MmapScan scan, mmap_scan_columns_skipping(t, positions, footer, skip));
  for (size_t i = 0; i < positions.size(); ++i)
    result.columns[footer.schema.columns[positions[i]].first] = scan.columns[i].take(result.rows);
  return ok_status();
}

// Rows counted over the scanned groups (the groups in `skip` contribute
// none), ascending, as positions over every stored row.
std::vector<uint64_t> stored_positions(const FileFooter& footer, const std::unordered_set<uint64_t>& skip,
                                       std::vector<uint64_t> rows) {
  // With nothing skipped the two numberings are the same.
  if (skip.empty()) return rows;
  uint64_t scanned = 0, stored = 0;
  size_t next = 0;
  for (size_t g = 0; g < footer.row_groups.size() && next < rows.size(); ++g) {
    const uint64_t n = footer.row_groups[g].row_count;
    if (!skip.contains(g)) {
      // With groups of 100, 50 and 100 rows and the middle one skipped, scanned row 120 is row 20
      // of the third group and becomes 150 + 20 = 170. Ascending input lets next move forward once
      // over all groups.
      for (; next < rows.size() && rows[next] < scanned + n; ++next) rows[next] = stored + (rows[next] - scanned);
      scanned += n;
    }
    stored += n;
  }
  return rows;
}

bool text_equals(std::string_view row, std::string_view value) {
  // Sizes are compared first, so a non-empty value guarantees that row[0] exists; the empty test
  // keeps it from being read when both are empty.
  return row.size() == value.size() && (value.empty() || row[0] == value[0]) && row == value;
}

std::optional<std::string_view> byte_row(const ColumnData::String& s, uint64_t i) {
  // N rows need N + 1 offsets: with offsets 0, 3, 3, row 1 is empty and row 2 does not exist.
  // Offsets that run backwards or past the data also give none, which differs from an empty
  // string.
  if (i + 1 >= s.offsets.size()) return std::nullopt;
  const uint64_t start = s.offsets[i], end = s.offsets[i + 1];
  if (start > end || end > s.data.size()) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(s.data.data()) + start, end - start);
}

// Rows of a String or StringDict column equal to the value, passing over rows
// that `skip_row` names. Answers none for other kinds.
template <class Skip>
std::optional<std::vector<uint64_t>> equal_rows(const ColumnData& data, uint64_t rows, std::string_view value,
                                                Skip&& skip_row) {
  std::vector<uint64_t> out;
  if (const auto* s = data.get_if<ColumnData::String>()) {
    for (uint64_t i = 0; i < rows; ++i) {
      if (skip_row(i)) continue;
      auto row = byte_row(*s, i);
      if (row && text_equals(*row, value)) out.push_back(i);
    }
    return out;
  }
  if (const auto* d = data.get_if<ColumnData::StringDict>()) {
    const uint64_t entries = d->entry_count();
    // Codes are 1-based: entry k lies between offsets k - 1 and k, and slot 0 stays unmarked
    // because code 0 is no entry.
    std::vector<bool> marked(entries + 1, false);
    for (uint64_t k = 1; k <= entries; ++k) {
      const uint64_t start = d->dict_offsets[k - 1], end = d->dict_offsets[k];
      if (end > d->dict_data.size() || start > end) {
        // An entry whose offsets do not fit the data compares as the empty string.
        marked[k] = value.empty();
        continue;
      }
      marked[k] = text_equals(
          std::string_view(reinterpret_cast<const char*>(d->dict_data.data()) + start, end - start), value);
    }
    // Each row now costs a lookup of its code instead of a text comparison; codes past the
    // dictionary match nothing.
    for (uint64_t i = 0; i < rows && i < d->indices.size(); ++i) {
      const uint32_t code = d->indices[i];
      if (!skip_row(i) && code >= 1 && code <= entries && marked[code]) out.push_back(i);
    }
    return out;
  }
  return std::nullopt;
}

// Relaxed order is enough for plain totals, but a reader may see one counter updated before the
// other.
std::atomic<uint64_t> bloom_blocks_met{0};
std::atomic<uint64_t> bloom_blocks_skipped{0};

}  // namespace

Status visit_equal_strings(std::string_view column, const ColumnData::String& strings, uint64_t rows,
                           std::string_view value, const std::function<bool(uint64_t)>& visit) {
  const uint64_t count = strings.offsets.empty() ? 0 : strings.offsets.size() - 1;
  // Answers false only when visit asked to stop, so that the block loop below can stop as well.
  auto scan = [&](uint64_t first, uint64_t end) {
    for (uint64_t i = first; i < end; ++i) {
      auto row = byte_row(strings, i);
      if (row && text_equals(*row, value) && !visit(i)) return false;
    }
    return true;
  };
  if (rows < kBloomReadRows || count < kBloomReadStrings) {
    scan(0, std::min(rows, count));
    return ok_status();
  }
  // The filters cover every string; rows past `rows` are never reported.
  const std::string_view text(reinterpret_cast<const char*>(strings.data.data()), strings.data.size());
  ZARN_ASSIGN_OR_RETURN(ColumnBloomIndex bloom, new_bloom_filter(column, strings.offsets, text));
  // A filter can name a block that lacks the value but does not miss one that has it, so the
  // candidates are still compared row by row.
  const auto candidates = bloom_candidate_blocks(bloom.blocks, value);
  bloom_blocks_met.fetch_add(bloom.blocks.size(), std::memory_order_relaxed);
  bloom_blocks_skipped.fetch_add(bloom.blocks.size() - candidates.size(), std::memory_order_relaxed);
  // The end is clipped to the rows asked for: with rows at 10001, a block covering 8192 to 16384
  // is read only up to 10001.
  for (auto [first, end] : candidates)
    if (!scan(first, std::min({end, rows, count}))) break;
  return ok_status();
}

BloomReadCounts bloom_read_counts() {
  return {bloom_blocks_met.load(std::memory_order_relaxed), bloom_blocks_skipped.load(std::memory_order_relaxed)};
}

int64_t integer_bound(double bound) {
  if (std::isnan(bound)) return 0;
  // The literal rounds to 2^63 as a double, one above the largest int64, so everything from there
  // up must saturate before the cast, which would be undefined. Between the limits the cast drops
  // the fraction, and -2.7 becomes -2.
  if (bound >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (bound <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(bound);
}

namespace {

Result<FilteredColumns> numeric_filter_once(OnDemandStorage& t, const RequestedColumns& columns,
                                            std::string_view column, std::string_view op_text, double bound) {
  FilteredColumns result;
  ZARN_ASSIGN_OR_RETURN(auto footer, load_footer_cached(t));
  if (!footer) return result;
  auto position = footer->schema.column_index(column);
  if (!position) return result;
  const StorageTypeCode code = footer->schema.columns[*position].second;
  // Every code but the two float ones counts as integer here; the kind of the decoded data decides
  // later whether the column is numeric at all.
  const bool integer_column = code != type_code::kFloat32 && code != type_code::kFloat64;
  const Op op = parse_op(op_text);
  std::unordered_set<uint64_t> skip;
  // Groups without a zone map, or without an entry for this column, stay out of skip and are
  // scanned.
  for (size_t g = 0; g < footer->row_groups.size() && g < footer->zone_maps.size(); ++g) {
    for (const ZoneMapEntry& z : footer->zone_maps[g]) {
      if (z.column != *position) continue;
      if (group_excluded(z, integer_column, op, bound)) skip.insert(g);
      break;
    }
  }
  const size_t filter[] = {*position};
  ZARN_ASSIGN_OR_RETURN(MmapScan scan, mmap_scan_columns_skipping(t, filter, *footer, skip));
  const ColumnData& data = scan.columns[0];
  const std::vector<uint8_t>& nulls = scan.null_bitmaps[0];
  // The null and deletion bitmaps come from the same scan as the values, so all are indexed by
  // scanned row.
  auto counted = [&](uint64_t i) { return !bit_set(nulls, i) && !bit_set(scan.deleted, i); };
  if (const auto* ints = data.get_if<ColumnData::Int64>()) {
    const int64_t b = integer_bound(bound);
    for (uint64_t i = 0; i < ints->values.size(); ++i)
      if (counted(i) && int_matches(op, ints->values[i], b)) result.rows.push_back(i);
  } else if (const auto* floats = data.get_if<ColumnData::Float64>()) {
    for (uint64_t i = 0; i < floats->values.size(); ++i) {
      const double v = floats->values[i];
      // The NaN tests matter for an unrecognised operator, which would otherwise accept every
      // value.
      if (counted(i) && !std::isnan(v) && !std::isnan(bound) && float_matches(op, v, bound)) result.rows.push_back(i);
    }
  } else {
    return result;
  }
  // Without matches the requested columns are not read, and result.columns stays empty.
  if (result.rows.empty()) return result;
  ZARN_TRY(take_stored_columns(t, *footer, columns, skip, result));
  // The conversion has to come after the columns are taken, since that step needs the scanned
  // numbering.
  result.rows = stored_positions(*footer, skip, std::move(result.rows));
  return result;
}

Result<FilteredColumns> dict_string_filter_once(OnDemandStorage& t, const RequestedColumns& columns,
                                                std::string_view column, std::string_view value) {
  FilteredColumns result;
  ZARN_ASSIGN_OR_RETURN(auto footer, load_footer_cached(t));
  if (!footer) return result;
  auto position = footer->schema.column_index(column);
  if (!position) return result;
  const size_t filter[] = {*position};
  // No group is skipped here, so the positions found already count every stored row and need no
  // conversion.
  ZARN_ASSIGN_OR_RETURN(MmapScan scan, mmap_scan_columns(t, filter, *footer));
  const std::vector<uint8_t>& nulls = scan.null_bitmaps[0];
  auto passed_over = [&](uint64_t i) { return bit_set(nulls, i) || bit_set(scan.deleted, i); };
  auto rows = equal_rows(scan.columns[0], scan.columns[0].len(), value, passed_over);
  // A column that is neither plain nor dictionary text ends here with the empty result, like one
  // without a match.
  if (!rows || rows->empty()) return result;
  result.rows = std::move(*rows);
  ZARN_TRY(take_stored_columns(t, *footer, columns, {}, result));
  return result;
}

}  // namespace

// The footer and the mapped file are read one after the other: a save that
// writes a new file or appends row groups meanwhile has the scan done again.
Result<FilteredColumns> numeric_filter_to_batch(OnDemandStorage& t, const RequestedColumns& columns,
                                                std::string_view column, std::string_view op_text, double bound) {
  return t.row_moves.read_stable([&] { return numeric_filter_once(t, columns, column, op_text, bound); });
}

Result<FilteredColumns> dict_string_filter_to_batch(OnDemandStorage& t, const RequestedColumns& columns,
                                                    std::string_view column, std::string_view value) {
  return t.row_moves.read_stable([&] { return dict_string_filter_once(t, columns, column, value); });
}

}  // namespace zarn::storage
