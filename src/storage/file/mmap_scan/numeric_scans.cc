/*
 * Turns a comparison on a numeric column into a GroupFilter: a zone-map test that can skip a whole
 * row group, paired with a scan that adds one group's matching positions. The two mmap entry
 * points resolve the column, build its filter and pass both to filter_column_groups. Scans that
 * compare values go through scan_numbers or scan_bools, which read the stored chunk directly when
 * its layout passes their checks and otherwise fall back to g.decode(). A direct path must
 * therefore decline before it adds any position, or the fallback would add the same rows again.
 */
#include "storage/file/mmap_scan/numeric_scans.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_set>

#include "storage/file/format/chunk_decoding.h"
#include "storage/file/format/chunk_encoding.h"
#include "storage/file/format/column_types.h"
#include "storage/file/format/dict_views.h"
#include "storage/file/mmap_scan/mapped_view.h"

namespace zarn::storage {

namespace {

// 2^63 is exact as a double, whereas the largest int64_t is not, so range checks use this value as
// an exclusive upper end.
constexpr double kTwo63 = 9223372036854775808.0;

// Integer codes, unsigned 64-bit included, compare as the signed values that
// every read of the column returns.
enum class NumericKind { Signed, Float, Bool };

std::optional<NumericKind> numeric_kind(StorageTypeCode code) {
  if (is_int64_code(code)) return NumericKind::Signed;
  if (is_float_code(code)) return NumericKind::Float;
  if (code == type_code::kBool) return NumericKind::Bool;
  return std::nullopt;
}

bool numeric_code(StorageTypeCode code) { return numeric_kind(code).has_value(); }

// The footer and the schema position of a numeric column, or none.
FastPath<FileColumn> resolve(OnDemandStorage& t, std::string_view name) { return file_column(t, name, numeric_code); }

// The integers of [lo, hi] as an inclusive range of the column's domain,
// none when it holds none of them.
std::optional<std::pair<int64_t, int64_t>> integer_bounds(double lo, double hi) {
  // A NaN would slip through the ordinary comparisons, so it is tested first. An interval wholly
  // above or below the int64_t range is dropped here, which leaves only ends that the clamps below
  // can handle.
  if (std::isnan(lo) || std::isnan(hi) || lo > hi || lo >= kTwo63 || hi < -kTwo63) return std::nullopt;
  const double l = std::ceil(lo), h = std::floor(hi);
  // Rounding inwards can empty a valid interval: [2.2, 2.8] gives 3 and 2, so no integer lies in
  // it, while [2.3, 5.7] gives 3 to 5.
  if (l > h) return std::nullopt;
  // Converting a double outside the int64_t range is undefined, so the ends are clamped before the
  // cast. This also covers infinite bounds.
  const int64_t low = l <= -kTwo63 ? std::numeric_limits<int64_t>::min() : static_cast<int64_t>(l);
  const int64_t high = h >= kTwo63 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(h);
  return std::pair<int64_t, int64_t>{low, high};
}

// Rows a bit-packed chunk is unpacked by at a time: a multiple of 8, so
// that every block starts on a byte of the packed bits.
constexpr uint64_t kUnpackBlock = 1024;

// Matches a bit-packed integer chunk block by block without building a
// column. False when its header does not hold up: the decoder then
// reports the damage.
template <class Test>
bool scan_bitpacked(const ColumnGroup& g, uint64_t cap, std::vector<uint64_t>& out, const Test& test) {
  if (!g.encoded || g.chunk.empty() || g.chunk[0] != static_cast<uint8_t>(ChunkEncoding::BitPackInt64)) return false;
  const Bytes payload = g.chunk.subspan(1);
  const std::optional<BitPackHeader> h = complete_bitpack(payload);
  // A zero-width chunk takes no packed bits, so its payload size puts no bound on its row count. A
  // count above the group's is left to the decoder.
  if (!h || (h->width == 0 && h->rows > g.rows)) return false;
  const unsigned width = h->width;
  const int64_t base = h->base;
  const Bytes packed = payload.subspan(kBitPackHeader, h->packed_bytes);
  // The group and the chunk header each state a row count; the smaller one keeps the scan inside
  // both.
  const uint64_t n = std::min(g.rows, h->rows);
  const bool all_live = g.all_live();
  int64_t values[kUnpackBlock];
  // The cap is checked between blocks too, so no further block is unpacked once enough rows are
  // found.
  for (uint64_t begin = 0; begin < n && out.size() < cap; begin += kUnpackBlock) {
    const uint64_t end = std::min(n, begin + kUnpackBlock);
    // With begin a multiple of 1024 the division is exact: at width 13 the second block starts at
    // byte 1024 * 13 / 8 = 1664.
    unpack_bits(packed.subspan(begin * width / 8), end - begin, width, base, values);
    // Rows are numbered within the group while the buffer holds one block, hence the subtraction
    // of begin.
    collect_rows(g, begin, end, cap, all_live, out, [&](uint64_t r) { return test(values[r - begin]); });
  }
  return true;
}

// Matches a float dictionary chunk by code: each entry is tested once. A
// code past the dictionary reads as 0.0, as the decoder gives it.
template <class Test>
bool scan_float_dict(const ColumnGroup& g, uint64_t cap, std::vector<uint64_t>& out, const Test& test) {
  if (!g.encoded || g.chunk.empty() || g.chunk[0] != static_cast<uint8_t>(ChunkEncoding::FloatDict)) return false;
  auto view = FloatDict::decode(g.chunk.subspan(1));
  if (!view.ok()) return false;
  // One byte per entry holds the verdict, so a row costs a code lookup and a table read instead of
  // a comparison on its double.
  std::vector<uint8_t> matching(view->entries);
  for (uint32_t e = 0; e < view->entries; ++e) matching[e] = test(view->value(e));
  // The test itself decides about 0.0, since a range may contain it and an outside filter may
  // reject it.
  const bool past_end = test(0.0);
  collect_rows(g, 0, std::min(g.rows, view->rows), cap, g.all_live(), out, [&](uint64_t r) {
    const uint32_t code = view->code_at(r);
    return code < view->entries ? matching[code] != 0 : past_end;
  });
  return true;
}

// Matches the rows of a column stored as 8-byte values (integers or
// doubles): plain chunks where they lie in the map, bit-packed and
// dictionary chunks without building a column, other forms decoded.
template <class T, class Test>
Status scan_numbers(const ColumnGroup& g, uint64_t cap, std::vector<uint64_t>& out, const Test& test) {
  // A plain payload is a little-endian 8-byte count followed by the values; without room for the
  // count it cannot be read in place.
  if (const auto payload = g.plain_payload(); payload && payload->size() >= 8) {
    const uint64_t count = load_le<uint64_t>(payload->data());
    // Dividing the space left, rather than multiplying the count by 8, keeps a huge count from
    // overflowing past this check. A count that does not fit goes on to the decoder.
    if (count <= (payload->size() - 8) / 8) {
      const uint8_t* values = payload->data() + 8;
      collect_rows(g, 0, std::min(g.rows, count), cap, g.all_live(), out,
                   [&](uint64_t r) { return test(load_le<T>(values + 8 * r)); });
      return ok_status();
    }
  }
  if constexpr (std::is_same_v<T, int64_t>) {
    if (scan_bitpacked(g, cap, out, test)) return ok_status();
  } else {
    if (scan_float_dict(g, cap, out, test)) return ok_status();
  }
  // Reached when no direct path accepted the chunk. None of them has touched `out` by then, so no
  // row can be added twice.
  ZARN_ASSIGN_OR_RETURN(ColumnData decoded, g.decode());
  using Column = std::conditional_t<std::is_same_v<T, int64_t>, ColumnData::Int64, ColumnData::Float64>;
  if (const auto* v = decoded.get_if<Column>())
    collect_rows(g, 0, std::min<uint64_t>(g.rows, v->values.size()), cap, g.all_live(), out,
                 [&](uint64_t r) { return test(v->values[r]); });
  return ok_status();
}

// Matches the rows of a Bool column read as 0 and 1. The test is made once
// per value; without a cap the matches of 64 rows are the stored bits
// themselves (or their complement), not 64 tests gathered bit by bit.
template <class Test>
Status scan_bools(const ColumnGroup& g, uint64_t cap, std::vector<uint64_t>& out, const Test& test) {
  // A Bool has two possible values, so these two answers settle every row for any test.
  const bool if_zero = test(0), if_one = test(1);
  auto match_bits = [&](Bytes bits, uint64_t count) {
    const uint64_t n = std::min(g.rows, count);
    // The capped path stops through collect_rows; the word loop below has no cap check and so
    // serves only unlimited scans.
    if (cap != kNoLimit) {
      collect_rows(g, 0, n, cap, g.all_live(), out,
                   [&](uint64_t r) { return (bits[r / 8] >> (r % 8)) & 1 ? if_one : if_zero; });
      return;
    }
    const bool all_live = g.all_live();
    for (uint64_t from = 0; from < n; from += 64) {
      const uint64_t word = bitmap_word(bits, from);
      // Four cases come out of the two answers: the stored bits, their complement, all ones or all
      // zeros.
      uint64_t hits = (if_one ? word : 0) | (if_zero ? ~word : 0);
      // Complementing also sets bits past the last row, so the final word is trimmed: with n = 70
      // the second word keeps 6 bits, mask 63. A full word skips this because shifting by 64 is
      // undefined.
      if (n - from < 64) hits &= (uint64_t{1} << (n - from)) - 1;
      // A set bit in either bitmap rules the row out. This path bypasses collect_rows, so it has
      // to drop deleted and NULL rows itself.
      if (!all_live) hits &= ~(bitmap_word(g.deletion_vector, from) | bitmap_word(g.null_bitmap, from));
      // Each step takes the lowest set bit and then clears it, so positions come out ascending and
      // the cost follows the number of matches.
      for (; hits != 0; hits &= hits - 1) out.push_back(g.first_position + from + std::countr_zero(hits));
    }
  };
  if (const auto payload = g.plain_payload(); payload && payload->size() >= 8) {
    const uint64_t count = load_le<uint64_t>(payload->data());
    // The second comparison bounds the count by the bits actually present without rounding it up
    // to bytes first.
    if (bitmap_bytes(count) <= payload->size() - 8 && count <= 8 * (payload->size() - 8)) {
      match_bits(payload->subspan(8), count);
      return ok_status();
    }
  }
  ZARN_ASSIGN_OR_RETURN(ColumnData decoded, g.decode());
  if (const auto* v = decoded.get_if<ColumnData::Bool>())
    match_bits(v->data, std::min<uint64_t>(v->len, 8 * v->data.size()));
  return ok_status();
}

// Both halves agree: the zone-map test skips every group, and the scan adds nothing for a group
// that is visited anyway. This differs from an empty optional, which says the column kind is not
// handled.
GroupFilter matches_nothing() {
  return {[](const ZoneMapEntry&) { return true; },
          [](const ColumnGroup&, uint64_t, std::vector<uint64_t>&) { return ok_status(); }};
}

// The distinct values of an IN list: short lists are searched in place,
// long ones cost one hash lookup per row.
struct IntegerSet {
  std::vector<int64_t> sorted;
  std::unordered_set<int64_t> hashed;

  explicit IntegerSet(std::span<const int64_t> values) : sorted(values.begin(), values.end()) {
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    // The size is taken after duplicates are removed, so 40 values with 10 distinct ones still use
    // the short search. An empty hash set is what marks a short list in contains.
    if (sorted.size() > 16) hashed.insert(sorted.begin(), sorted.end());
  }
  [[gnu::always_inline]] bool contains(int64_t x) const {
    if (hashed.empty()) {
      // Short lists: every value compared, without a branch to mispredict.
      bool hit = false;
      for (const int64_t* v = sorted.data(), *end = v + sorted.size(); v != end; ++v) hit |= x == *v;
      return hit;
    }
    // The range check spares most far-off values the hash lookup. front and back are valid here,
    // since a filled hash set means at least 17 sorted values.
    return x >= sorted.front() && x <= sorted.back() && hashed.count(x) > 0;
  }
};

}  // namespace

std::optional<GroupFilter> range_group_filter(StorageTypeCode code, double lo, double hi) {
  const auto kind = numeric_kind(code);
  if (!kind) return std::nullopt;
  switch (*kind) {
    case NumericKind::Signed: {
      const auto ints = integer_bounds(lo, hi);
      // An interval without integers still yields a filter, so the caller gets an empty answer
      // rather than an unsupported column.
      if (!ints) return matches_nothing();
      return integer_range_group_filter(code, ints->first, ints->second);
    }
    case NumericKind::Float:
      // The zone test is written as a negated overlap, so a NaN bound fails both comparisons and
      // skips the group, in line with the scan, where NaN matches nothing.
      return GroupFilter{
          [lo, hi](const ZoneMapEntry& e) { return e.is_float && !(e.max_float() >= lo && e.min_float() <= hi); },
          [lo, hi](const ColumnGroup& g, uint64_t cap, std::vector<uint64_t>& out) {
            return scan_numbers<double>(g, cap, out, [&](double x) { return (lo <= x) & (x <= hi); });
          }};
    case NumericKind::Bool: {
      if (std::isnan(lo) || std::isnan(hi)) return matches_nothing();
      const int low = lo > 0.5 ? 1 : 0, high = hi > 0.5 ? 1 : 0;
      // No zone-map test is given for Bool columns, so their groups are decided by the scan alone.
      return GroupFilter{nullptr, [low, high](const ColumnGroup& g, uint64_t cap, std::vector<uint64_t>& out) {
                           return scan_bools(g, cap, out, [&](int x) { return low <= x && x <= high; });
                         }};
    }
  }
  return std::nullopt;
}

std::optional<GroupFilter> integer_range_group_filter(StorageTypeCode code, int64_t low, int64_t high) {
  if (numeric_kind(code) != NumericKind::Signed) return std::nullopt;
  if (low > high) return matches_nothing();
  // A group is skipped when its range misses the interval: for 10 to 20, a group spanning 21 to 30
  // is. An entry holding floats proves nothing about integers and keeps the group.
  return GroupFilter{
      [low, high](const ZoneMapEntry& e) { return !e.is_float && (e.max_int() < low || e.min_int() > high); },
      [low, high](const ColumnGroup& g, uint64_t cap, std::vector<uint64_t>& out) {
        // The single & evaluates both sides and so avoids a branch per row.
        return scan_numbers<int64_t>(g, cap, out, [&](int64_t x) { return (low <= x) & (x <= high); });
      }};
}

std::optional<GroupFilter> integer_outside_group_filter(StorageTypeCode code, int64_t low, int64_t high) {
  if (numeric_kind(code) != NumericKind::Signed) return std::nullopt;
  // Here a group is skipped when it lies wholly inside the interval. With low > high every row is
  // outside, so nothing may be skipped.
  return GroupFilter{
      [low, high](const ZoneMapEntry& e) { return !e.is_float && low <= high && e.min_int() >= low && e.max_int() <= high; },
      [low, high](const ColumnGroup& g, uint64_t cap, std::vector<uint64_t>& out) {
        return scan_numbers<int64_t>(g, cap, out, [&](int64_t x) { return (x < low) | (x > high); });
      }};
}

std::optional<GroupFilter> float_outside_group_filter(StorageTypeCode code, double lo, double hi) {
  if (numeric_kind(code) != NumericKind::Float) return std::nullopt;
  // No zone-map pruning: a NaN lies outside, and the zone map may not show it.
  return GroupFilter{nullptr, [lo, hi](const ColumnGroup& g, uint64_t cap, std::vector<uint64_t>& out) {
                       // Negating the inside test, instead of writing x < lo or x > hi, is what
                       // lets a NaN value match; a NaN bound makes every value match.
                       return scan_numbers<double>(g, cap, out, [&](double x) { return !((lo <= x) & (x <= hi)); });
                     }};
}

std::optional<GroupFilter> in_group_filter(StorageTypeCode code, std::span<const int64_t> values) {
  const auto kind = numeric_kind(code);
  if (!kind || *kind == NumericKind::Bool) return std::nullopt;
  if (values.empty()) return matches_nothing();
  // The scan closure shares ownership of the set, so the filter may outlive the caller's span and
  // copies of it need not copy the values.
  const auto set = std::make_shared<const IntegerSet>(values);
  // The empty list has returned above, so front and back exist.
  const int64_t m = set->sorted.front(), M = set->sorted.back();
  if (*kind == NumericKind::Signed)
    return GroupFilter{[m, M](const ZoneMapEntry& e) { return !e.is_float && (e.max_int() < m || e.min_int() > M); },
                       [set](const ColumnGroup& g, uint64_t cap, std::vector<uint64_t>& out) {
                         return scan_numbers<int64_t>(g, cap, out, [&](int64_t x) { return set->contains(x); });
                       }};
  return GroupFilter{
      [m, M](const ZoneMapEntry& e) {
        // Rounding the ends to double loses no match: rounding keeps order, so a double x >= m is
        // also >= the rounded m, and likewise at M.
        return e.is_float && !(e.max_float() >= static_cast<double>(m) && e.min_float() <= static_cast<double>(M));
      },
      [set](const ColumnGroup& g, uint64_t cap, std::vector<uint64_t>& out) {
        return scan_numbers<double>(g, cap, out, [&](double x) {
          // The range checks come before the cast, which is undefined for NaN and for doubles
          // outside int64_t. For a list holding 3, 3.0 matches and 3.5 fails the trunc test.
          return x >= -kTwo63 && x < kTwo63 && std::trunc(x) == x && set->contains(static_cast<int64_t>(x));
        });
      }};
}

FastPath<std::vector<uint64_t>> mmap_range_scan(OnDemandStorage& t, std::string_view column,
                                                std::optional<uint64_t> limit, double lo, double hi) {
  auto resolved = resolve(t, column);
  // A failure is either a real error, passed on, or a sign that this path does not apply and the
  // caller needs another.
  if (!resolved.ok()) return resolved.applicable() ? FastPath<std::vector<uint64_t>>(std::move(resolved).error())
                                                   : not_applicable;
  const FileColumn& c = resolved.value();
  if (c.code == type_code::kBool && (std::isnan(lo) || std::isnan(hi))) return std::vector<uint64_t>();
  // The dereference relies on resolve asking for numeric_code, which accepts exactly the codes for
  // which range_group_filter has a filter.
  auto rows = filter_column_groups(t, *c.footer, c.position, "File not open for range scan",
                                   *range_group_filter(c.code, lo, hi), limit);
  if (!rows.ok()) return std::move(rows).error();
  return std::move(rows).value();
}

FastPath<std::vector<uint64_t>> mmap_in_scan(OnDemandStorage& t, std::string_view column,
                                             std::span<const int64_t> values, std::optional<uint64_t> limit) {
  if (values.empty()) return std::vector<uint64_t>();
  auto resolved = resolve(t, column);
  if (!resolved.ok()) return resolved.applicable() ? FastPath<std::vector<uint64_t>>(std::move(resolved).error())
                                                   : not_applicable;
  const FileColumn& c = resolved.value();
  const auto filter = in_group_filter(c.code, values);
  // Bool columns pass resolve but have no IN filter, so they end here.
  if (!filter) return not_applicable;
  auto rows = filter_column_groups(t, *c.footer, c.position, "File not open for IN scan", *filter, limit);
  if (!rows.ok()) return std::move(rows).error();
  return std::move(rows).value();
}

}  // namespace zarn::storage
