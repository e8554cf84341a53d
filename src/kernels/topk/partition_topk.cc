#include "kernels/topk/partition_topk.h"
#include "common/zero_bytes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/range_bits.h"
#include "common/tasks/cancel.h"
#include "common/tasks/parallel.h"
#include "storage/chunks/chunk_source.h"

namespace zarn::storage {

namespace {

// One key of one row as a number whose unsigned order is the key's order:
// the NULL class above the value's word (NULLs first: class 0, else 1).
using Rank = unsigned __int128;

// Floats: -0.0 as 0.0, every NaN one value after +infinity; without a
// branch per value, for the flat passes read one per row.
// Integer tests only: a float compare costs a flags test of its own.
uint64_t float_word(double x) {
  uint64_t bits = std::bit_cast<uint64_t>(x);
  const uint64_t magnitude = bits & ~(uint64_t{1} << 63);
  bits = magnitude == 0 ? 0 : bits;
  const uint64_t word = bits ^ (static_cast<uint64_t>(static_cast<int64_t>(bits) >> 63) | (uint64_t{1} << 63));
  return magnitude > 0x7FF0000000000000ULL ? UINT64_MAX : word;
}

// A candidate row: its ranks per key, then its position.
struct Pick {
  std::array<Rank, kMaxTopkKeys> rank{};
  uint64_t position = 0;
};

// One key column of one row group.
struct KeyColumn {
  GroupColumnValues values;
  bool descending = false;
  bool nulls_first = false;
  bool real = false;

  Rank rank_at(uint64_t r) const {
    const bool null = !values.present || bit_at(values.nulls, r);
    if (null) return Rank(nulls_first ? 0 : 1) << 64;
    const uint64_t word = real ? float_word(load_le<double>(values.values + 8 * r))
                               : static_cast<uint64_t>(load_le<int64_t>(values.values + 8 * r)) ^ (uint64_t{1} << 63);
    return (Rank(nulls_first ? 1 : 0) << 64) | (descending ? ~word : word);
  }
};

// The picks of some rows, per partition: each partition's best rows, best
// first, at most `keep` of them.
class PartitionPicks {
 public:
  PartitionPicks(size_t key_count, uint64_t keep) : key_count_(key_count), keep_(keep) {}

  size_t partitions() const { return filled_.size(); }

  // The slot of a partition, made at its first row.
  uint32_t slot_of(bool null, int64_t key) {
    if (null) {
      if (null_slot_ == kNone) null_slot_ = add_slot(true, 0);
      return null_slot_;
    }
    const uint64_t at = static_cast<uint64_t>(key) - static_cast<uint64_t>(dense_base_);
    if (at < dense_.size()) {
      const uint32_t s = dense_[at];
      return s != kNone ? s : (dense_[at] = add_slot(false, key));
    }
    return sparse_slot(key);
  }

  // The slot of a key inside the dense range that already has one; kNone
  // otherwise (slot_of then makes it).
  uint32_t known_dense_slot(int64_t key) const {
    const uint64_t at = static_cast<uint64_t>(key) - static_cast<uint64_t>(dense_base_);
    return at < dense_.size() ? dense_[at] : kNone;
  }
  static constexpr uint32_t kNone = UINT32_MAX;

  // Whether a row whose first key ranks `first` is sure to stay out of a
  // full partition: its first key comes after its last pick's.
  bool passed_over(uint32_t slot, Rank first) const { return first > bound_[slot]; }

  uint64_t keep() const { return keep_; }
  int64_t dense_base() const { return dense_base_; }
  uint64_t dense_span() const { return dense_.size(); }

  // Keys in [base, base + span) found by index; others by hash.
  void set_dense(int64_t base, uint64_t span) {
    dense_base_ = base;
    dense_.assign(span, kNone);
  }

  // Offers a row to its partition's picks; rows equal on every key keep
  // the earlier position first.
  void offer(uint32_t slot, const Pick& p) {
    Pick* first = &picks_[size_t{slot} * keep_];
    uint32_t& n = filled_[slot];
    if (n == keep_ && !before(p, first[n - 1])) return;
    // Its place: after every pick that comes before it.
    uint32_t at = n == keep_ ? n - 1 : n;
    while (at > 0 && before(p, first[at - 1])) {
      first[at] = first[at - 1];
      --at;
    }
    first[at] = p;
    if (n < keep_) ++n;
    if (n == keep_) bound_[slot] = first[n - 1].rank[0];
  }

  // Every pick of every partition of `other` offered here, partition by
  // partition.
  void merge(const PartitionPicks& other) {
    for (size_t s = 0; s < other.filled_.size(); ++s) {
      const uint32_t mine = slot_of(other.null_[s] != 0, other.keys_[s]);
      const Pick* theirs = &other.picks_[s * keep_];
      for (uint32_t i = 0; i < other.filled_[s]; ++i) offer(mine, theirs[i]);
    }
  }

  // With one pick per partition: the last-ranked first key among the
  // dense keys' picks once every dense key holds one; none before. A row
  // of a dense key ranked after it cannot be any dense key's pick.
  std::optional<Rank> dense_bound() const {
    if (keep_ != 1 || dense_.empty()) return std::nullopt;
    Rank worst = 0;
    for (const uint32_t s : dense_) {
      if (s == kNone || filled_[s] == 0) return std::nullopt;
      worst = std::max(worst, picks_[s].rank[0]);
    }
    return worst;
  }

  void positions_into(std::vector<uint64_t>& out) const {
    for (size_t s = 0; s < filled_.size(); ++s)
      for (uint32_t i = 0; i < filled_[s]; ++i) out.push_back(picks_[s * keep_ + i].position);
  }

 private:
  bool before(const Pick& a, const Pick& b) const {
    for (size_t k = 0; k < key_count_; ++k)
      if (a.rank[k] != b.rank[k]) return a.rank[k] < b.rank[k];
    return a.position < b.position;
  }

  uint32_t sparse_slot(int64_t key) {
    auto [it, fresh] = sparse_.try_emplace(key, kNone);
    if (fresh) it->second = add_slot(false, key);
    return it->second;
  }

  uint32_t add_slot(bool null, int64_t key) {
    const auto s = static_cast<uint32_t>(filled_.size());
    filled_.push_back(0);
    bound_.push_back(~Rank(0));
    keys_.push_back(key);
    null_.push_back(null ? 1 : 0);
    picks_.resize(picks_.size() + keep_);
    return s;
  }

  size_t key_count_;
  uint64_t keep_;
  std::vector<uint32_t> filled_;
  // Per partition: the first key's rank of its last pick once it holds
  // `keep_`, else above every rank.
  std::vector<Rank> bound_;
  std::vector<int64_t> keys_;
  std::vector<uint8_t> null_;
  std::vector<Pick> picks_;  // slot * keep + i
  uint32_t null_slot_ = kNone;
  int64_t dense_base_ = 0;
  std::vector<uint32_t> dense_;
  std::unordered_map<int64_t, uint32_t> sparse_;
};

struct Scan {
  const ChunkSource& source;
  const FileFooter& footer;
  size_t partition_column = 0;
  std::vector<size_t> key_columns;
  std::span<const TopkKey> keys;
  const ScanFilter* filter = nullptr;
  std::vector<size_t> filter_columns;
};

// The partition column's closed range over the groups from their zone maps
// (a group without an entry holds no key); none when no group has one. Only
// a hint: a key outside it is found by hash.
std::optional<std::pair<int64_t, int64_t>> partition_range(const FileFooter& footer, size_t column) {
  std::optional<std::pair<int64_t, int64_t>> range;
  for (const auto& entries : footer.zone_maps) {
    for (const ZoneMapEntry& e : entries) {
      if (e.column != column) continue;
      if (e.is_float) return std::nullopt;
      if (!range) range.emplace(e.min_int(), e.max_int());
      range->first = std::min(range->first, e.min_int());
      range->second = std::max(range->second, e.max_int());
    }
  }
  return range;
}

// One row per partition, one order key without NULLs, partition keys
// without NULLs: each dense key's best row of the group found in a flat
// pass (earlier rows win ties, as in `offer`), then offered once. A key
// outside the dense range is offered row by row. False: more partitions
// than `max_partitions`.
constexpr uint32_t kNoRow = UINT32_MAX;

// The flat pass over rows [i, n) of a block of keys whose row 0 is row
// `first` of the group: each key's best word and its row, the earliest of
// equal words (the first row of a key is taken whatever its word). Stops
// at the first key outside [from, from + width); answers where it stopped.
// Its own function, all in arguments, so the loop keeps them in registers.
template <class WordAt>
[[gnu::noinline]] uint64_t dense_run(const uint8_t* keys, uint64_t i, uint64_t n, uint64_t from, uint64_t width, uint64_t turn,
                   uint64_t first, WordAt word_at, uint64_t* best_word, uint32_t* best_at) {
  for (; i < n; ++i) {
    const uint64_t at = load_le<uint64_t>(keys + 8 * i) - from;
    if (at >= width) [[unlikely]]
      return i;
    const uint64_t w = word_at(first + i) ^ turn;
    // Without a branch: a key's best moves on about one row in eight of a
    // group, too often for the predictor.
    const uint64_t bw = best_word[at];
    const uint32_t ba = best_at[at];
    const uint64_t take = uint64_t{0} - static_cast<uint64_t>((w < bw) | (ba == kNoRow));
    best_word[at] = bw ^ ((bw ^ w) & take);
    best_at[at] = ba ^ ((ba ^ uint32_t(first + i)) & static_cast<uint32_t>(take));
  }
  return n;
}

// The value whose float_word is `word` (a word float_word gives).
double float_of_word(uint64_t word) {
  return std::bit_cast<double>(word >> 63 ? word ^ (uint64_t{1} << 63) : ~word);
}

// Which of rows [begin, begin + n), n at most 64, have an order word (the
// order's flip applied) at or before `pass_word`, as bits: the range test of
// their values, without a word per row.
uint64_t rows_within(const KeyColumn& key, uint64_t begin, uint64_t n, uint64_t pass_word) {
  const uint8_t* const at = key.values.values + 8 * begin;
  if (key.real) {
    if (key.descending) return reals_from_or_nan(at, n, float_of_word(~pass_word));
    return reals_in_range(at, n, -std::numeric_limits<double>::infinity(), float_of_word(pass_word));
  }
  const uint64_t sign = uint64_t{1} << 63;
  if (key.descending) return ints_in_range(at, n, static_cast<int64_t>(~pass_word ^ sign), INT64_MAX);
  return ints_in_range(at, n, INT64_MIN, static_cast<int64_t>(pass_word ^ sign));
}

// `keys_at(begin, n, scratch)` gives the little-endian partition keys of
// rows [begin, begin + n), n at most kKeyBlock, where they lie or unpacked
// into `scratch`; `key_at(r)` row r's key alone.
constexpr uint64_t kKeyBlock = 1024;

// With a `pass_word` (never UINT64_MAX, for which every row passes), rows
// whose flipped order word comes after it are passed over unread: the
// caller knows every dense key already holds a pick ranked before them and
// the group holds dense keys alone. Over random order values nearly every
// row goes after the first groups, and only the survivors' keys are read.
template <class KeysAt, class KeyAt>
bool best_per_dense_key(const KeyColumn& key, const KeysAt& keys_at, const KeyAt& key_at,
                        std::optional<uint64_t> pass_word, uint64_t rows, uint64_t first_position,
                        PartitionPicks& picks, uint64_t max_partitions) {
  const int64_t base = picks.dense_base();
  const uint64_t span = picks.dense_span();
  std::vector<uint64_t> best(span, UINT64_MAX);
  std::vector<uint32_t> best_row(span, kNoRow);
  const uint8_t* const values = key.values.values;
  const uint64_t flip = key.descending ? ~uint64_t{0} : 0;
  const Rank cls = Rank(key.nulls_first ? 1 : 0) << 64;
  Pick p;
  bool within = true;
  auto offer_row = [&](int64_t k, uint64_t word, uint64_t r) {
    const uint32_t slot = picks.slot_of(false, k);
    if (slot >= max_partitions) return within = false;
    p.rank[0] = cls | word;
    p.position = first_position + r;
    picks.offer(slot, p);
    return true;
  };
  int64_t scratch[kKeyBlock];
  auto scan = [&](auto word_at) {
    if (pass_word) {
      for (uint64_t begin = 0; begin < rows; begin += 64) {
        uint64_t bits = rows_within(key, begin, std::min<uint64_t>(64, rows - begin), *pass_word);
        for (; bits != 0; bits &= bits - 1) {
          const uint64_t r = begin + static_cast<uint64_t>(std::countr_zero(bits));
          const int64_t k = key_at(r);
          const uint64_t w = word_at(r) ^ flip;
          const uint64_t at = static_cast<uint64_t>(k) - static_cast<uint64_t>(base);
          if (at >= span) {
            if (!offer_row(k, w, r)) return;
          } else if (best_row[at] == kNoRow || w < best[at]) {  // rows ascend: earlier wins ties
            best[at] = w;
            best_row[at] = static_cast<uint32_t>(r);
          }
        }
      }
      return;
    }
    for (uint64_t begin = 0; begin < rows; begin += kKeyBlock) {
      const uint64_t n = std::min(kKeyBlock, rows - begin);
      const uint8_t* const keys = keys_at(begin, n, scratch);
      for (uint64_t i = 0; i < n; ++i) {
        i = dense_run(keys, i, n, static_cast<uint64_t>(base), span, flip, begin, word_at, best.data(),
                      best_row.data());
        if (i == n) break;
        // A key outside the dense range: offered on its own.
        const int64_t k = load_le<int64_t>(keys + 8 * i);
        if (!offer_row(k, word_at(begin + i) ^ flip, begin + i)) return;
      }
    }
  };
  if (key.real) scan([values](uint64_t r) { return float_word(load_le<double>(values + 8 * r)); });
  else scan([values](uint64_t r) { return static_cast<uint64_t>(load_le<int64_t>(values + 8 * r)) ^ (uint64_t{1} << 63); });
  if (!within) return false;
  for (uint64_t at = 0; at < span; ++at)
    if (best_row[at] != kNoRow && !offer_row(base + int64_t(at), best[at], best_row[at])) return false;
  return true;
}

// False: the filter cannot be evaluated over the group (not applicable).
// `bound`: the dense_bound of the picks of the groups before, if any.
Result<bool> pick_group(const Scan& scan, const RowGroupTask& task, PartitionPicks& picks,
                        std::atomic<bool>& too_many, uint64_t max_partitions, std::optional<Rank> bound) {
  ZARN_TRY(check_cancelled());
  ZARN_ASSIGN_OR_RETURN(GroupBody body, scan.source.body(task.group));
  ZARN_ASSIGN_OR_RETURN(std::optional<ColumnSection> partition_section,
                        scan.source.chunk(body, task.group, scan.partition_column));
  std::array<KeyColumn, kMaxTopkKeys> columns;
  const size_t key_count = scan.keys.size();
  for (size_t k = 0; k < key_count; ++k) {
    const bool real = scan.keys[k].kind == TopkKeyKind::Real;
    ZARN_ASSIGN_OR_RETURN(columns[k].values,
                          decode_group_column(body, scan.footer, task.group, scan.key_columns[k], real));
    if (columns[k].values.present && !columns[k].values.values)
      return invalid_data("partition top rows: order chunk of another kind");
    columns[k].real = real;
    columns[k].descending = scan.keys[k].descending;
    columns[k].nulls_first = scan.keys[k].nulls_first;
  }
  const Bytes deleted = scan.source.deleted(body, task.group);
  std::optional<std::vector<uint32_t>> selected;
  if (scan.filter) {
    ZARN_ASSIGN_OR_RETURN(selected, filter_group_rows(scan.source, task, body, *scan.filter, scan.filter_columns));
    if (!selected) return false;
  }
  const uint64_t rows = selected ? selected->size() : body.rows;
  // Whether the flat pass of best_per_dense_key answers for the group.
  auto dense_pass = [&](Bytes key_nulls) {
    const KeyColumn& key = columns[0];
    return key.values.present && all_zero_bytes(key.values.nulls) && picks.keep() == 1 && picks.dense_span() != 0 &&
           picks.dense_span() <= rows && rows < UINT32_MAX && all_zero_bytes(key_nulls);
  };
  // For the dense pass: the word rows must not pass to be read (none: every
  // row is read), or true when no row of the group can be picked.
  std::optional<uint64_t> pass_word;
  bool none_picked = false;
  if (bound) {
    const ZoneMapEntry* zone = scan.footer.zone_entry(task.group, scan.partition_column);
    const uint64_t base = static_cast<uint64_t>(picks.dense_base());
    if (zone && !zone->is_float && static_cast<uint64_t>(zone->min_int()) - base < picks.dense_span() &&
        static_cast<uint64_t>(zone->max_int()) - base < picks.dense_span()) {
      // The group's values are all in the non-NULL class.
      const uint64_t value_class = columns[0].nulls_first ? 1 : 0;
      const auto bound_class = static_cast<uint64_t>(*bound >> 64);
      const auto bound_word = static_cast<uint64_t>(*bound);
      none_picked = bound_class < value_class;
      if (bound_class == value_class && bound_word != UINT64_MAX) pass_word = bound_word;
    }
  }
  if (!selected && deleted.empty() && partition_section && key_count == 1 &&
      dense_pass(partition_section->null_bitmap) && body.flags.encoded) {
    // Bit-packed keys unpacked a block at a time next to the pass, never
    // the whole group's.
    const Bytes chunk = partition_section->chunk;
    if (!chunk.empty() && chunk[0] == static_cast<uint8_t>(ChunkEncoding::BitPackInt64)) {
      const Bytes payload = chunk.subspan(1);
      if (const std::optional<BitPackHeader> h = complete_bitpack(payload); h && h->rows >= body.rows) {
        if (none_picked) return true;
        const Bytes packed = payload.subspan(kBitPackHeader, h->packed_bytes);
        auto keys_at = [&](uint64_t begin, uint64_t n, int64_t* scratch) {
          unpack_bits(packed.subspan(begin * h->width / 8), n, h->width, h->base, scratch);
          return reinterpret_cast<const uint8_t*>(scratch);
        };
        const unsigned width = h->width;
        const uint64_t mask = width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
        auto key_at = [&](uint64_t r) {
          const uint64_t bit = r * width;
          if (width <= 57 && bit / 8 + 8 <= packed.size())
            return static_cast<int64_t>(static_cast<uint64_t>(h->base) +
                                        ((load_le<uint64_t>(packed.data() + bit / 8) >> (bit % 8)) & mask));
          // The chunk's last few rows (complete_bitpack vouched for every row).
          return bitpack_value_at(payload, r).value_or(h->base);
        };
        if (!best_per_dense_key(columns[0], keys_at, key_at, pass_word, rows, task.first_position, picks,
                                max_partitions))
          too_many.store(true, std::memory_order_relaxed);
        return true;
      }
    }
  }
  ZARN_ASSIGN_OR_RETURN(GroupColumnValues partition,
                        decode_group_column(body, scan.footer, task.group, scan.partition_column, false));
  if (partition.present && !partition.values) return invalid_data("partition top rows: key chunk of another kind");
  Pick p;
  if (!selected && deleted.empty() && partition.present && key_count == 1) {
    // Every row, one order key: the same steps with what each row reads
    // held in locals, and a partition already met found in place.
    const KeyColumn& key = columns[0];
    const uint8_t* const keys = partition.values;
    const Bytes key_nulls = partition.nulls;
    const uint64_t first_position = task.first_position;
    auto walk = [&](auto rank_at) -> bool {
      for (uint64_t r = 0; r < rows; ++r) {
        const bool null = bit_at(key_nulls, r);
        const int64_t value = null ? 0 : load_le<int64_t>(keys + 8 * r);
        uint32_t slot = null ? PartitionPicks::kNone : picks.known_dense_slot(value);
        if (slot == PartitionPicks::kNone) {
          slot = picks.slot_of(null, value);
          if (slot >= max_partitions) return false;
        }
        const Rank rank = rank_at(r);
        if (picks.passed_over(slot, rank)) continue;
        p.rank[0] = rank;
        p.position = first_position + r;
        picks.offer(slot, p);
      }
      return true;
    };
    bool within = true;
    const Bytes value_nulls = key.values.nulls;
    const bool no_value_nulls =
        key.values.present && all_zero_bytes(value_nulls);
    if (dense_pass(key_nulls)) {
      if (none_picked) return true;
      auto keys_at = [keys](uint64_t begin, uint64_t, int64_t*) { return keys + 8 * begin; };
      auto key_at = [keys](uint64_t r) { return load_le<int64_t>(keys + 8 * r); };
      if (!best_per_dense_key(key, keys_at, key_at, pass_word, rows, first_position, picks, max_partitions))
        too_many.store(true, std::memory_order_relaxed);
      return true;
    }
    if (no_value_nulls) {
      // No NULL order key: the rank is the word alone, in the non-NULL class.
      const uint8_t* const values = key.values.values;
      const Rank cls = Rank(key.nulls_first ? 1 : 0) << 64;
      const uint64_t flip = key.descending ? ~uint64_t{0} : 0;
      if (key.real) {
        within = walk([&](uint64_t r) { return cls | (float_word(load_le<double>(values + 8 * r)) ^ flip); });
      } else {
        within = walk([&](uint64_t r) {
          return cls | ((static_cast<uint64_t>(load_le<int64_t>(values + 8 * r)) ^ (uint64_t{1} << 63)) ^ flip);
        });
      }
    } else {
      within = walk([&](uint64_t r) { return key.rank_at(r); });
    }
    if (!within) too_many.store(true, std::memory_order_relaxed);
    return true;
  }
  for (uint64_t i = 0; i < rows; ++i) {
    const uint64_t r = selected ? (*selected)[i] : i;
    if (bit_at(deleted, r)) continue;
    const bool null = !partition.present || bit_at(partition.nulls, r);
    const uint32_t slot = picks.slot_of(null, null ? 0 : load_le<int64_t>(partition.values + 8 * r));
    if (slot >= max_partitions) {
      too_many.store(true, std::memory_order_relaxed);
      return true;
    }
    p.rank[0] = columns[0].rank_at(r);
    if (picks.passed_over(slot, p.rank[0])) continue;
    for (size_t k = 1; k < key_count; ++k) p.rank[k] = columns[k].rank_at(r);
    p.position = task.first_position + r;
    picks.offer(slot, p);
  }
  return true;
}

}  // namespace

FastPath<TopkRows> mapped_partition_topk_rows(OnDemandStorage& t, const std::string& partition,
                                              std::span<const std::string> names, std::span<const TopkKey> keys,
                                              uint64_t per_partition, const ScanFilter* filter) {
  if (keys.empty() || keys.size() > kMaxTopkKeys || names.size() != keys.size() || per_partition == 0 ||
      per_partition > kMaxPartitionTopkRows)
    return not_applicable;
  ZARN_ASSIGN_OR_RETURN(std::optional<ChunkSource> source, ChunkSource::open(t));
  if (!source) return not_applicable;
  const SharedFooter& footer = source->shared_footer();
  auto position_of = [&](std::string_view name, StorageTypeCode code) -> std::optional<size_t> {
    auto found = footer->schema.name_index.find(name);
    if (found == footer->schema.name_index.end() || footer->schema.columns[found->second].second != code)
      return std::nullopt;
    return found->second;
  };
  Scan scan{*source, *footer, 0, {}, keys, nullptr, {}};
  const std::optional<size_t> p = position_of(partition, type_code::kInt64);
  if (!p) return not_applicable;
  scan.partition_column = *p;
  for (size_t k = 0; k < keys.size(); ++k) {
    if (keys[k].kind != TopkKeyKind::Integer && keys[k].kind != TopkKeyKind::Real) return not_applicable;
    const std::optional<size_t> at =
        position_of(names[k], keys[k].kind == TopkKeyKind::Real ? type_code::kFloat64 : type_code::kInt64);
    if (!at) return not_applicable;
    scan.key_columns.push_back(*at);
  }
  if (filter) {
    std::optional<std::vector<size_t>> columns = numeric_filter_columns(*footer, *filter);
    if (!columns) return not_applicable;
    scan.filter = filter;
    scan.filter_columns = std::move(*columns);
  }
  ZARN_ASSIGN_OR_RETURN(bool held, source->hold());
  if (!held) return not_applicable;
  const std::vector<RowGroupTask>& tasks = source->groups();

  // Keys inside the range the zone maps give are found by index, others by
  // hash.
  const std::optional<std::pair<int64_t, int64_t>> range = partition_range(*footer, scan.partition_column);
  uint64_t dense_span = 0;
  if (range) {
    const uint64_t span = static_cast<uint64_t>(range->second) - static_cast<uint64_t>(range->first);
    if (span < (uint64_t{1} << 16)) dense_span = span + 1;
  }
  // The groups picked a wave at a time, each wave's picks merged before
  // the next: the picks held at once stay a few partials' worth.
  const uint64_t max_partitions = kMaxPartitionTopkPicks / per_partition;
  PartitionPicks all(keys.size(), per_partition);
  if (dense_span) all.set_dense(range->first, dense_span);
  const size_t wave = std::max<size_t>(2, parallel::concurrency());
  for (size_t start = 0; start < tasks.size(); start += wave) {
    const size_t n = std::min(wave, tasks.size() - start);
    const std::optional<Rank> bound = all.dense_bound();
    std::vector<PartitionPicks> parts;
    parts.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      parts.emplace_back(keys.size(), per_partition);
      if (dense_span) parts.back().set_dense(range->first, dense_span);
    }
    std::vector<Result<bool>> results(n, Result<bool>(true));
    std::atomic<bool> too_many{false};
    parallel::for_each(n, [&](size_t i) {
      if (too_many.load(std::memory_order_relaxed)) return;
      results[i] = pick_group(scan, tasks[start + i], parts[i], too_many, max_partitions, bound);
    });
    for (Result<bool>& r : results)
      if (!r.ok()) return std::move(r).error();
    for (Result<bool>& r : results)
      if (!r.value()) return not_applicable;
    if (too_many.load()) return not_applicable;
    for (const PartitionPicks& part : parts) {
      all.merge(part);
      if (all.partitions() > max_partitions) return not_applicable;
    }
  }
  TopkRows out;
  all.positions_into(out.positions);
  std::sort(out.positions.begin(), out.positions.end());
  ZARN_ASSIGN_OR_RETURN(out.ids, stored_ids_at(*source, out.positions));
  return out;
}

}  // namespace zarn::storage
