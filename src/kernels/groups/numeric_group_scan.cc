#include "kernels/groups/numeric_group_scan.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "common/tasks/cancel.h"
#include "common/hash_mix.h"
#include "common/int_divider.h"
#include "common/memory.h"
#include "common/tasks/parallel.h"
#include "kernels/aggregates/row_masks.h"
#include "storage/chunks/chunk_source.h"
#include "kernels/groups/bucket_group_scan.h"
#include "kernels/groups/group_codes_fold.h"
#include "kernels/groups/lane_float_sums.h"
#include "storage/api/scan_kernels.h"

namespace zarn::storage {

namespace {

constexpr uint32_t kNoGroup = UINT32_MAX;
// Keys spanning at most this many values are found by index, not by hash.
constexpr uint64_t kDenseSpan = uint64_t{1} << 16;
constexpr int64_t kDenseModulus = 32768;
// A wider key range, up to this many values and four per stored row, is
// found by index too: each row group over its own keys' range, the merged
// groups split by key range into parts of their own.
constexpr uint64_t kWideSpan = uint64_t{1} << 24;


// Integer keys to group numbers, by open addressing.
class KeyIds {
 public:
  KeyIds() { slots_.assign(64, Slot{}); }
  // Room for `keys` keys from the start, spared the growing.
  explicit KeyIds(size_t keys) { slots_.assign(std::bit_ceil(keys * 4 / 3 + 2), Slot{}); }
  // Empties the table for another use, sized for twice the keys the last
  // use held (groups of rows of one table tend to hold alike many keys): a
  // few keys keep a small table, many are spared the growing.
  void reset() {
    size_t size = 64;
    while (size * 3 < count_ * 8) size *= 2;
    if (size != slots_.size()) slots_.assign(size, Slot{});
    else if (count_ > 0) std::fill(slots_.begin(), slots_.end(), Slot{});
    count_ = 0;
  }

  // The key's group; `fresh` when it had none and now has `next`.
  uint32_t find_or_add(int64_t key, uint32_t next, bool& fresh) {
    if ((count_ + 1) * 4 > slots_.size() * 3) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = mix64(static_cast<uint64_t>(key)) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.id == kNoGroup) {
        s = Slot{key, next};
        ++count_;
        fresh = true;
        return next;
      }
      if (s.key == key) {
        fresh = false;
        return s.id;
      }
    }
  }

 private:
  struct Slot {
    int64_t key = 0;
    uint32_t id = kNoGroup;
  };
  void grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{});
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.id == kNoGroup) continue;
      size_t i = mix64(static_cast<uint64_t>(s.key)) & mask;
      while (slots_[i].id != kNoGroup) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

// Where keys find their group: an index over a small key range, or a hash.
class GroupFinder {
 public:
  GroupFinder() = default;
  GroupFinder(std::optional<int64_t> dense_base, uint64_t span) { reset(dense_base, span); }
  // Forgets every key, keeping the memory.
  void reset(std::optional<int64_t> dense_base, uint64_t span) {
    base_ = dense_base;
    null_group = kNoGroup;
    if (base_) dense_.assign(span, kNoGroup);
    else hashed_.reset();
  }
  // False when a dense key falls outside the range (zone maps that do not
  // bound the rows): the scan then runs again by hash.
  [[gnu::always_inline]] bool find(int64_t key, uint32_t next, uint32_t& id, bool& fresh) {
    if (!base_) {
      id = hashed_.find_or_add(key, next, fresh);
      return true;
    }
    const uint64_t at = static_cast<uint64_t>(key) - static_cast<uint64_t>(*base_);
    if (at >= dense_.size()) return false;
    fresh = dense_[at] == kNoGroup;
    if (fresh) dense_[at] = next;
    id = dense_[at];
    return true;
  }
  uint32_t null_group = kNoGroup;
  // The dense table, one entry per key of the range (kNoGroup: none yet);
  // null without a range.
  uint32_t* dense_ids() { return base_ ? dense_.data() : nullptr; }

 private:
  std::optional<int64_t> base_;
  std::vector<uint32_t> dense_;
  KeyIds hashed_;
};

// The key's columns at a group's first row.
struct FirstRow {
  int64_t value = 0, divisor = 0;
  uint8_t value_null = 1, divisor_null = 1;
};

struct ValuePlan {
  size_t position = 0;
  StorageTypeCode code = 0;
  bool read_values = true;
  bool is_float = false;
  bool summed = false;  // a float sum, added in row order at the merge
  bool extremes = true;
};

struct RangePlan {
  size_t position = 0;
  StorageTypeCode code = 0;
  int64_t low = 0, high = 0;
};

struct ScanPlan {
  std::vector<RangePlan> where;
  // The compiled general WHERE and the columns it reads.
  std::optional<RowTest> test;
  std::vector<size_t> test_columns;
  size_t key_position = 0;
  StorageTypeCode key_code = 0;
  int64_t modulus = 0;
  std::vector<int64_t> bounds;
  // The caller's numbering of key values (see NumericGroupKey::relabel).
  std::span<const int64_t> relabel;
  // Only the groups of the `least` least keys (and the NULL group) are
  // wanted (0: all); once the greatest of them is bounded, the rows of
  // greater keys are passed over.
  uint64_t least = 0;
  std::optional<int64_t> key_cutoff;
  int64_t relabel_base = 0;
  bool unmapped_unsummed = false;  // see NumericGroupKey
  std::optional<size_t> divisor_position;
  StorageTypeCode divisor_code = 0;
  std::vector<ValuePlan> values;
  std::optional<int64_t> dense_base;
  uint64_t dense_span = 0;
  bool wide = false;        // the dense range is a wide one
  uint64_t part_width = 0;  // of a wide range: keys per merge part
  // A plain key whose range the zone maps do not settle (too wide for a
  // small range, or groups without one): its range over the zone maps
  // (lo above hi: none), and the groups without one, whose keys the scan
  // reads first to decide on a small or a wide range.
  std::optional<std::pair<int64_t, int64_t>> mapped_range;
  std::vector<uint64_t> unmapped;
  uint64_t stored_rows = 0;
  bool any_summed = false;
  size_t lanes = 1;  // of the float sums
  // Some row group holds rows deleted from the file: only the folds that
  // keep rows by a test (fold_group, and the group-code fold of a few
  // slots and the bucket scan, which read the deletion vectors themselves)
  // pass over them.
  bool deletions = false;
};

// One group of a row group's fold.
struct LocalGroup {
  int64_t key = 0;
  uint64_t first_row = 0;  // row inside the row group
  uint64_t rows = 0;
  FirstRow first;
  uint32_t local = 0;  // its number in the row group's fold
  uint8_t key_null = 0;
};

// A kept row of a row group handed on to its part's merge ungrouped.
struct ScatteredRow {
  int64_t key = 0;
  uint32_t row = 0;     // row inside the row group
  uint32_t is_null = 0;  // 1: the NULL key
};

// One row group folded on its own, or, when its rows hold nearly as many
// keys as rows (a local fold would save the merge little), its kept rows
// handed to the parts by key hash, in row order, for each part to group.
struct Partial {
  std::vector<LocalGroup> groups;  // by first appearance
  std::vector<NumericGroupTotals> totals;  // local group * values + value
  // Each row's group; for the float sums of the merge, each local group's
  // lane and per summed value its pairs by lane (none: no value).
  memory::ScratchVector<uint32_t> row_group;
  std::vector<uint8_t> lane_of;
  std::vector<LanePairs> summed;
  // The local groups by merge partition: part q holds by_part[part_start[q]
  // .. part_start[q + 1]), in local order, copied so that a part's merge
  // reads them in one stretch.
  std::vector<uint32_t> part_start;
  std::vector<LocalGroup> by_part;
  // Each local group's place in the merged groups.
  // Each local group's number in its part, in by_part order (each part
  // writes its own stretch).
  std::vector<uint32_t> merged_at;
  GroupFinder finder;  // kept between uses for its memory

  // Scattered rows (a key column or its remainder): part q's are
  // rows_by_part[part_start[q] .. part_start[q + 1]), in row order; what the
  // parts read of each row is kept here, the null bitmaps copied (a
  // decompressed body does not outlive the fold).
  bool scatter = false;
  std::vector<ScatteredRow> rows_by_part;
  memory::ScratchVector<int64_t> key_values;
  std::vector<uint8_t> key_nulls;
  std::vector<uint8_t> value_present;  // per value: its column is in the row group
  std::vector<memory::ScratchVector<int64_t>> int_values;
  std::vector<memory::ScratchVector<double>> float_values;
  std::vector<std::vector<uint8_t>> value_nulls;

  FirstRow first_of(uint64_t r) const {
    FirstRow f;
    if (!bit_at(Bytes(key_nulls.data(), key_nulls.size()), r)) f.value = key_values[r], f.value_null = 0;
    return f;
  }

  // Empties the partial for another group of rows, keeping its memory.
  void reset(size_t values) {
    groups.clear(), totals.clear(), part_start.clear(), by_part.clear(), merged_at.clear();
    summed.resize(values);
    for (LanePairs& pairs : summed) pairs.start.clear();
    rows_by_part.clear(), key_nulls.clear();
    value_present.assign(values, 0);
    int_values.resize(values), float_values.resize(values), value_nulls.resize(values);
    out_of_range = undefined = filtered = direct_sums = false;
  }
  bool out_of_range = false;
  bool undefined = false;  // a quotient the general road fails on
  bool filtered = false;   // rows the ranges refused have no group
  // The file's first rows: no earlier row adds to a group's float sum, so
  // the fold adds the values itself, in row order, in place of lists.
  bool direct_sums = false;
};

// The merged groups are split by key hash into parts that merge in
// parallel; keys found by index merge as one part.
constexpr int kPartBits = 6;

size_t part_count(const ScanPlan& plan) { return plan.dense_base && !plan.wide ? 1 : size_t{1} << kPartBits; }

size_t part_of(const ScanPlan& plan, int64_t key, bool is_null) {
  if (is_null) return 0;
  if (plan.wide) return (static_cast<uint64_t>(key) - static_cast<uint64_t>(*plan.dense_base)) / plan.part_width;
  if (plan.dense_base) return 0;
  return static_cast<size_t>(mix64(static_cast<uint64_t>(key)) >> (64 - kPartBits));
}

// A key's lane of the float sums, the same in every row group: by its
// place in a dense range, else by its merge part.
uint8_t lane_of_key(const ScanPlan& plan, int64_t key, bool is_null) {
  if (is_null) return 0;
  if (plan.dense_base)
    return static_cast<uint8_t>((static_cast<uint64_t>(key) - static_cast<uint64_t>(*plan.dense_base)) &
                                (plan.lanes - 1));
  return static_cast<uint8_t>(part_of(plan, key, false) & (plan.lanes - 1));
}

void sort_by_part(const ScanPlan& plan, Partial& p) {
  const size_t parts = part_count(plan), n = p.groups.size();
  p.part_start.assign(parts + 1, 0);
  if (parts == 1) {
    p.part_start[1] = static_cast<uint32_t>(n);
    p.by_part = p.groups;
    return;
  }
  std::vector<uint8_t> part(n);
  for (size_t i = 0; i < n; ++i) {
    part[i] = static_cast<uint8_t>(part_of(plan, p.groups[i].key, p.groups[i].key_null != 0));
    ++p.part_start[part[i] + 1];
  }
  for (size_t q = 0; q < parts; ++q) p.part_start[q + 1] += p.part_start[q];
  std::vector<uint32_t> fill(p.part_start.begin(), p.part_start.end() - 1);
  p.by_part.resize(n);
  for (size_t i = 0; i < n; ++i) p.by_part[fill[part[i]]++] = p.groups[i];
}

// One part of the merged groups, in order of first appearance.
struct Part {
  // Part q of the merged groups: of a wide range, its own stretch of keys.
  Part(const ScanPlan& plan, size_t q) : plan(&plan) {
    if (plan.any_summed) lane_sums.resize(plan.values.size() * plan.lanes);
    if (!plan.wide) {
      finder.reset(plan.dense_base, plan.dense_span);
      return;
    }
    const uint64_t begin = std::min<uint64_t>(plan.dense_span, q * plan.part_width);
    finder.reset(static_cast<int64_t>(static_cast<uint64_t>(*plan.dense_base) + begin),
                 std::min(plan.part_width, plan.dense_span - begin));
  }
  const ScanPlan* plan;
  GroupFinder finder;
  std::vector<int64_t> keys;
  std::vector<uint8_t> key_null;
  // The float sums, per value and lane the sums of the lane's groups (the
  // lanes add side by side, and never on a cache line another lane writes),
  // and each group's place in its lane's.
  std::vector<std::vector<double>> lane_sums;
  std::vector<uint32_t> lane_index;
  size_t keys_seen = 0;  // of the groups, those the least keys have seen
  std::vector<FirstRow> first_values;
  std::vector<uint64_t> first_position;
  std::vector<uint64_t> rows;
  std::vector<NumericGroupTotals> totals;

  // The part's group of a key, added with its first row (`first()`, asked
  // only of a new group: a scattered row's columns lie far from the part's
  // other rows) when new; keys handed to a part are in range already, so
  // the finder always answers.
  template <class First>
  uint32_t group_of(bool is_null, int64_t key, const First& first, uint64_t position, size_t nv) {
    const uint32_t next = static_cast<uint32_t>(rows.size());
    uint32_t id = 0;
    bool fresh = false;
    if (is_null) {
      if (finder.null_group == kNoGroup) finder.null_group = next, fresh = true;
      id = finder.null_group;
    } else {
      finder.find(key, next, id, fresh);
    }
    if (fresh) {
      if (!lane_sums.empty()) {
        const size_t lane = lane_of_key(*plan, key, is_null);
        lane_index.push_back(static_cast<uint32_t>(lane_sums[lane].size()));
        for (size_t v = 0; v < nv; ++v) lane_sums[v * plan->lanes + lane].push_back(0.0);
      }
      keys.push_back(key);
      key_null.push_back(static_cast<uint8_t>(is_null));
      first_values.push_back(first());
      first_position.push_back(position);
      rows.push_back(0);
      totals.resize(totals.size() + nv);
    }
    return id;
  }

  // Group id's float sum of value v (its lane's sums are reallocated when
  // the part next takes a group of that lane).
  double& float_sum(uint32_t id, size_t v) {
    const size_t lane = lane_of_key(*plan, keys[id], key_null[id] != 0);
    return lane_sums[v * plan->lanes + lane][lane_index[id]];
  }
};

// The bitmap, or an empty one when no bit is set: row loops then test
// nothing but the bitmap's size.
Bytes set_bits_or_none(Bytes bitmap) {
  return std::any_of(bitmap.begin(), bitmap.end(), [](uint8_t b) { return b != 0; }) ? bitmap : Bytes();
}

Error short_chunk(uint64_t have, uint64_t rows) {
  return invalid_data("RG column chunk holds {} of its {} rows", have, rows);
}

// The sections of the wanted columns in a body; none for a column the
// group was written without.
Result<std::vector<std::optional<ColumnSection>>> sections_of(const GroupBody& body, const FileFooter& footer,
                                                              uint64_t group, std::span<const size_t> columns) {
  std::vector<std::optional<ColumnSection>> out(columns.size());
  const bool indexed = group < footer.chunk_index.size() && !footer.chunk_index[group].empty();
  if (body.flags.codec == block_codec::kNone && body.flags.encoded && indexed) {
    const std::vector<uint32_t>& index = footer.chunk_index[group];
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] >= index.size()) continue;
      ZARN_ASSIGN_OR_RETURN(ColumnSection s, column_section_at(body, index[columns[i]]));
      out[i] = s;
    }
    return out;
  }
  auto wanted = [&](size_t position) { return std::find(columns.begin(), columns.end(), position) != columns.end(); };
  auto visit = [&](size_t position, const ColumnSection& s) -> Status {
    for (size_t i = 0; i < columns.size(); ++i)
      if (columns[i] == position) out[i] = s;
    return ok_status();
  };
  ZARN_TRY(for_each_body_column(body, footer.schema, wanted, visit));
  return out;
}

template <class T>
Result<std::vector<T>> decoded_numbers(const ColumnSection& section, StorageTypeCode code, bool encoded,
                                       uint64_t rows) {
  ZARN_ASSIGN_OR_RETURN(ColumnData data, decode_chunk(section.chunk, code, encoded, rows));
  using Kind = std::conditional_t<std::is_same_v<T, int64_t>, ColumnData::Int64, ColumnData::Float64>;
  auto* numbers = data.get_if<Kind>();
  if (!numbers) return invalid_data("RG column chunk of type {} decoded as another kind", code);
  if (numbers->values.size() < rows) return short_chunk(numbers->values.size(), rows);
  return std::move(numbers->values);
}

// A column's numbers into `out`, whose memory is kept from row group to row
// group: plain 8-byte chunks copied, bit-packed integers unpacked straight
// into it, other chunks decoded (with decoded_numbers' errors).
template <class T, class Vector>
Status numbers_into(const ColumnSection& section, StorageTypeCode code, bool encoded, uint64_t rows,
                    Vector& out) {
  const Bytes chunk = section.chunk;
  if (encoded && !chunk.empty()) {
    const auto encoding = static_cast<ChunkEncoding>(chunk[0]);
    const StorageTypeCode plain_code = std::is_same_v<T, int64_t> ? type_code::kInt64 : type_code::kFloat64;
    if (encoding == ChunkEncoding::Plain && code == plain_code && chunk.size() >= 9) {
      const uint64_t count = load_le<uint64_t>(chunk.data() + 1);
      if (count >= rows && rows <= (chunk.size() - 9) / 8) {
        out.resize(rows);
        if (rows) std::memcpy(out.data(), chunk.data() + 9, rows * 8);
        return ok_status();
      }
    }
    if constexpr (std::is_same_v<T, int64_t>) {
      if (encoding == ChunkEncoding::BitPackInt64 && is_int64_code(code)) {
        const std::optional<BitPackHeader> h = complete_bitpack(chunk.subspan(1));
        if (h && h->rows >= rows && h->width <= 64) {
          out.resize(rows);
          unpack_bits(chunk.subspan(1 + kBitPackHeader, h->packed_bytes), rows, h->width, h->base, out.data());
          return ok_status();
        }
      }
    }
  }
  ZARN_ASSIGN_OR_RETURN(std::vector<T> numbers, decoded_numbers<T>(section, code, encoded, rows));
  out.assign(numbers.begin(), numbers.end());
  return ok_status();
}

// The slots (key - base) of a bit-packed key column's first `rows` rows,
// unpacked straight to `out`, with no 8-byte keys written and read back
// between: whether every slot is below `span`; none when the chunk is not
// bit-packed (or is short), for the caller to decode.
// (Out of line: inside the large fold its loop loses its registers.)
[[gnu::noinline]] std::optional<bool> packed_slots(const ColumnSection& section, StorageTypeCode code, bool encoded,
                                                   uint64_t rows, uint64_t base, uint64_t span, uint16_t* out) {
  const Bytes chunk = section.chunk;
  if (!encoded || !is_int64_code(code) || chunk.empty() ||
      static_cast<ChunkEncoding>(chunk[0]) != ChunkEncoding::BitPackInt64)
    return std::nullopt;
  const std::optional<BitPackHeader> h = complete_bitpack(chunk.subspan(1));
  if (!h || h->rows < rows || h->width == 0 || h->width > 16) return std::nullopt;
  const Bytes packed = chunk.subspan(1 + kBitPackHeader, h->packed_bytes);
  const uint64_t offset = static_cast<uint64_t>(h->base) - base;
  uint64_t most = 0;  // the greatest slot
  for_each_field(packed, rows, h->width, [&](uint64_t i, uint64_t field) {
    const uint64_t at = field + offset;
    most = std::max(most, at);
    out[i] = static_cast<uint16_t>(at);
  });
  return most < span;
}

// A float column's values as 8-byte doubles: a plain chunk's read where it
// lies in the map, any other decoded into `scratch` (numbers_into's errors).
Result<const uint8_t*> float_bytes(const ColumnSection& section, StorageTypeCode code, bool encoded, uint64_t rows,
                                   memory::ScratchVector<double>& scratch) {
  const Bytes chunk = section.chunk;
  if (encoded && code == type_code::kFloat64 && chunk.size() >= 9 &&
      static_cast<ChunkEncoding>(chunk[0]) == ChunkEncoding::Plain) {
    const uint64_t count = load_le<uint64_t>(chunk.data() + 1);
    if (count >= rows && rows <= (chunk.size() - 9) / 8) return chunk.data() + 9;
  }
  ZARN_TRY(numbers_into<double>(section, code, encoded, rows, scratch));
  return reinterpret_cast<const uint8_t*>(scratch.data());
}

// The double at row r of float_bytes' answer (the map gives no alignment).
[[gnu::always_inline]] inline double double_at(const uint8_t* bytes, uint64_t r) {
  double x;
  std::memcpy(&x, bytes + r * 8, 8);
  return x;
}

const ZoneMapEntry* zone_entry(const FileFooter& footer, uint64_t group, size_t column) {
  if (group >= footer.zone_maps.size()) return nullptr;
  for (const ZoneMapEntry& e : footer.zone_maps[group])
    if (e.column == column) return &e;
  return nullptr;
}

// True when a range's zone map shows that no row of the group passes it.
bool ruled_out(const FileFooter& footer, const ScanPlan& plan, uint64_t group) {
  for (const RangePlan& w : plan.where) {
    const ZoneMapEntry* e = zone_entry(footer, group, w.position);
    if (e && !e->is_float && (e->max_int() < w.low || e->min_int() > w.high)) return true;
  }
  if (plan.key_cutoff) {
    // (A group of NULL keys alone has no zone map.)
    const ZoneMapEntry* e = zone_entry(footer, group, plan.key_position);
    if (e && !e->is_float && e->min_int() > *plan.key_cutoff) return true;
  }
  return false;
}

// Whether the first rows of a row group hold mostly distinct keys, so that a
// fold of the group would find each key about once: its rows are then better
// handed to the parts ungrouped.
constexpr uint64_t kSampleRows = 4096;

bool mostly_distinct(std::span<const int64_t> keys, Bytes key_nulls, const std::vector<uint8_t>& kept,
                     int64_t modulus) {
  if (keys.size() < 2 * kSampleRows) return false;
  KeyIds seen(kSampleRows);
  const RemainderBy remainder(modulus > 0 ? modulus : 1);
  uint64_t sampled = 0, distinct = 0;
  for (uint64_t r = 0; r < keys.size() && sampled < kSampleRows; ++r) {
    if ((!kept.empty() && !kept[r]) || bit_at(key_nulls, r)) continue;
    ++sampled;
    bool fresh = false;
    seen.find_or_add(modulus > 0 ? remainder.of(keys[r]) : keys[r], static_cast<uint32_t>(distinct), fresh);
    distinct += fresh;
  }
  return sampled == kSampleRows && distinct * 2 > sampled;
}

bool quotient_key(const ScanPlan& plan) { return plan.divisor_position.has_value(); }

// The least and greatest non-NULL key; none without one.
std::optional<std::pair<int64_t, int64_t>> key_range(std::span<const int64_t> keys, Bytes key_nulls) {
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  bool any = false;
  if (key_nulls.empty()) {
    for (int64_t k : keys) lo = std::min(lo, k), hi = std::max(hi, k);
    any = !keys.empty();
  } else {
    for (uint64_t r = 0; r < keys.size(); ++r) {
      if (bit_at(key_nulls, r)) continue;
      lo = std::min(lo, keys[r]), hi = std::max(hi, keys[r]);
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return std::pair{lo, hi};
}

// Decides on a small or wide dense range (else by hash) from the zone maps'
// range and the keys of the groups without a zone map, read here; a
// damaged group is an error.
Status settle_wide_range(Bytes map, const FileFooter& footer, ScanPlan& plan) {
  if (!plan.mapped_range) return ok_status();
  std::pair<int64_t, int64_t> range = *plan.mapped_range;
  std::vector<std::optional<std::pair<int64_t, int64_t>>> found(plan.unmapped.size());
  std::vector<Status> results(plan.unmapped.size(), ok_status());
  parallel::for_each(plan.unmapped.size(), [&](size_t i) {
    results[i] = [&]() -> Status {
      const RowGroupMeta& meta = footer.row_groups[plan.unmapped[i]];
      ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(map, meta));
      ZARN_ASSIGN_OR_RETURN(GroupBody body, open_group_body(block, meta));
      const size_t columns[] = {plan.key_position};
      ZARN_ASSIGN_OR_RETURN(auto sections, sections_of(body, footer, plan.unmapped[i], columns));
      if (!sections[0]) return ok_status();  // only NULL keys
      // Bit-packed keys lie within their base and width: a bound is enough.
      const Bytes chunk = sections[0]->chunk;
      if (body.flags.encoded && !chunk.empty() && static_cast<ChunkEncoding>(chunk[0]) == ChunkEncoding::BitPackInt64) {
        const std::optional<BitPackHeader> h = complete_bitpack(chunk.subspan(1));
        if (h && h->width < 63) {
          const __int128 top = static_cast<__int128>(h->base) + ((__int128{1} << h->width) - 1);
          if (top <= INT64_MAX) {
            found[i] = std::pair{h->base, static_cast<int64_t>(top)};
            return ok_status();
          }
        }
      }
      std::vector<int64_t> keys;
      ZARN_TRY(numbers_into<int64_t>(*sections[0], plan.key_code, body.flags.encoded, body.rows, keys));
      found[i] = key_range(keys, set_bits_or_none(sections[0]->null_bitmap));
      return ok_status();
    }();
  });
  for (Status& status : results)
    if (!status.ok()) return std::move(status).error();
  for (const auto& f : found)
    if (f) range.first = std::min(range.first, f->first), range.second = std::max(range.second, f->second);
  if (range.first > range.second) return ok_status();  // only NULL keys
  const __int128 width = static_cast<__int128>(range.second) - range.first + 1;
  if (width <= static_cast<__int128>(kDenseSpan)) {
    plan.dense_base = range.first;
    plan.dense_span = static_cast<uint64_t>(width);
  } else if (width <= static_cast<__int128>(std::min<uint64_t>(kWideSpan, 4 * plan.stored_rows))) {
    plan.dense_base = range.first;
    plan.dense_span = static_cast<uint64_t>(width);
    plan.wide = true;
    plan.part_width = (plan.dense_span + (size_t{1} << kPartBits) - 1) >> kPartBits;
  }
  return ok_status();
}

// The kept rows of a row group handed to the parts by key (a column or its
// remainder), each part's in row order, with the columns the parts read.
Status scatter_rows(const ScanPlan& plan, const GroupBody& body,
                    const std::vector<std::optional<ColumnSection>>& sections, const std::vector<uint8_t>& kept,
                    Bytes key_nulls, Partial& out) {
  const auto& keys = out.key_values;
  const uint64_t rows = body.rows;
  const bool filtered = !kept.empty();
  const size_t parts = part_count(plan);
  std::vector<uint32_t>& start = out.part_start;
  start.assign(parts + 1, 0);
  // Each row's part (UINT8_MAX: refused), then the rows placed part by part.
  std::vector<uint8_t> part_at(rows, UINT8_MAX);
  const RemainderBy remainder(plan.modulus > 0 ? plan.modulus : 1);
  for (uint64_t r = 0; r < rows; ++r) {
    if (filtered && !kept[r]) continue;
    const bool null_key = bit_at(key_nulls, r);
    // A positive modulus never meets the one remainder that traps.
    const int64_t key = null_key ? 0 : plan.modulus > 0 ? remainder.of(keys[r]) : keys[r];
    // A wide range's parts hold only its keys.
    if (plan.wide && !null_key &&
        static_cast<uint64_t>(key) - static_cast<uint64_t>(*plan.dense_base) >= plan.dense_span) {
      out.out_of_range = true;
      return ok_status();
    }
    part_at[r] = static_cast<uint8_t>(part_of(plan, key, null_key));
    ++start[part_at[r] + 1];
  }
  for (size_t q = 0; q < parts; ++q) start[q + 1] += start[q];
  std::vector<uint32_t> fill(start.begin(), start.end() - 1);
  out.rows_by_part.resize(start[parts]);
  for (uint64_t r = 0; r < rows; ++r) {
    const uint8_t q = part_at[r];
    if (q == UINT8_MAX) continue;
    const bool null_key = bit_at(key_nulls, r);
    const int64_t key = null_key ? 0 : plan.modulus > 0 ? remainder.of(keys[r]) : keys[r];
    out.rows_by_part[fill[q]++] = ScatteredRow{key, static_cast<uint32_t>(r), null_key ? 1u : 0u};
  }
  out.key_nulls.assign(key_nulls.begin(), key_nulls.end());
  for (size_t v = 0; v < plan.values.size(); ++v) {
    const ValuePlan& vp = plan.values[v];
    const std::optional<ColumnSection>& section = sections[v + 1];
    if (!section) continue;  // every row NULL
    out.value_present[v] = 1;
    const Bytes nulls = set_bits_or_none(section->null_bitmap);
    out.value_nulls[v].assign(nulls.begin(), nulls.end());
    if (!vp.read_values) continue;
    if (vp.is_float) {
      ZARN_TRY(numbers_into<double>(*section, vp.code, body.flags.encoded, rows, out.float_values[v]));
    } else {
      ZARN_TRY(numbers_into<int64_t>(*section, vp.code, body.flags.encoded, rows, out.int_values[v]));
    }
  }
  return ok_status();
}

// The body of a task's row group.
Result<GroupBody> task_body(Bytes map, const FileFooter& footer, const RowGroupTask& task) {
  const RowGroupMeta& meta = footer.row_groups[task.group];
  ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(map, meta));
  return open_group_body(block, meta);
}

// The schema positions a fold reads first: the key, then each value.
std::vector<size_t> key_and_value_positions(const ScanPlan& plan) {
  std::vector<size_t> positions{plan.key_position};
  for (const ValuePlan& v : plan.values) positions.push_back(v.position);
  return positions;
}

Status fold_group(Bytes map, const FileFooter& footer, const ScanPlan& plan, const RowGroupTask& task,
                  Partial& out) {
  if (ruled_out(footer, plan, task.group) || (plan.test && group_ruled_out(*plan.test, footer, task.group))) {
    sort_by_part(plan, out);
    return ok_status();
  }
  ZARN_ASSIGN_OR_RETURN(GroupBody body, task_body(map, footer, task));
  const uint64_t rows = body.rows;
  std::vector<size_t> positions = key_and_value_positions(plan);
  if (plan.divisor_position) positions.push_back(*plan.divisor_position);
  const size_t first_range = positions.size();
  for (const RangePlan& w : plan.where) positions.push_back(w.position);
  ZARN_ASSIGN_OR_RETURN(auto sections, sections_of(body, footer, task.group, positions));

  // The rows the ranges keep (none to test: every row).
  std::vector<uint8_t> kept;
  for (size_t w = 0; w < plan.where.size(); ++w) {
    const RangePlan& range = plan.where[w];
    const std::optional<ColumnSection>& section = sections[first_range + w];
    if (kept.empty()) kept.assign(rows, 1);
    if (!section) {  // every row NULL: none passes
      std::fill(kept.begin(), kept.end(), 0);
      continue;
    }
    ZARN_ASSIGN_OR_RETURN(auto numbers, decoded_numbers<int64_t>(*section, range.code, body.flags.encoded, rows));
    const Bytes nulls = set_bits_or_none(section->null_bitmap);
    for (uint64_t r = 0; r < rows; ++r)
      kept[r] &= static_cast<uint8_t>(numbers[r] >= range.low && numbers[r] <= range.high && !bit_at(nulls, r));
  }
  if (plan.test) {
    ZARN_ASSIGN_OR_RETURN(OpenGroup opened, open_group(map, footer, task.group, plan.test_columns));
    ZARN_ASSIGN_OR_RETURN(RowMask mask, evaluate_row_test(*plan.test, opened, footer.schema));
    if (kept.empty()) kept.assign(rows, 1);
    for (uint64_t r = 0; r < rows; ++r) kept[r] &= static_cast<uint8_t>((mask[r / 64] >> (r % 64)) & 1);
  }
  if (footer.row_groups[task.group].deleted_count != 0) {
    const Bytes deleted = body.deletion_vector();
    if (kept.empty()) kept.assign(rows, 1);
    for (uint64_t r = 0; r < rows; ++r) kept[r] &= static_cast<uint8_t>(!bit_at(deleted, r));
  }
  // A group written before the key column existed holds only NULL keys.
  memory::ScratchVector<int64_t>& keys = out.key_values;
  Bytes key_nulls;
  if (sections[0]) {
    ZARN_TRY(numbers_into<int64_t>(*sections[0], plan.key_code, body.flags.encoded, rows, keys));
    key_nulls = set_bits_or_none(sections[0]->null_bitmap);
  } else {
    keys.clear();
  }
  if (plan.key_cutoff && !keys.empty()) {
    if (kept.empty()) kept.assign(rows, 1);
    const int64_t cutoff = *plan.key_cutoff;
    for (uint64_t r = 0; r < rows; ++r) kept[r] &= static_cast<uint8_t>(keys[r] <= cutoff || bit_at(key_nulls, r));
  }
  const bool filtered = !kept.empty();
  const size_t nv = plan.values.size();
  std::vector<int64_t> divisors;
  Bytes divisor_nulls;
  // The divisor's section follows the values'.
  if (plan.divisor_position && sections[1 + nv]) {
    const ColumnSection& divisor = *sections[1 + nv];
    ZARN_ASSIGN_OR_RETURN(divisors, decoded_numbers<int64_t>(divisor, plan.divisor_code, body.flags.encoded, rows));
    divisor_nulls = set_bits_or_none(divisor.null_bitmap);
  }
  out.filtered = filtered;
  // (A wide range hands them to its parts as a hash would.)
  out.scatter = (!plan.dense_base || plan.wide) && !quotient_key(plan) &&
                mostly_distinct(keys, key_nulls, kept, plan.modulus);
  if (out.scatter) return scatter_rows(plan, body, sections, kept, key_nulls, out);
  // The keys' range in this group: the plan's, or of a wide range the
  // group's own zone map's (else by hash).
  std::optional<int64_t> dense_base = plan.dense_base;
  uint64_t dense_span = plan.dense_span;
  if (plan.wide) {
    dense_base.reset();
    if (const auto range = key_range(keys, key_nulls)) {
      const auto width = static_cast<uint64_t>(static_cast<__int128>(range->second) - range->first) + 1;
      if (width <= std::max<uint64_t>(kDenseSpan, 4 * rows)) dense_base = range->first, dense_span = width;
    }
  }
  GroupFinder& finder = out.finder;
  finder.reset(dense_base, dense_span);

  // The partial's own buffer, kept from use to use: every row's entry is
  // written below.
  memory::ScratchVector<uint32_t>& row_group = out.row_group;
  row_group.resize(rows);
  auto first_of = [&](uint64_t r) {
    FirstRow f;
    if (!keys.empty() && !bit_at(key_nulls, r)) f.value = keys[r], f.value_null = 0;
    if (!divisors.empty() && !bit_at(divisor_nulls, r)) f.divisor = divisors[r], f.divisor_null = 0;
    return f;
  };
  // Rows per group, counted apart from the wide group records.
  std::vector<uint64_t> counts;
  auto fresh_group = [&](int64_t key, bool is_null, uint64_t r) {
    const auto local = static_cast<uint32_t>(out.groups.size());
    counts.push_back(0);
    out.groups.push_back(LocalGroup{key, r, 0, first_of(r), local, static_cast<uint8_t>(is_null ? 1 : 0)});
    if (nv) out.totals.resize(out.totals.size() + nv);
  };
  const bool quotient = plan.divisor_position.has_value();
  const int64_t* const bounds = plan.bounds.data();
  const size_t bounds_count = plan.bounds.size();
  // A value's bucket: the number of bounds at or below it.
  auto bucket_of = [&](int64_t value) -> int64_t {
    if (bounds_count > 16) return std::upper_bound(bounds, bounds + bounds_count, value) - bounds;
    int64_t below = 0;
    for (size_t b = 0; b < bounds_count; ++b) below += bounds[b] <= value;
    return below;
  };
  const std::span<const int64_t> relabel = plan.relabel;
  auto relabelled = [&](int64_t value) -> int64_t {
    const uint64_t at = static_cast<uint64_t>(value) - static_cast<uint64_t>(plan.relabel_base);
    return at < relabel.size() ? relabel[at] : -1;
  };
  // Keys of a small known range that need no divisor: the loop below with
  // everything it reads per row held in locals.
  uint32_t* const ids = finder.dense_ids();
  const bool dense_loop = ids && !quotient && !keys.empty();
  if (dense_loop) {
    const uint64_t base = static_cast<uint64_t>(*dense_base), span = dense_span;
    const int64_t modulus = plan.modulus;
    const RemainderBy remainder(modulus > 0 ? modulus : 1);
    const int64_t* const key_values = keys.data();
    uint32_t* const groups = row_group.data();
    // Every row kept and no NULL key, the key the value or its remainder:
    // the rows' groups first, in a loop that holds nothing else, then the
    // counts from them.
    auto plain_ids = [&](auto key_of) -> bool {
      for (uint64_t r = 0; r < rows; ++r) {
        const int64_t key = key_of(key_values[r]);
        const uint64_t at = static_cast<uint64_t>(key) - base;
        if (at >= span) [[unlikely]] return false;
        uint32_t id = ids[at];
        if (id == kNoGroup) [[unlikely]] {
          id = ids[at] = static_cast<uint32_t>(out.groups.size());
          fresh_group(key, false, r);
        }
        groups[r] = id;
      }
      uint64_t* const per_group = counts.data();
      for (uint64_t r = 0; r < rows; ++r) ++per_group[groups[r]];
      return true;
    };
    const bool plain = !filtered && key_nulls.empty() && bounds_count == 0 && relabel.empty();
    if (plain) {
      const bool in_range = modulus > 0 ? plain_ids([remainder](int64_t v) { return remainder.of(v); })
                                        : plain_ids([](int64_t v) { return v; });
      if (!in_range) {
        out.out_of_range = true;
        return ok_status();
      }
    }
    for (uint64_t r = 0; r < (plain ? 0 : rows); ++r) {
      if (filtered && !kept[r]) {
        groups[r] = kNoGroup;
        continue;
      }
      const bool null_key = bit_at(key_nulls, r);
      uint32_t id;
      if (null_key && bounds_count == 0) {
        if (finder.null_group == kNoGroup) {
          finder.null_group = static_cast<uint32_t>(out.groups.size());
          fresh_group(0, true, r);
        }
        id = finder.null_group;
      } else {
        int64_t key;
        if (bounds_count != 0) {
          key = null_key ? static_cast<int64_t>(bounds_count) : bucket_of(key_values[r]);
        } else if (!relabel.empty()) {
          key = relabelled(key_values[r]);
        } else {
          key = modulus > 0 ? remainder.of(key_values[r]) : key_values[r];
        }
        const uint64_t at = static_cast<uint64_t>(key) - base;
        if (at >= span) {
          out.out_of_range = true;
          return ok_status();
        }
        id = ids[at];
        if (id == kNoGroup) {
          id = ids[at] = static_cast<uint32_t>(out.groups.size());
          fresh_group(key, false, r);
        }
      }
      ++counts[id];
      groups[r] = id;
    }
  } else {
    // Every other key: the same steps through the finder.
    const RemainderBy remainder(plan.modulus > 0 ? plan.modulus : 1);
    for (uint64_t r = 0; r < rows; ++r) {
      if (filtered && !kept[r]) {
        row_group[r] = kNoGroup;
        continue;
      }
      const uint32_t next = static_cast<uint32_t>(out.groups.size());
      uint32_t id;
      const bool null_key = keys.empty() || bit_at(key_nulls, r) ||
                            (quotient && (divisors.empty() || bit_at(divisor_nulls, r)));
      if (!plan.bounds.empty()) {
        // A NULL lies past every bound.
        const int64_t key = null_key ? static_cast<int64_t>(bounds_count) : bucket_of(keys[r]);
        bool fresh = false;
        if (!finder.find(key, next, id, fresh)) {
          out.out_of_range = true;
          return ok_status();
        }
        if (fresh) fresh_group(key, false, r);
      } else if (null_key) {
        if (finder.null_group == kNoGroup) {
          finder.null_group = next;
          fresh_group(0, true, r);
        }
        id = finder.null_group;
      } else {
        const int64_t value = keys[r];
        int64_t key = value;
        // A positive modulus never meets the one remainder that traps.
        if (plan.modulus > 0) key = remainder.of(value);
        if (!relabel.empty()) key = relabelled(value);
        if (quotient) {
          const int64_t d = divisors[r];
          if (d == 0 || (d == -1 && value == INT64_MIN)) {
            out.undefined = true;
            return ok_status();
          }
          key = value / d;
        }
        bool fresh = false;
        // A wide range's parts hold only its keys.
        const bool outside = plan.wide && static_cast<uint64_t>(key) - static_cast<uint64_t>(*plan.dense_base) >=
                                              plan.dense_span;
        if (outside || !finder.find(key, next, id, fresh)) {
          out.out_of_range = true;
          return ok_status();
        }
        if (fresh) fresh_group(key, false, r);
      }
      ++counts[id];
      row_group[r] = id;
    }
  }
  for (size_t g = 0; g < out.groups.size(); ++g) out.groups[g].rows = counts[g];
  if (plan.any_summed) {
    out.lane_of.resize(out.groups.size());
    for (size_t g = 0; g < out.groups.size(); ++g)
      out.lane_of[g] = lane_of_key(plan, out.groups[g].key, out.groups[g].key_null != 0);
  }

  for (size_t v = 0; v < nv; ++v) {
    const ValuePlan& vp = plan.values[v];
    const std::optional<ColumnSection>& section = sections[v + 1];
    if (!section) continue;  // every row NULL
    const Bytes nulls = set_bits_or_none(section->null_bitmap);
    auto totals = [&](uint64_t r) -> NumericGroupTotals& { return out.totals[size_t{row_group[r]} * nv + v]; };
    auto counted = [&](uint64_t r) { return !bit_at(nulls, r) && (!filtered || kept[r]); };
    // A column's non-NULL rows per group: the group's rows when it holds no
    // NULL, else counted row by row (a refused row has no group).
    auto count_non_null = [&] {
      std::vector<uint64_t> present;
      if (!nulls.empty()) {
        present.assign(counts.size(), 0);
        for (uint64_t r = 0; r < rows; ++r)
          if (row_group[r] != kNoGroup && !bit_at(nulls, r)) ++present[row_group[r]];
      }
      const std::vector<uint64_t>& per_group = nulls.empty() ? counts : present;
      for (size_t g = 0; g < per_group.size(); ++g) out.totals[g * nv + v].non_null += per_group[g];
    };
    if (!vp.read_values) {
      count_non_null();
    } else if (!vp.is_float) {
      memory::ScratchVector<int64_t>& numbers = out.int_values[v];
      ZARN_TRY(numbers_into<int64_t>(*section, vp.code, body.flags.encoded, rows, numbers));
      if (vp.extremes) {
        for (uint64_t r = 0; r < rows; ++r)
          if (counted(r)) add_int(totals(r), numbers[r]);
      } else {
        for (uint64_t r = 0; r < rows; ++r)
          if (counted(r)) {
            NumericGroupTotals& t = totals(r);
            ++t.non_null;
            t.int_sum += numbers[r];
          }
      }
    } else {
      ZARN_ASSIGN_OR_RETURN(const uint8_t* const x,
                            float_bytes(*section, vp.code, body.flags.encoded, rows, out.float_values[v]));
      if (vp.extremes) {
        for (uint64_t r = 0; r < rows; ++r)
          if (counted(r)) add_float(totals(r), double_at(x, r));
      } else {
        // Only the count here: the sum is added at the merge.
        count_non_null();
      }
      if (vp.summed && out.direct_sums) {
        const uint32_t* const groups = row_group.data();
        NumericGroupTotals* const group_totals = out.totals.data() + v;
        for (uint64_t r = 0; r < rows; ++r)
          if (groups[r] != kNoGroup && !bit_at(nulls, r)) group_totals[size_t{groups[r]} * nv].float_sum += double_at(x, r);
      } else if (vp.summed) {
        const uint32_t* const groups = row_group.data();
        const uint8_t* const lanes = out.lane_of.data();
        // Captured by value, so that the loops keep them in registers.
        auto group_of = [groups](uint64_t r) { return groups[r]; };
        auto lane_of = [lanes](uint32_t g) { return lanes[g]; };
        auto value_of = [x](uint64_t r) { return double_at(x, r); };
        // Each group's listed rows are its non-NULL values, counted above.
        const NumericGroupTotals* const group_totals = out.totals.data() + v;
        auto listed = [group_totals, nv](size_t g) { return static_cast<uint32_t>(group_totals[g * nv].non_null); };
        const size_t n = out.groups.size();
        if (!filtered && nulls.empty())
          out.summed[v].fill_counted(plan.lanes, n, listed, rows, group_of, lane_of, value_of,
                                     [](uint64_t) { return false; });
        else
          out.summed[v].fill_counted(plan.lanes, n, listed, rows, group_of, lane_of, value_of,
                                     [groups, nulls](uint64_t r) { return groups[r] == kNoGroup || bit_at(nulls, r); });
      }
    }
  }
  out.filtered = filtered;
  sort_by_part(plan, out);
  return ok_status();
}

// Groups a partial's scattered rows of part q into the part, in row order:
// float sums are added here, as a serial fold adds them.
void merge_scattered(const ScanPlan& plan, const Partial& p, uint64_t first_position, size_t q, Part& part) {
  const size_t nv = plan.values.size();
  std::vector<Bytes> nulls(nv);
  for (size_t v = 0; v < nv; ++v) nulls[v] = Bytes(p.value_nulls[v].data(), p.value_nulls[v].size());
  // A plain key is its own first row: the row's columns are not read.
  const bool plain = plan.modulus == 0 && plan.bounds.empty() && plan.relabel.empty();
  for (uint32_t at = p.part_start[q]; at < p.part_start[q + 1]; ++at) {
    const ScatteredRow& e = p.rows_by_part[at];
    auto first = [&] {
      if (!plain) return p.first_of(e.row);
      FirstRow f;
      if (!e.is_null) f.value = e.key, f.value_null = 0;
      return f;
    };
    const uint32_t id = part.group_of(e.is_null, e.key, first, first_position + e.row, nv);
    ++part.rows[id];
    for (size_t v = 0; v < nv; ++v) {
      if (!p.value_present[v] || bit_at(nulls[v], e.row)) continue;
      const ValuePlan& vp = plan.values[v];
      NumericGroupTotals& t = part.totals[size_t{id} * nv + v];
      if (!vp.read_values) {
        ++t.non_null;
      } else if (!vp.is_float) {
        const int64_t x = p.int_values[v][e.row];
        if (vp.extremes) {
          add_int(t, x);
        } else {
          ++t.non_null;
          t.int_sum += x;
        }
      } else {
        const double x = p.float_values[v][e.row];
        if (vp.extremes) add_float(t, x);
        else ++t.non_null;
        if (vp.summed) part.float_sum(id, v) += x;
      }
    }
  }
}

// The float sums a run of folded partials still owes the merged groups:
// per partial and value, each local group's merged sum.
struct LaneAdds {
  std::span<Partial> run;
  std::vector<std::vector<double*>> target;  // partial * values + value

  bool empty() const { return run.empty(); }
  // Adds lane `lane`'s pairs of every partial, partial after partial, each
  // group's in row order; the lanes may run side by side.
  void add_lane(size_t nv, size_t lane) const {
    for (size_t t = 0; t < run.size(); ++t) {
      for (size_t v = 0; v < nv; ++v) {
        if (target[t * nv + v].empty()) continue;
        double* const* const to = target[t * nv + v].data();
        run[t].summed[v].add_lane(lane, [&](uint32_t g) -> double& { return *to[g]; });
      }
    }
  }
};

// Adds a run of partials, in file order, to the parts: each part on its
// own worker. The float sums of the run's folded rows are left to the
// answer, to be added lane by lane before any later row's (scattered rows
// add theirs as their parts group them; a run holds one kind of partial,
// so that no sum is added ahead of an earlier row's).
LaneAdds merge_run_groups(const ScanPlan& plan, std::span<Partial> wave, std::span<const RowGroupTask> tasks,
                          std::vector<Part>& parts) {
  const size_t nv = plan.values.size();
  for (Partial& p : wave) {
    p.merged_at.resize(p.groups.size());
  }
  parallel::for_each(parts.size(), [&](size_t q) {
    Part& part = parts[q];
    for (size_t t = 0; t < wave.size(); ++t) {
      Partial& p = wave[t];
      if (p.scatter) {
        merge_scattered(plan, p, tasks[t].first_position, q, part);
        continue;
      }
      for (uint32_t at = p.part_start[q]; at < p.part_start[q + 1]; ++at) {
        const LocalGroup& lg = p.by_part[at];
        const uint32_t id =
            part.group_of(lg.key_null, lg.key, [&] { return lg.first; }, tasks[t].first_position + lg.first_row, nv);
        part.rows[id] += lg.rows;
        for (size_t v = 0; v < nv; ++v) {
          const NumericGroupTotals& local = p.totals[size_t{lg.local} * nv + v];
          add_later(part.totals[size_t{id} * nv + v], local);
          if (p.direct_sums && plan.values[v].summed) part.float_sum(id, v) += local.float_sum;
        }
        p.merged_at[at] = id;
      }
    }
  });
  LaneAdds adds;
  if (!plan.any_summed || wave.empty() || wave[0].scatter) return adds;  // scattered sums are added
  // Each merged group's sum is added by its key's lane alone, partial after
  // partial, its pairs in row order. (The pointers hold until the parts
  // next take a group.)
  adds.run = wave;
  adds.target.resize(wave.size() * nv);
  for (size_t t = 0; t < wave.size(); ++t) {
    const Partial& p = wave[t];
    for (size_t v = 0; v < nv; ++v) {
      if (!plan.values[v].summed || p.summed[v].start.empty()) continue;
      std::vector<double*>& to = adds.target[t * nv + v];
      to.resize(p.groups.size());
      for (size_t q = 0; q < parts.size(); ++q)
        for (uint32_t at = p.part_start[q]; at < p.part_start[q + 1]; ++at)
          to[p.by_part[at].local] = &parts[q].float_sum(p.merged_at[at], v);
    }
  }
  return adds;
}

void add_all_lanes(const ScanPlan& plan, const LaneAdds& adds) {
  if (adds.empty()) return;
  parallel::for_each(plan.lanes, [&](size_t lane) { adds.add_lane(plan.values.size(), lane); });
}

// Adds a wave of partials to the parts, run after run of one kind; the
// float sums of the last run, when folded, are left to the answer.
LaneAdds merge_wave(const ScanPlan& plan, std::span<Partial> wave, std::span<const RowGroupTask> tasks,
                    std::vector<Part>& parts) {
  LaneAdds last;
  for (size_t begin = 0, end = 0; begin < wave.size(); begin = end) {
    for (end = begin + 1; end < wave.size() && wave[end].scatter == wave[begin].scatter;) ++end;
    add_all_lanes(plan, last);
    last = merge_run_groups(plan, wave.subspan(begin, end - begin), tasks.subspan(begin, end - begin), parts);
  }
  return last;
}

// The parts' groups joined in order of first appearance, copied to their
// places in parallel where they are many (copied one by one, a million
// groups cost more in cache misses than the merge).
NumericGroups joined(const ScanPlan& plan, std::vector<Part>& parts) {
  const size_t nv = plan.values.size();
  NumericGroups out;
  out.key_code = plan.key_code;
  for (const ValuePlan& v : plan.values) out.float_values.push_back(v.is_float ? 1 : 0);
  std::vector<uint32_t> part_base(parts.size() + 1, 0);
  for (size_t q = 0; q < parts.size(); ++q) part_base[q + 1] = part_base[q] + parts[q].rows.size();
  const size_t total = part_base.back();
  // The columns' fresh pages are taken side by side: of a million groups,
  // one thread filling them all took as long as the copies below.
  parallel::for_each(8, [&](size_t c) {
    switch (c) {
      case 0: out.keys.resize(total); break;
      case 1: out.key_null.resize(total); break;
      case 2: out.first_key_value.resize(total); break;
      case 3: out.first_key_null.resize(total); break;
      case 4: out.first_divisor_value.resize(total); break;
      case 5: out.first_divisor_null.resize(total); break;
      case 6: out.rows.resize(total); break;
      default: out.totals.resize(total * nv); break;
    }
  });
  auto put = [&](size_t i, uint32_t flat) {
    const size_t q = std::upper_bound(part_base.begin(), part_base.end(), flat) - part_base.begin() - 1;
    Part& part = parts[q];
    const size_t g = flat - part_base[q];
    out.keys[i] = part.keys[g];
    out.key_null[i] = part.key_null[g];
    const FirstRow& f = part.first_values[g];
    out.first_key_value[i] = f.value;
    out.first_key_null[i] = f.value_null;
    out.first_divisor_value[i] = f.divisor;
    out.first_divisor_null[i] = f.divisor_null;
    out.rows[i] = part.rows[g];
    std::copy(part.totals.begin() + g * nv, part.totals.begin() + (g + 1) * nv, out.totals.begin() + i * nv);
    if (!part.lane_sums.empty())
      for (size_t v = 0; v < nv; ++v) out.totals[i * nv + v].float_sum = part.float_sum(static_cast<uint32_t>(g), v);
  };
  // Each part lists its groups in order of first appearance already: the
  // order is theirs merged by first position (distinct row positions).
  uint64_t rows = 0;
  for (const Part& part : parts)
    if (!part.first_position.empty()) rows = std::max(rows, part.first_position.back() + 1);
  if (parts.size() == 1) {
    for (uint32_t g = 0; g < total; ++g) put(g, g);
  } else if (rows <= uint64_t{total} * 16) {
    // Many groups against the rows: the positions cut in stretches, each
    // taking from every part its groups that start there (a part's groups
    // are in position order: one cut per stretch), sorted by position and
    // copied to their places, the stretches side by side.
    constexpr uint64_t kStretch = 1 << 16;
    const size_t stretches = (rows + kStretch - 1) / kStretch;
    // cut[c * parts + q]: part q's first group at or after stretch c.
    const size_t np = parts.size();
    std::vector<uint32_t> cut((stretches + 1) * np);
    parallel::for_each(np, [&](size_t q) {
      const std::vector<uint64_t>& first = parts[q].first_position;
      for (size_t c = 0; c <= stretches; ++c)
        cut[c * np + q] = static_cast<uint32_t>(
            std::lower_bound(first.begin(), first.end(), std::min(rows, c * kStretch)) - first.begin());
    });
    std::vector<size_t> before(stretches + 1, 0);
    for (size_t c = 0; c < stretches; ++c) {
      size_t here = 0;
      for (size_t q = 0; q < np; ++q) here += cut[(c + 1) * np + q] - cut[c * np + q];
      before[c + 1] = before[c] + here;
    }
    parallel::for_each(stretches, [&](size_t c) {
      // (offset in the stretch) << 32 | flat group number.
      std::vector<uint64_t> order;
      order.reserve(before[c + 1] - before[c]);
      for (size_t q = 0; q < np; ++q) {
        const std::vector<uint64_t>& first = parts[q].first_position;
        for (uint32_t g = cut[c * np + q]; g < cut[(c + 1) * np + q]; ++g)
          order.push_back((first[g] - c * kStretch) << 32 | (part_base[q] + g));
      }
      std::sort(order.begin(), order.end());
      size_t i = before[c];
      for (uint64_t o : order) put(i++, static_cast<uint32_t>(o));
    });
  } else {
    using Head = std::pair<uint64_t, size_t>;  // first position, part
    std::vector<Head> heap;
    std::vector<size_t> at(parts.size(), 0);
    for (size_t q = 0; q < parts.size(); ++q)
      if (!parts[q].rows.empty()) heap.emplace_back(parts[q].first_position[0], q);
    auto later = [](const Head& a, const Head& b) { return a.first > b.first; };
    std::make_heap(heap.begin(), heap.end(), later);
    for (size_t i = 0; !heap.empty(); ++i) {
      std::pop_heap(heap.begin(), heap.end(), later);
      const size_t q = heap.back().second;
      heap.pop_back();
      put(i, part_base[q] + static_cast<uint32_t>(at[q]++));
      if (at[q] < parts[q].rows.size()) {
        heap.emplace_back(parts[q].first_position[at[q]], q);
        std::push_heap(heap.begin(), heap.end(), later);
      }
    }
  }
  return out;
}

// The `want` least keys among those it was shown, each once (the merged
// groups' keys are distinct): the greatest of them bounds the keys whose
// rows still matter, once `want` are known.
class LeastKeys {
 public:
  explicit LeastKeys(uint64_t want) : want_(want) {}
  void see(int64_t key) {
    if (heap_.size() < want_) {
      heap_.push_back(key);
      std::push_heap(heap_.begin(), heap_.end());
    } else if (key < heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.back() = key;
      std::push_heap(heap_.begin(), heap_.end());
    }
  }
  std::optional<int64_t> bound() const {
    return heap_.size() == want_ ? std::optional<int64_t>(heap_.front()) : std::nullopt;
  }

 private:
  uint64_t want_;
  std::vector<int64_t> heap_;  // a max-heap
};

// The scan with the plan's finder; not applicable when a dense key fell
// outside its range.
FastPath<NumericGroups> run_scan(OnDemandStorage& t, const FileFooter& footer, ScanPlan plan,
                                 const GroupCountCharge& charge) {
  ZARN_ASSIGN_OR_RETURN(MappedTable mapped, MappedTable::lock_or_fail(t, "File not open for numeric GROUP BY"));
  const Bytes map = mapped.bytes();
  ZARN_TRY(settle_wide_range(map, footer, plan));
  // Under an ORDER BY of a plain key with a LIMIT, once the merged groups
  // hold that many keys, later waves pass over the rows of greater keys: a
  // key they leave out is greater than every one the answer can hold (the
  // bound only falls).
  const bool bounded = plan.least > 0 && plan.modulus == 0 && plan.bounds.empty() && plan.relabel.empty() &&
                       !plan.divisor_position;
  LeastKeys least(plan.least);
  const std::vector<RowGroupTask> tasks = row_group_tasks(footer);
  std::vector<Part> parts;
  for (size_t q = 0; q < part_count(plan); ++q) parts.emplace_back(plan, q);
  // Groups are folded a wave at a time, so that the partials held at once
  // stay a few per worker however many groups the file has.
  const size_t wave = std::max<size_t>(4, 2 * parallel::concurrency());
  // Partials are kept from wave to wave: their memory is touched once. The
  // float sums a wave's folded partials owe are added while the next wave
  // folds (on a second set of partials), not in a step of their own that
  // would leave most workers waiting on a few lanes.
  std::vector<Partial> sets[2];
  size_t current = 0;
  LaneAdds pending;
  for (size_t start = 0; start < tasks.size(); start += wave) {
    ZARN_TRY(check_cancelled());
    const size_t n = std::min(wave, tasks.size() - start);
    if (!pending.empty() && pending.run.data() == sets[current].data()) current ^= 1;
    std::vector<Partial>& partials = sets[current];
    partials.resize(std::max(partials.size(), n));
    std::vector<Status> results(n);
    std::atomic<bool> stop{false};
    const size_t lanes = pending.empty() ? 0 : plan.lanes;
    parallel::for_each(n + lanes, [&](size_t i) {
      if (i >= n) return pending.add_lane(plan.values.size(), i - n);
      if (stop.load(std::memory_order_relaxed)) return;
      partials[i].reset(plan.values.size());
      partials[i].direct_sums = start + i == 0;
      results[i] = fold_group(map, footer, plan, tasks[start + i], partials[i]);
      if (!results[i].ok() || partials[i].out_of_range || partials[i].undefined)
        stop.store(true, std::memory_order_relaxed);
    });
    pending = LaneAdds{};
    // Only a failure, a key out of range or an undefined quotient stops a
    // wave early.
    for (size_t i = 0; i < n; ++i)
      if (!results[i].ok()) return std::move(results[i]).error();
    for (size_t i = 0; i < n; ++i)
      if (partials[i].out_of_range || partials[i].undefined) return not_applicable;
    pending = merge_wave(plan, std::span<Partial>(partials).first(n),
                         std::span<const RowGroupTask>(tasks).subspan(start, n), parts);
    if (bounded) {
      for (Part& part : parts) {
        for (size_t g = part.keys_seen; g < part.keys.size(); ++g)
          if (!part.key_null[g]) least.see(part.keys[g]);
        part.keys_seen = part.keys.size();
      }
      plan.key_cutoff = least.bound();
    }
    if (charge) {
      uint64_t groups = 0;
      for (const Part& part : parts) groups += part.rows.size();
      ZARN_TRY(charge(groups));
    }
  }
  add_all_lanes(plan, pending);
  return joined(plan, parts);
}
// Keys of a small known range (no divisor, no WHERE) folded through each
// row's slot in that range by the group-code fold, which makes a row
// group's slots as it reaches the group (they never all lie in memory at
// once) and whose lanes add the float sums in row order, with no partial
// groups to merge; groups come out by their first
// rows. Not applicable: another key or value shape, Int64 and Float64
// values only, a key outside the range (the hashed scan then answers).
constexpr uint64_t kMostFewSlots = 4096;
// Beyond that, up to every two-byte slot while the rows are many to a slot:
// the fold's cost per slot (its arrays, the pass over them) is then small
// beside its gain per row, even where few slots are used (measured at
// 1,000,000 to 10,000,000 rows, 5,000 to 60,000 slots, dense and sparse).
constexpr uint64_t kMostSlots = uint64_t{1} << 16;
constexpr uint64_t kLeastRowsPerSlot = 128;

// Rows above which a least-keys bound leaves a small key range to the scan.
constexpr uint64_t kMostRowsUnderLeastBound = uint64_t{1} << 23;

FastPath<NumericGroups> few_slot_scan(OnDemandStorage& t, const FileFooter& footer, ScanPlan plan,
                                      const GroupCountCharge& charge) {
  // (Not CASE buckets: a few large groups fold faster in the scan's own
  // lanes. Under a least-keys bound every group is kept, as the bound
  // allows: over a small table the fold reads the rows at about the cost of
  // the scan's test of each row against it, but over a large one the scan
  // passes over most later row groups by the bound, which a pass over
  // every row's slot cannot.)
  if ((!plan.dense_base && !plan.mapped_range) || plan.divisor_position || !plan.where.empty() || plan.test ||
      !plan.bounds.empty())
    return not_applicable;
  if (plan.least != 0) {
    uint64_t rows = 0;
    for (const RowGroupMeta& g : footer.row_groups) rows += g.row_count;
    if (rows > kMostRowsUnderLeastBound) return not_applicable;
  }
  for (const ValuePlan& v : plan.values)
    if (v.code != type_code::kInt64 && v.code != type_code::kFloat64) return not_applicable;
  const std::vector<RowGroupTask> tasks = row_group_tasks(footer);
  uint64_t stored = 0;
  for (const RowGroupMeta& g : footer.row_groups) stored += g.row_count;
  for (const RowGroupTask& task : tasks)
    if (task.first_position + footer.row_groups[task.group].row_count > stored) return not_applicable;
  // The map is locked for each pass of its own: the fold locks it itself.
  std::optional<MappedTable> mapped;
  auto lock = [&]() -> Status {
    mapped.reset();
    Result<MappedTable> locked = MappedTable::lock_or_fail(t, "File not open for numeric GROUP BY");
    if (!locked.ok()) return std::move(locked).error();
    mapped.emplace(std::move(locked).value());
    return ok_status();
  };
  ZARN_TRY(lock());
  Bytes map = mapped->bytes();
  ZARN_TRY(settle_wide_range(map, footer, plan));
  if (!plan.dense_base || plan.wide) return not_applicable;
  const uint64_t slot_count = plan.dense_span + 1;
  if (slot_count > kMostFewSlots && (slot_count > kMostSlots || stored < kLeastRowsPerSlot * slot_count))
    return not_applicable;
  const uint64_t base = static_cast<uint64_t>(*plan.dense_base), span = plan.dense_span;
  const auto null_slot = static_cast<uint16_t>(span);
  const size_t bounds_count = plan.bounds.size();
  const RemainderBy remainder(plan.modulus > 0 ? plan.modulus : 1);
  // The slot of a non-NULL key value; span: outside the range.
  auto slot_of = [&](int64_t value) -> uint64_t {
    int64_t key = value;
    if (bounds_count != 0) {
      key = std::upper_bound(plan.bounds.begin(), plan.bounds.end(), value) - plan.bounds.begin();
    } else if (!plan.relabel.empty()) {
      const uint64_t at = static_cast<uint64_t>(value) - static_cast<uint64_t>(plan.relabel_base);
      key = at < plan.relabel.size() ? plan.relabel[at] : -1;
    } else if (plan.modulus > 0) {
      key = remainder.of(value);
    }
    const uint64_t at = static_cast<uint64_t>(key) - base;
    return at < span ? at : span;
  };
  // A NULL key: the last bucket of bounds, else a group of its own.
  const uint16_t null_key_slot = bounds_count != 0 ? static_cast<uint16_t>(bounds_count) : null_slot;
  const bool plain = bounds_count == 0 && plan.relabel.empty() && plan.modulus == 0;
  // A relabelled key's slot by table, two bytes a value, so that the
  // lookup of each row stays in the caches.
  std::vector<uint16_t> relabel_slots(plan.relabel.size());
  for (size_t at = 0; at < plan.relabel.size(); ++at)
    relabel_slots[at] = static_cast<uint16_t>(static_cast<uint64_t>(plan.relabel[at]) - base);
  const auto outside_slot = static_cast<uint16_t>(uint64_t{0} - 1 - base);  // of the -1 label
  std::atomic<bool> wide_values = false;
  // Each row group's slots, made as the fold reaches the group (a key
  // outside the range: not applicable).
  auto fill = [&](Bytes in, uint64_t group, uint64_t count, uint16_t* out) -> Result<bool> {
    const RowGroupMeta& meta = footer.row_groups[group];
    ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(in, meta));
    ZARN_ASSIGN_OR_RETURN(GroupBody body, open_group_body(block, meta));
    const uint64_t rows = std::min<uint64_t>(body.rows, count);
    const size_t columns[] = {plan.key_position};
    ZARN_ASSIGN_OR_RETURN(auto sections, sections_of(body, footer, group, columns));
    if (!sections[0]) {  // written before the key column existed
      std::fill(out, out + count, null_key_slot);
      return true;
    }
    const Bytes nulls = set_bits_or_none(sections[0]->null_bitmap);
    if (plain && nulls.empty()) {
      const std::optional<bool> unpacked =
          packed_slots(*sections[0], plan.key_code, body.flags.encoded, rows, base, span, out);
      if (unpacked) {
        std::fill(out + rows, out + count, null_key_slot);
        return *unpacked;
      }
    }
    memory::ScratchVector<int64_t> keys;
    ZARN_TRY(numbers_into<int64_t>(*sections[0], plan.key_code, body.flags.encoded, rows, keys));
    uint64_t beyond = 0;
    if (plain && nulls.empty()) {
      for (uint64_t r = 0; r < rows; ++r) {
        const uint64_t at = static_cast<uint64_t>(keys[r]) - base;
        beyond |= at >= span;
        out[r] = static_cast<uint16_t>(at);
      }
    } else if (nulls.empty() && bounds_count == 0 && plan.relabel.empty()) {
      // A remainder of every row: of small non-negative values in a batch
      // (once a row group has a value beyond them, the rest skip straight
      // to) a loop of its own, the divider held in registers.
      // (The slots of remainders 0 .. modulus - 1 all lie in the range.)
      const uint64_t lift = uint64_t{0} - base;
      const bool small = lift < span && static_cast<uint64_t>(plan.modulus) <= span - lift &&
                         !wide_values.load(std::memory_order_relaxed) &&
                         remainder.small_into(keys.data(), rows, static_cast<uint32_t>(lift), out);
      if (!small) wide_values.store(true, std::memory_order_relaxed);
      const RemainderBy by = remainder;
      for (uint64_t r = 0; r < (small ? 0 : rows); ++r) {
        const uint64_t at = static_cast<uint64_t>(by.of(keys[r])) - base;
        beyond |= at >= span;
        out[r] = static_cast<uint16_t>(at);
      }
    } else if (!relabel_slots.empty()) {
      const uint16_t* const table = relabel_slots.data();
      const uint64_t size = relabel_slots.size(), from = static_cast<uint64_t>(plan.relabel_base);
      for (uint64_t r = 0; r < rows; ++r) {
        const uint64_t at = static_cast<uint64_t>(keys[r]) - from;
        out[r] = at < size ? table[at] : outside_slot;
      }
      if (!nulls.empty())
        for (uint64_t r = 0; r < rows; ++r)
          if (bit_at(nulls, r)) out[r] = null_key_slot;
    } else {
      for (uint64_t r = 0; r < rows; ++r) {
        if (bit_at(nulls, r)) {
          out[r] = null_key_slot;
          continue;
        }
        const uint64_t at = slot_of(keys[r]);
        beyond |= at >= span;
        out[r] = static_cast<uint16_t>(at);
      }
    }
    std::fill(out + rows, out + count, null_key_slot);
    return beyond == 0;
  };

  GroupCodeFoldRequest request;
  // A small table's codes all first, in parallel (the fold's lanes then
  // pick their rows out of them); a large one's as the fold goes, and so
  // are those of slots few enough for a listing lane each, whose lists cost
  // less than the picking (not under a least-keys bound, measured only with
  // codes held whole).
  memory::ScratchVector<uint16_t> codes;
  if (stored <= kPickingRows && (span + 1 > kOneSlotLanes || plan.least != 0)) {
    codes.resize(stored);
    std::vector<Result<bool>> made(tasks.size(), true);
    parallel::for_each(tasks.size(), [&](size_t i) {
      if (cancel_requested()) return;
      const uint64_t count = footer.row_groups[tasks[i].group].row_count;
      made[i] = fill(map, tasks[i].group, count, codes.data() + tasks[i].first_position);
    });
    ZARN_TRY(check_cancelled());
    for (Result<bool>& one : made)
      if (!one.ok()) return std::move(one).error();
    for (const Result<bool>& one : made)
      if (!one.value()) return not_applicable;
    request.first_codes = std::span<const uint16_t>(codes.data(), codes.size());
  } else {
    request.first_fill = fill;
  }
  request.first_count = static_cast<uint32_t>(span + 1);
  if (plan.unmapped_unsummed && !relabel_slots.empty()) request.unsummed_first = outside_slot;
  for (const ValuePlan& v : plan.values) {
    request.values.push_back(footer.schema.columns[v.position].first);
    request.float_sums.push_back(v.summed);
    request.extremes.push_back(v.extremes);
  }
  mapped.reset();
  FastPath<GroupCodeFold> folded = fold_group_codes(t, request);
  if (!folded.ok()) return std::move(folded).without_value<NumericGroups>();
  const GroupCodeFold& fold = folded.value();

  std::vector<uint64_t> slots;
  for (uint64_t slot = 0; slot < fold.slots; ++slot)
    if (fold.rows[slot] != 0) slots.push_back(slot);
  std::sort(slots.begin(), slots.end(),
            [&](uint64_t a, uint64_t b) { return fold.first_position[a] < fold.first_position[b]; });
  if (charge) ZARN_TRY(charge(slots.size()));
  const size_t nv = plan.values.size();
  NumericGroups out;
  out.key_code = plan.key_code;
  for (const ValuePlan& v : plan.values) out.float_values.push_back(v.is_float ? 1 : 0);
  // The key column at a group's first row: the key itself for a plain key,
  // else read back from its row group (a group's first rows lie in few).
  std::optional<size_t> decoded_task;
  memory::ScratchVector<int64_t> decoded;
  std::vector<uint8_t> decoded_nulls;
  auto first_value = [&](uint64_t position, int64_t& value, uint8_t& is_null) -> Status {
    const size_t i = static_cast<size_t>(
        std::upper_bound(tasks.begin(), tasks.end(), position,
                         [](uint64_t p, const RowGroupTask& task) { return p < task.first_position; }) -
        tasks.begin() - 1);
    if (decoded_task != i) {
      const RowGroupMeta& meta = footer.row_groups[tasks[i].group];
      ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(map, meta));
      ZARN_ASSIGN_OR_RETURN(GroupBody body, open_group_body(block, meta));
      const size_t columns[] = {plan.key_position};
      ZARN_ASSIGN_OR_RETURN(auto sections, sections_of(body, footer, tasks[i].group, columns));
      decoded.clear();
      decoded_nulls.clear();
      if (sections[0]) {
        ZARN_TRY(numbers_into<int64_t>(*sections[0], plan.key_code, body.flags.encoded, body.rows, decoded));
        const Bytes nulls = set_bits_or_none(sections[0]->null_bitmap);
        decoded_nulls.assign(nulls.begin(), nulls.end());
      }
      decoded_task = i;
    }
    const uint64_t r = position - tasks[i].first_position;
    is_null = r >= decoded.size() || bit_at(Bytes(decoded_nulls.data(), decoded_nulls.size()), r) ? 1 : 0;
    value = is_null ? 0 : decoded[r];
    return ok_status();
  };
  if (!plain) {
    ZARN_TRY(lock());
    map = mapped->bytes();
  }
  for (uint64_t slot : slots) {
    const bool is_null = slot == null_slot;
    const int64_t key = is_null ? 0 : static_cast<int64_t>(base + slot);
    out.keys.push_back(key);
    out.key_null.push_back(is_null ? 1 : 0);
    int64_t value = key;
    uint8_t value_null = is_null ? 1 : 0;
    if (!plain) ZARN_TRY(first_value(fold.first_position[slot], value, value_null));
    out.first_key_value.push_back(value);
    out.first_key_null.push_back(value_null);
    out.first_divisor_value.push_back(0);
    out.first_divisor_null.push_back(1);
    out.rows.push_back(fold.rows[slot]);
    for (size_t v = 0; v < nv; ++v) out.totals.push_back(fold.at(slot, v));
  }
  return out;
}


// ---- keys that never fall through the file ----

// Whether the zone maps show every row group's keys at or above the ones
// before it, in file order (groups without one are not judged): then each
// key's rows may lie in one stretch, which the fold checks row by row and
// row group against row group.
bool zones_in_key_order(const FileFooter& footer, const ScanPlan& plan, std::span<const RowGroupTask> tasks) {
  std::optional<int64_t> before;
  uint64_t position = 0;
  for (const RowGroupTask& task : tasks) {
    const ZoneMapEntry* entry = zone_entry(footer, task.group, plan.key_position);
    if (task.first_position < position || (entry && entry->is_float)) return false;
    position = task.first_position;
    if (!entry) continue;
    if (before && entry->min_int() < *before) return false;
    before = entry->max_int();
  }
  return true;
}

// One row group's groups, each a run of one key. Its first run may go on
// the group the row group before ended with, and its last run into the next
// row group: both are kept whatever the caller's test says, and the first
// run's float values of summed columns are kept in row order, so that the
// group's sum can be added on from the earlier rows' as a serial fold adds
// it. The runs between are final, and only those the test keeps are kept.
struct RunPartial {
  std::vector<int64_t> keys;
  std::vector<uint64_t> rows;
  std::vector<NumericGroupTotals> totals;        // group * values + value
  std::vector<std::vector<double>> head_values;  // per value
  bool declined = false;                         // a NULL key, or a key below the one before
};

Status fold_runs(Bytes map, const FileFooter& footer, const ScanPlan& plan, const RowGroupTask& task,
                 const GroupKeep& keep, RunPartial& out) {
  ZARN_ASSIGN_OR_RETURN(GroupBody body, task_body(map, footer, task));
  const uint64_t rows = body.rows;
  std::vector<size_t> positions = key_and_value_positions(plan);
  ZARN_ASSIGN_OR_RETURN(auto sections, sections_of(body, footer, task.group, positions));
  const size_t nv = plan.values.size();
  out.head_values.assign(nv, {});
  std::vector<uint8_t> float_values;
  for (const ValuePlan& v : plan.values) float_values.push_back(v.is_float ? 1 : 0);
  if (rows == 0) return ok_status();
  if (!sections[0] || !set_bits_or_none(sections[0]->null_bitmap).empty()) {
    out.declined = true;
    return ok_status();
  }
  memory::ScratchVector<int64_t> keys;
  ZARN_TRY(numbers_into<int64_t>(*sections[0], plan.key_code, body.flags.encoded, rows, keys));
  // The first row of each run, and the end.
  std::vector<uint32_t> starts(rows + 1);
  size_t runs = 1;
  {
    const int64_t* const k = keys.data();
    uint32_t* const at = starts.data();
    bool fell = false;
    for (uint64_t r = 1; r < rows; ++r) {
      fell |= k[r] < k[r - 1];
      at[runs] = static_cast<uint32_t>(r);
      runs += k[r] != k[r - 1];
    }
    if (fell) {
      out.declined = true;
      return ok_status();
    }
  }
  starts.resize(runs + 1);
  starts[runs] = static_cast<uint32_t>(rows);
  // Every run's totals, value by value; the runs the test drops leave after.
  std::vector<NumericGroupTotals> totals(runs * nv);
  for (size_t v = 0; v < nv; ++v) {
    const ValuePlan& vp = plan.values[v];
    const std::optional<ColumnSection>& section = sections[1 + v];
    if (!section) continue;  // every value NULL
    const Bytes nulls = set_bits_or_none(section->null_bitmap);
    if (!vp.read_values) {
      for (size_t g = 0; g < runs; ++g) {
        uint64_t present = starts[g + 1] - starts[g];
        if (!nulls.empty())
          for (uint32_t r = starts[g]; r < starts[g + 1]; ++r) present -= bit_at(nulls, r);
        totals[g * nv + v].non_null = present;
      }
    } else if (!vp.is_float) {
      memory::ScratchVector<int64_t> numbers;
      ZARN_TRY(numbers_into<int64_t>(*section, vp.code, body.flags.encoded, rows, numbers));
      for (size_t g = 0; g < runs; ++g) {
        NumericGroupTotals& t = totals[g * nv + v];
        for (uint32_t r = starts[g]; r < starts[g + 1]; ++r) {
          if (bit_at(nulls, r)) continue;
          if (vp.extremes) {
            add_int(t, numbers[r]);
          } else {
            ++t.non_null;
            t.int_sum += numbers[r];
          }
        }
      }
    } else {
      memory::ScratchVector<double> scratch;
      ZARN_ASSIGN_OR_RETURN(const uint8_t* const x, float_bytes(*section, vp.code, body.flags.encoded, rows, scratch));
      const bool summed = vp.summed;
      // The first run's values are kept too (see RunPartial).
      for (uint32_t r = starts[0]; summed && r < starts[1]; ++r)
        if (!bit_at(nulls, r)) out.head_values[v].push_back(double_at(x, r));
      // Each run's sum in row order, from 0.0 as a serial fold's.
      auto fold = [&](auto with_nulls, auto extremes) {
        for (size_t g = 0; g < runs; ++g) {
          NumericGroupTotals& t = totals[g * nv + v];
          double sum = 0.0;
          uint64_t present = 0;
          for (uint32_t r = starts[g], end = starts[g + 1]; r < end; ++r) {
            if (with_nulls && bit_at(nulls, r)) continue;
            const double value = double_at(x, r);
            if (extremes) add_float(t, value);
            ++present;
            sum += value;
          }
          if (!extremes) t.non_null = present;
          if (summed) t.float_sum = sum;
        }
      };
      if (nulls.empty() && vp.extremes) fold(std::false_type{}, std::true_type{});
      else if (nulls.empty()) fold(std::false_type{}, std::false_type{});
      else if (vp.extremes) fold(std::true_type{}, std::true_type{});
      else fold(std::true_type{}, std::false_type{});
    }
  }
  for (size_t g = 0; g < runs; ++g) {
    const uint64_t n = starts[g + 1] - starts[g];
    const std::span<const NumericGroupTotals> own(totals.data() + g * nv, nv);
    if (g != 0 && g + 1 != runs && keep && !keep(n, own, float_values)) continue;
    out.keys.push_back(keys[starts[g]]);
    out.rows.push_back(n);
    out.totals.insert(out.totals.end(), own.begin(), own.end());
  }
  return ok_status();
}

// The groups of a file whose keys never fall from row to row (no NULL key),
// row groups folded side by side and their runs joined in file order; not
// applicable when a key falls or is NULL.
FastPath<NumericGroups> run_sorted_scan(OnDemandStorage& t, const FileFooter& footer, const ScanPlan& plan,
                                        std::span<const RowGroupTask> tasks, const GroupKeep& keep,
                                        const GroupCountCharge& charge) {
  ZARN_ASSIGN_OR_RETURN(MappedTable mapped, MappedTable::lock_or_fail(t, "File not open for numeric GROUP BY"));
  const Bytes map = mapped.bytes();
  ZARN_TRY(check_cancelled());
  std::vector<RunPartial> partials(tasks.size());
  std::vector<Status> results(tasks.size(), ok_status());
  parallel::for_each(tasks.size(), [&](size_t i) { results[i] = fold_runs(map, footer, plan, tasks[i], keep, partials[i]); });
  for (Status& status : results)
    if (!status.ok()) return std::move(status).error();
  for (const RunPartial& p : partials)
    if (p.declined) return not_applicable;
  const size_t nv = plan.values.size();
  NumericGroups out;
  out.key_code = plan.key_code;
  for (const ValuePlan& v : plan.values) out.float_values.push_back(v.is_float ? 1 : 0);
  // The group still open: it may go on in the next row group.
  bool open = false;
  int64_t open_key = 0;
  uint64_t open_rows = 0;
  std::vector<NumericGroupTotals> open_totals(nv);
  // The first group is kept whatever the test says (see GroupKeep).
  auto close = [&] {
    if (!open) return;
    open = false;
    if (!out.keys.empty() && keep && !keep(open_rows, open_totals, out.float_values)) return;
    out.keys.push_back(open_key);
    out.rows.push_back(open_rows);
    out.totals.insert(out.totals.end(), open_totals.begin(), open_totals.end());
  };
  auto take = [&](const RunPartial& p, size_t g) {
    open = true;
    open_key = p.keys[g];
    open_rows = p.rows[g];
    std::copy(p.totals.begin() + g * nv, p.totals.begin() + (g + 1) * nv, open_totals.begin());
  };
  for (const RunPartial& p : partials) {
    const size_t m = p.keys.size();
    if (m == 0) continue;
    if (open && p.keys[0] < open_key) return not_applicable;
    if (open && p.keys[0] == open_key) {
      open_rows += p.rows[0];
      for (size_t v = 0; v < nv; ++v) {
        for (double x : p.head_values[v]) open_totals[v].float_sum += x;
        add_later(open_totals[v], p.totals[v]);
      }
    } else {
      close();
      take(p, 0);
    }
    if (m == 1) continue;
    close();
    for (size_t g = 1; g + 1 < m; ++g) {
      out.keys.push_back(p.keys[g]);
      out.rows.push_back(p.rows[g]);
      out.totals.insert(out.totals.end(), p.totals.begin() + g * nv, p.totals.begin() + (g + 1) * nv);
    }
    take(p, m - 1);
  }
  close();
  const size_t n = out.keys.size();
  out.key_null.assign(n, 0);
  out.first_key_value = out.keys;
  out.first_key_null.assign(n, 0);
  out.first_divisor_value.assign(n, 0);
  out.first_divisor_null.assign(n, 1);
  if (charge) ZARN_TRY(charge(n));
  return out;
}

// Leaves out the groups after the first that `keep` refuses.
void keep_groups(NumericGroups& groups, const GroupKeep& keep) {
  const size_t n = groups.size(), nv = groups.float_values.size();
  std::vector<uint32_t> kept;
  for (size_t g = 0; g < n; ++g)
    if (g == 0 || keep(groups.rows[g], std::span<const NumericGroupTotals>(groups.totals.data() + g * nv, nv),
                       groups.float_values))
      kept.push_back(static_cast<uint32_t>(g));
  if (kept.size() == n) return;
  auto compact = [&](auto& v, size_t width) {
    if (v.size() != n * width) return;
    size_t out = 0;
    for (uint32_t g : kept)
      for (size_t k = 0; k < width; ++k) v[out++] = v[g * width + k];
    v.resize(out);
  };
  compact(groups.keys, 1);
  compact(groups.key_null, 1);
  compact(groups.first_key_value, 1);
  compact(groups.first_key_null, 1);
  compact(groups.first_divisor_value, 1);
  compact(groups.first_divisor_null, 1);
  compact(groups.rows, 1);
  compact(groups.totals, nv);
}

bool numeric_value_code(StorageTypeCode code) {
  return (is_integer_code(code) && code != type_code::kUInt64) || is_float_code(code);
}

}  // namespace

FastPath<NumericGroups> numeric_group_scan(TableStorage& table, const NumericGroupKey& key,
                                           std::span<const NumericGroupValue> values,
                                           const GroupCountCharge& charge, std::span<const NumericRowRange> where,
                                           const ScanFilter* row_filter, const GroupKeep& keep) {
  if (!settled_file_stamp(table)) return not_applicable;
  OnDemandStorage& t = table.file_object();
  auto loaded = load_footer_cached(t);
  if (!loaded.ok()) return std::move(loaded).error();
  if (!*loaded) return not_applicable;
  const FileFooter& footer = **loaded;

  ScanPlan plan;
  auto key_position = footer.schema.column_index(key.column);
  if (!key_position) return not_applicable;
  plan.key_position = *key_position;
  plan.key_code = footer.schema.columns[*key_position].second;
  if (!is_int64_code(plan.key_code) || plan.key_code == type_code::kUInt64) return not_applicable;
  if (key.modulus < 0 || (key.modulus > 0 && !is_integer_code(plan.key_code))) return not_applicable;
  plan.modulus = key.modulus;
  plan.bounds = key.bounds;
  if (!plan.bounds.empty() && (key.modulus != 0 || !key.divisor.empty() || !is_integer_code(plan.key_code) ||
                               !std::is_sorted(plan.bounds.begin(), plan.bounds.end(), std::less_equal<>())))
    return not_applicable;
  if (!key.relabel.empty()) {
    if (key.modulus != 0 || !key.bounds.empty() || !key.divisor.empty() || !is_integer_code(plan.key_code) ||
        *std::min_element(key.relabel.begin(), key.relabel.end()) < -1)
      return not_applicable;
    plan.relabel = key.relabel;
    plan.relabel_base = key.relabel_base;
    plan.unmapped_unsummed = key.unmapped_unsummed;
  }
  if (!key.divisor.empty()) {
    plan.divisor_position = footer.schema.column_index(key.divisor);
    if (!plan.divisor_position || key.modulus > 0 || !is_integer_code(plan.key_code)) return not_applicable;
    plan.divisor_code = footer.schema.columns[*plan.divisor_position].second;
    if (!is_integer_code(plan.divisor_code) || plan.divisor_code == type_code::kUInt64) return not_applicable;
  }
  for (const NumericGroupValue& v : values) {
    auto position = footer.schema.column_index(v.column);
    if (!position) return not_applicable;
    ValuePlan vp;
    vp.position = *position;
    vp.code = footer.schema.columns[*position].second;
    vp.read_values = v.read_values;
    if (vp.read_values && !numeric_value_code(vp.code)) return not_applicable;
    vp.is_float = vp.read_values && is_float_code(vp.code);
    vp.summed = vp.is_float && v.summed;
    vp.extremes = v.extremes;
    plan.any_summed = plan.any_summed || vp.summed;
    plan.values.push_back(vp);
  }
  plan.lanes = float_sum_lanes();
  for (const NumericRowRange& w : where) {
    auto position = footer.schema.column_index(w.column);
    if (!position) return not_applicable;
    const StorageTypeCode code = footer.schema.columns[*position].second;
    if (!is_integer_code(code) || code == type_code::kUInt64) return not_applicable;
    plan.where.push_back(RangePlan{*position, code, w.low, w.high});
  }
  if (row_filter) {
    plan.test = compile_row_test(*row_filter, footer.schema);
    if (!plan.test) return not_applicable;
    row_test_columns(*plan.test, plan.test_columns);
  }
  for (const RowGroupMeta& g : footer.row_groups) plan.deletions = plan.deletions || g.deleted_count != 0;

  // A small key range is found by index: a remainder lies in (-m, m); a
  // column's keys within its zone maps' bounds.
  if (!plan.bounds.empty()) {
    plan.dense_base = 0;
    plan.dense_span = plan.bounds.size() + 1;
  } else if (!plan.relabel.empty()) {
    // The caller's numbers, and -1.
    const int64_t top = *std::max_element(plan.relabel.begin(), plan.relabel.end());
    if (top >= static_cast<int64_t>(kDenseSpan)) return not_applicable;
    plan.dense_base = -1;
    plan.dense_span = static_cast<uint64_t>(top) + 2;
  } else if (plan.divisor_position) {
    // A quotient's range is not known ahead: by hash.
  } else if (plan.modulus > 0) {
    if (plan.modulus <= kDenseModulus) {
      plan.dense_base = 1 - plan.modulus;
      plan.dense_span = static_cast<uint64_t>(2 * plan.modulus - 1);
    }
  } else {
    // Groups without a zone map have their keys read first, when the range
    // of the others is not too wide already.
    std::optional<int64_t> lo, hi;
    bool bounded = true;
    std::vector<uint64_t> unmapped;
    for (const RowGroupTask& task : row_group_tasks(footer)) {
      const ZoneMapEntry* entry = zone_entry(footer, task.group, plan.key_position);
      if (!entry) {
        unmapped.push_back(task.group);
        continue;
      }
      if (entry->is_float) {
        bounded = false;
        break;
      }
      lo = std::min(lo.value_or(entry->min_int()), entry->min_int());
      hi = std::max(hi.value_or(entry->max_int()), entry->max_int());
    }
    const __int128 width = bounded && lo ? static_cast<__int128>(*hi) - *lo + 1 : 0;
    for (const RowGroupMeta& g : footer.row_groups) plan.stored_rows += g.row_count;
    if (width > 0 && width <= static_cast<__int128>(kDenseSpan) && unmapped.empty()) {
      plan.dense_base = *lo;
      plan.dense_span = static_cast<uint64_t>(width);
    } else if (bounded && width <= static_cast<__int128>(std::min<uint64_t>(kWideSpan, 4 * plan.stored_rows))) {
      plan.mapped_range = lo ? std::pair{*lo, *hi} : std::pair{INT64_MAX, INT64_MIN};
      plan.unmapped = std::move(unmapped);
    }
  }
  plan.least = key.least;
  // A plain key whose rows lie in runs through the file, as a table written
  // in key order holds it: each run is a group, found without a merge.
  if (key.runs && plan.modulus == 0 && plan.bounds.empty() && plan.relabel.empty() &&
      !plan.divisor_position && plan.least == 0 && plan.where.empty() && !plan.test && !plan.deletions) {
    const std::vector<RowGroupTask> tasks = row_group_tasks(footer);
    if (zones_in_key_order(footer, plan, tasks)) {
      FastPath<NumericGroups> sorted = run_sorted_scan(t, footer, plan, tasks, keep, charge);
      if (sorted.applicable()) return sorted;
    }
  }
  // A few large buckets: their float sums' chains start with the first row
  // group and run beside the folds.
  if (!plan.bounds.empty() && plan.where.empty() && !plan.test) {
    std::vector<BucketValue> bucket_values;
    for (const ValuePlan& v : plan.values)
      bucket_values.push_back({v.position, v.code, v.read_values, v.is_float, v.summed, v.extremes});
    FastPath<NumericGroups> buckets =
        bucket_group_scan(t, footer, BucketScan{plan.key_position, plan.key_code, plan.bounds, bucket_values}, charge);
    if (buckets.ok() && keep) keep_groups(buckets.value(), keep);
    if (buckets.applicable()) return buckets;
  }
  FastPath<NumericGroups> few = few_slot_scan(t, footer, plan, charge);
  if (few.applicable()) return few;
  FastPath<NumericGroups> scanned = run_scan(t, footer, plan, charge);
  // (Relabelled keys never leave their range.)
  if (!scanned.applicable() && (plan.dense_base || plan.mapped_range) && plan.relabel.empty()) {
    plan.dense_base.reset();
    plan.mapped_range.reset();
    scanned = run_scan(t, footer, plan, charge);
  }
  if (scanned.ok() && keep) keep_groups(scanned.value(), keep);
  return scanned;
}

}  // namespace zarn::storage
