// The plan, group finders and partial folds that the numeric GROUP BY
// scan's phases share: the fold of each row group (numeric_group_fold),
// the merge of their groups and the scans that drive both
// (numeric_group_merge), and the scan over keys in file order with the
// entry (numeric_group_scan). Internal to those files.
#pragma once

#include <algorithm>
#include <bit>
#include <functional>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "common/hash_mix.h"
#include "common/int_divider.h"
#include "common/memory.h"
#include "common/probe_table.h"
#include "common/tasks/cancel.h"
#include "common/tasks/parallel.h"
#include "kernels/aggregates/row_masks.h"
#include "kernels/groups/bucket_group_scan.h"
#include "kernels/groups/group_codes_fold.h"
#include "kernels/groups/lane_float_sums.h"
#include "kernels/groups/numeric_group_scan.h"
#include "storage/api/scan_kernels.h"
#include "storage/chunks/chunk_source.h"

namespace zarn::storage::numeric_scan {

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
    grow_probe_table(
        slots_, slots_.size() * 2, [](const Slot& s) { return s.id != kNoGroup; },
        [](const Slot& s) { return mix64(static_cast<uint64_t>(s.key)); });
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

inline size_t part_count(const ScanPlan& plan) { return plan.dense_base && !plan.wide ? 1 : size_t{1} << kPartBits; }

inline size_t part_of(const ScanPlan& plan, int64_t key, bool is_null) {
  if (is_null) return 0;
  if (plan.wide) return (static_cast<uint64_t>(key) - static_cast<uint64_t>(*plan.dense_base)) / plan.part_width;
  if (plan.dense_base) return 0;
  return static_cast<size_t>(mix64(static_cast<uint64_t>(key)) >> (64 - kPartBits));
}

// A key's lane of the float sums, the same in every row group: by its
// place in a dense range, else by its merge part.
inline uint8_t lane_of_key(const ScanPlan& plan, int64_t key, bool is_null) {
  if (is_null) return 0;
  if (plan.dense_base)
    return static_cast<uint8_t>((static_cast<uint64_t>(key) - static_cast<uint64_t>(*plan.dense_base)) &
                                (plan.lanes - 1));
  return static_cast<uint8_t>(part_of(plan, key, false) & (plan.lanes - 1));
}

inline void sort_by_part(const ScanPlan& plan, Partial& p) {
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
inline Bytes set_bits_or_none(Bytes bitmap) {
  return std::any_of(bitmap.begin(), bitmap.end(), [](uint8_t b) { return b != 0; }) ? bitmap : Bytes();
}

inline Error short_chunk(uint64_t have, uint64_t rows) {
  return invalid_data("RG column chunk holds {} of its {} rows", have, rows);
}

// The sections of the wanted columns in a body; none for a column the
// group was written without.
inline Result<std::vector<std::optional<ColumnSection>>> sections_of(const GroupBody& body, const FileFooter& footer,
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
[[gnu::noinline]] inline std::optional<bool> packed_slots(const ColumnSection& section, StorageTypeCode code, bool encoded,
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
inline Result<const uint8_t*> float_bytes(const ColumnSection& section, StorageTypeCode code, bool encoded, uint64_t rows,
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

// Reads the keys of the groups the zone maps leave unsettled and settles
// the plan's key range: a small or a wide one, or none (hashed).
Status settle_wide_range(Bytes map, const FileFooter& footer, ScanPlan& plan);
Result<GroupBody> task_body(Bytes map, const FileFooter& footer, const RowGroupTask& task);
std::vector<size_t> key_and_value_positions(const ScanPlan& plan);
// Folds one row group's kept rows into `out` (see Partial).
Status fold_group(Bytes map, const FileFooter& footer, const ScanPlan& plan, const RowGroupTask& task,
                  Partial& out);
// The parts' groups as one answer.
NumericGroups joined(const ScanPlan& plan, std::vector<Part>& parts);
// The scan with the plan's finder; not applicable when a dense key fell
// outside its range.
FastPath<NumericGroups> run_scan(OnDemandStorage& t, const FileFooter& footer, ScanPlan plan,
                                 const GroupCountCharge& charge);
// The scan through the group-code fold when the key has few slots; not
// applicable when it has more.
FastPath<NumericGroups> few_slot_scan(OnDemandStorage& t, const FileFooter& footer, ScanPlan plan,
                                      const GroupCountCharge& charge);

}  // namespace zarn::storage::numeric_scan
