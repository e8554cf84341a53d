#include "kernels/topk/mapped_topk.h"
#include "common/zero_bytes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <type_traits>

#include <arrow/record_batch.h>

#include "common/range_bits.h"
#include "common/tasks/parallel.h"
#include "storage/api/mapped_kernels.h"
#include "storage/api/scan_kernels.h"

namespace zarn::storage {

namespace {

// One key column of one group, decoded.
struct GroupKey {
  TopkKey key;
  ColumnData data;
  Bytes nulls;
  std::vector<int64_t> dictionary_measures;  // TextLength over a dictionary: per code

  // A plain Int64 or Float64 chunk is read where it lies: its values.
  const uint8_t* plain = nullptr;
  // A bit-packed Int64 chunk is unpacked a block at a time where it lies:
  // its payload (after the encoding byte) and header.
  Bytes packed;
  BitPackHeader packing;
  // A plain text chunk is read where it lies: its row offsets and bytes.
  const uint8_t* text_offsets = nullptr;
  const uint8_t* text_bytes = nullptr;
  const ColumnData::Int64* ints = nullptr;
  const ColumnData::Float64* reals = nullptr;
  const ColumnData::String* texts = nullptr;
  const ColumnData::StringDict* dict = nullptr;

  // Points the accessors at the decoded kind; false when it is not the one
  // the key reads.
  bool bind() {
    if (plain) return key.kind == TopkKeyKind::Integer || key.kind == TopkKeyKind::Real;
    if (!packed.empty()) return key.kind == TopkKeyKind::Integer;
    if (text_offsets) return key.kind == TopkKeyKind::Text || (key.kind == TopkKeyKind::TextLength && key.measure);
    switch (key.kind) {
      case TopkKeyKind::Integer: return (ints = data.get_if<ColumnData::Int64>()) != nullptr;
      case TopkKeyKind::Real: return (reals = data.get_if<ColumnData::Float64>()) != nullptr;
      case TopkKeyKind::Text:
      case TopkKeyKind::TextLength:
        texts = data.get_if<ColumnData::String>();
        dict = data.get_if<ColumnData::StringDict>();
        if (dict && key.kind == TopkKeyKind::TextLength) {
          dictionary_measures.resize(dict->entry_count() + 1, 0);
          for (uint64_t code = 1; code <= dict->entry_count(); ++code)
            dictionary_measures[code] = key.measure(dict->entry(uint32_t(code)).value_or(std::string_view()));
          dictionary_measures[0] = key.measure(std::string_view());
        }
        return (texts || dict) && (key.kind != TopkKeyKind::TextLength || key.measure);
    }
    return false;
  }

  std::string_view text_at(uint64_t r) const {
    if (text_offsets) {
      const uint32_t begin = load_le<uint32_t>(text_offsets + 4 * r), end = load_le<uint32_t>(text_offsets + 4 * r + 4);
      return std::string_view(reinterpret_cast<const char*>(text_bytes) + begin, end - begin);
    }
    if (texts) {
      const uint64_t begin = texts->offsets[r], end = texts->offsets[r + 1];
      return std::string_view(reinterpret_cast<const char*>(texts->data.data()) + begin, end - begin);
    }
    return dict->entry(dict->indices[r]).value_or(std::string_view());
  }

  int64_t int_at(uint64_t r) const {
    if (plain) return load_le<int64_t>(plain + 8 * r);
    if (!packed.empty()) return bitpack_value_at(packed, r).value_or(0);  // checked whole when bound
    return ints->values[r];
  }
  double real_at(uint64_t r) const { return plain ? load_le<double>(plain + 8 * r) : reals->values[r]; }

  KeyCell cell(uint64_t r) const {
    KeyCell c;
    if (bit_at(nulls, r)) return c;
    c.null = false;
    switch (key.kind) {
      case TopkKeyKind::Integer: c.integer = int_at(r); break;
      case TopkKeyKind::Real: c.real = real_at(r); break;
      case TopkKeyKind::Text: c.text = text_at(r); break;
      case TopkKeyKind::TextLength: c.integer = measure_at(r); break;
    }
    return c;
  }

  int64_t measure_at(uint64_t r) const {
    if (!dict) return key.measure(text_at(r));
    const uint32_t code = dict->indices[r];
    return code < dictionary_measures.size() ? dictionary_measures[code] : key.measure({});
  }
};

// The values of a plain 8-byte numeric chunk of `rows` rows, where they lie
// in the map; none for any other chunk.
const uint8_t* plain_numbers(const ColumnSection& section, bool encoded, uint64_t rows) {
  Bytes payload = section.chunk;
  if (encoded) {
    if (payload.empty() || payload[0] != static_cast<uint8_t>(ChunkEncoding::Plain)) return nullptr;
    payload = payload.subspan(1);
  }
  if (payload.size() < 8 || load_le<uint64_t>(payload.data()) < rows || (payload.size() - 8) / 8 < rows)
    return nullptr;
  return payload.data() + 8;
}

// The payload of a bit-packed Int64 chunk of exactly `rows` rows whose
// packed bytes are all there; false for any other chunk (which is then
// decoded, and a damaged one fails there).
bool packed_numbers(const ColumnSection& section, bool encoded, uint64_t rows, GroupKey& out) {
  Bytes p = section.chunk;
  if (!encoded || p.empty() || p[0] != static_cast<uint8_t>(ChunkEncoding::BitPackInt64)) return false;
  p = p.subspan(1);
  const std::optional<BitPackHeader> h = complete_bitpack(p);
  if (!h || h->rows != rows || h->width > 64) return false;
  out.packed = p;
  out.packing = *h;
  return true;
}

// The offsets and bytes of a plain text chunk of at least `rows` rows whose
// offsets never decrease and stay inside its bytes; false for any other
// chunk (which is then decoded, and a damaged one fails there).
bool plain_texts(const ColumnSection& section, bool encoded, uint64_t rows, GroupKey& out) {
  Bytes p = section.chunk;
  if (!encoded || p.empty() || p[0] != static_cast<uint8_t>(ChunkEncoding::Plain)) return false;
  p = p.subspan(1);
  if (p.size() < 8) return false;
  const uint64_t n = load_le<uint64_t>(p.data());
  if (n < rows || n >= (p.size() - 8) / 4) return false;
  const uint64_t at = 8 + 4 * (n + 1);
  if (p.size() - at < 8) return false;
  const uint64_t length = load_le<uint64_t>(p.data() + at);
  if (length > p.size() - at - 8) return false;
  uint32_t last = 0;
  for (uint64_t i = 0; i <= n; ++i) {
    const uint32_t o = load_le<uint32_t>(p.data() + 8 + 4 * i);
    if (o < last) return false;
    last = o;
  }
  if (last > length) return false;
  out.text_offsets = p.data() + 8;
  out.text_bytes = p.data() + at + 8;
  return true;
}

// The row count a decoded column holds.
uint64_t decoded_rows(const GroupKey& k) {
  if (k.plain || k.text_offsets || !k.packed.empty()) return UINT64_MAX;
  if (k.ints) return k.ints->values.size();
  if (k.reals) return k.reals->values.size();
  if (k.texts) return k.texts->offsets.empty() ? 0 : k.texts->offsets.size() - 1;
  if (k.dict) return k.dict->indices.size();
  return 0;
}

// The columns a filter's leaves name, each once.
void filter_columns(const ScanFilter& f, std::vector<std::string>& out) {
  auto add = [&](const std::string& name) {
    const std::string bare(bare_column_ref(name));
    if (std::find(out.begin(), out.end(), bare) == out.end()) out.push_back(bare);
  };
  if (const auto* c = f.as<ScanFilter::Compare>()) add(c->column);
  else if (const auto* r = f.as<ScanFilter::Range>()) add(r->column);
  else if (const auto* i = f.as<ScanFilter::In>()) add(i->column);
  else if (const auto* n = f.as<ScanFilter::IsNull>()) add(n->column);
  else if (const auto* a = f.as<ScanFilter::And>()) filter_columns(*a->left, out), filter_columns(*a->right, out);
  else if (const auto* o = f.as<ScanFilter::Or>()) filter_columns(*o->left, out), filter_columns(*o->right, out);
}

// 8-byte values as they lie in the map, in any alignment.
template <class V>
struct Lying {
  const uint8_t* at;
  V operator[](uint64_t i) const { return load_le<V>(at + 8 * i); }
};

// Where a run of 8-byte values lies, however the walk was handed them.
template <class V>
const uint8_t* bytes_of(Lying<V> values) { return values.at; }
template <class V>
const uint8_t* bytes_of(const V* values) { return reinterpret_cast<const uint8_t*>(values); }

// Bit i set: value i of the run (at most 64) does not come strictly after
// the bound: ascending at most the bound (NaN after every number),
// descending at least the bound, or NaN (before every number).
inline uint64_t within_bound(const uint8_t* at, uint64_t count, double bound, bool descending) {
  return descending ? reals_from_or_nan(at, count, bound)
                    : reals_in_range(at, count, -std::numeric_limits<double>::infinity(), bound);
}
inline uint64_t within_bound(const uint8_t* at, uint64_t count, int64_t bound, bool descending) {
  return descending ? ints_in_range(at, count, bound, std::numeric_limits<int64_t>::max())
                    : ints_in_range(at, count, std::numeric_limits<int64_t>::min(), bound);
}

// `v` comes strictly after `bound`: NaN is after every number ascending,
// and before them descending.
struct LaterUp {
  template <class V>
  bool operator()(V v, V bound) const { return !(v <= bound); }
};
struct LaterDown {
  template <class V>
  bool operator()(V v, V bound) const { return v < bound; }
};

// Rows of the first key a group's walk reads at a time.
constexpr uint64_t kWalkBlock = 1024;

// The first key's bound of the tightest selection any group has cut so far
// (a number, never NULL or NaN): `budget` rows come at or before it, so a
// row whose first key comes strictly after it cannot be among the first
// rows, whichever group it lies in. Tightened as groups rank; read before
// each block of rows.
class SharedBound {
 public:
  template <class V>
  bool read(V& out) const {
    if (!set_.load(std::memory_order_acquire)) return false;
    out = std::bit_cast<V>(bits_.load(std::memory_order_relaxed));
    return true;
  }
  // Takes `v` when it comes before the bound held (or there is none).
  template <class V, class After>
  void publish(V v, const After& after) {
    V held{};
    if (read(held) && !after(held, v)) return;
    std::lock_guard lock(mutex_);
    if (read(held) && !after(held, v)) return;
    bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed);
    set_.store(true, std::memory_order_release);
  }

 private:
  std::atomic<bool> set_{false};
  std::atomic<uint64_t> bits_{0};
  std::mutex mutex_;
};

// What the ranking of every group shares.
struct Ranking {
  const ChunkSource& source;
  const FileFooter& footer;
  std::span<const TopkKey> keys;
  const ScanFilter* filter = nullptr;
  std::vector<size_t> filter_columns;  // schema positions
  SharedBound* shared = nullptr;        // the unfiltered walk's
  // A float first key known to hold no NaN among the live rows: descending,
  // its groups may be passed over by their zone maps too.
  bool reals_without_nan = false;
  // Set by the walks of a descending float first key when a live row holds
  // NaN (every such row takes the full test).
  std::atomic<bool>* saw_nan = nullptr;
};

}  // namespace

Result<std::optional<std::vector<uint32_t>>> filter_group_rows(const ChunkSource& source, const RowGroupTask& task,
                                                               const GroupBody& body, const ScanFilter& filter,
                                                               std::span<const size_t> filter_columns) {
  const FileFooter& footer = source.footer();
  std::vector<ColumnData> columns;
  std::vector<std::vector<uint8_t>> null_flags;
  for (size_t column : filter_columns) {
    ZARN_ASSIGN_OR_RETURN(std::optional<ColumnSection> section, source.chunk(body, task.group, column));
    if (!section) return std::optional<std::vector<uint32_t>>();
    ZARN_ASSIGN_OR_RETURN(ColumnData data, decode_chunk(section->chunk, footer.schema.columns[column].second,
                                                        body.flags.encoded, body.rows));
    std::vector<uint8_t> flags(body.rows, 0);
    for (uint64_t r = 0; r < body.rows; ++r) flags[r] = bit_at(section->null_bitmap, r) ? 1 : 0;
    columns.push_back(std::move(data));
    null_flags.push_back(std::move(flags));
  }
  MmapConversion conversion;
  conversion.schema_columns = footer.schema.columns;
  conversion.columns = columns;
  conversion.null_flags = null_flags;
  conversion.rows = body.rows;
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (size_t i = 0; i < columns.size(); ++i) {
    ZARN_ASSIGN_OR_RETURN(ArrowColumn c, mmap_column_to_arrow(conversion, i, filter_columns[i]));
    fields.push_back(c.field);
    arrays.push_back(c.array);
  }
  auto batch = arrow::RecordBatch::Make(arrow::schema(fields), int64_t(body.rows), arrays);
  FastPath<ScanBatch> kept = filter_scan_batch(project_scan_batch(batch, 0), &filter);
  if (kept.is_error()) return std::move(kept).error();
  if (!kept.ok()) return std::optional<std::vector<uint32_t>>();
  const RowSelection& selection = kept.value().selection;
  if (!selection.all) return std::optional<std::vector<uint32_t>>(selection.rows);
  std::vector<uint32_t> all(body.rows);
  for (uint64_t r = 0; r < body.rows; ++r) all[r] = uint32_t(r);
  return std::optional<std::vector<uint32_t>>(std::move(all));
}

std::optional<std::vector<size_t>> numeric_filter_columns(const FileFooter& footer, const ScanFilter& filter) {
  std::vector<std::string> names;
  filter_columns(filter, names);
  std::vector<size_t> out;
  for (const std::string& name : names) {
    auto found = footer.schema.name_index.find(name);
    if (found == footer.schema.name_index.end()) return std::nullopt;
    // Numeric filters: a text condition is found faster by the string scans.
    const StorageTypeCode code = footer.schema.columns[found->second].second;
    if (code != type_code::kInt64 && code != type_code::kFloat64) return std::nullopt;
    out.push_back(found->second);
  }
  return out;
}

namespace {

// The rows of the group the filter selects (every row without a filter),
// ascending; none when the filter cannot be evaluated over them.
Result<std::optional<std::vector<uint32_t>>> filtered_rows(const Ranking& ranking, const RowGroupTask& task,
                                                           const GroupBody& body) {
  return filter_group_rows(ranking.source, task, body, *ranking.filter, ranking.filter_columns);
}

// Whether the groups of an unfiltered walk can be judged by the first
// key's zone maps, and as which numbers: Int64 keys, and Float64 keys
// ascending, or descending once the column is known to hold no NaN (NaNs
// come first there and zone maps do not show them).
enum class ZoneJudged { No, Integers, Reals };
ZoneJudged zone_judged(const Ranking& ranking) {
  if (!ranking.shared || ranking.filter) return ZoneJudged::No;
  const TopkKey& key = ranking.keys[0];
  const StorageTypeCode code = ranking.footer.schema.columns[key.column].second;
  if (key.kind == TopkKeyKind::Integer && code == type_code::kInt64) return ZoneJudged::Integers;
  if (key.kind == TopkKeyKind::Real && code == type_code::kFloat64 && (!key.descending || ranking.reals_without_nan))
    return ZoneJudged::Reals;
  return ZoneJudged::No;
}

// Whether the group's zone map shows every number of the first key
// strictly after the bound the groups share, so that none of its rows can
// be among the first ones. NULLs that sort first are looked for in the
// group (`nulls`, when given).
bool group_passed_over(const Ranking& ranking, uint64_t group, const Bytes* nulls) {
  const ZoneJudged judged = zone_judged(ranking);
  if (judged == ZoneJudged::No) return false;
  const bool integer = judged == ZoneJudged::Integers, real = !integer;
  const TopkKey& key = ranking.keys[0];
  if (key.nulls_first && (!nulls || !all_zero_bytes(*nulls))) return false;
  const ZoneMapEntry* entry = ranking.footer.zone_entry(group, key.column);
  if (!entry || entry->is_float != real) return false;
  if (integer) {
    int64_t bound = 0;
    if (!ranking.shared->read(bound)) return false;
    return key.descending ? entry->max_int() < bound : entry->min_int() > bound;
  }
  double bound = 0;
  if (!ranking.shared->read(bound)) return false;
  // A group of NaN alone: no number in it, its minimum +inf and maximum -inf.
  return key.descending ? entry->max_float() < bound : entry->min_float() > bound;
}

// Whether the group need not be read at all: passed over by its zone map,
// and, where NULLs sort first, holding no NULL of the key (its bitmap read
// from the mapped chunk, nothing decoded). A group that cannot be opened is
// left to rank_group, which reports why.
bool group_skipped(const Ranking& ranking, const RowGroupTask& task) {
  if (group_passed_over(ranking, task.group, nullptr)) return true;
  const TopkKey& key = ranking.keys[0];
  static const Bytes kNoNulls;
  if (!key.nulls_first || !group_passed_over(ranking, task.group, &kNoNulls)) return false;
  Result<GroupBody> body = ranking.source.body(task.group);
  if (!body.ok()) return false;
  Result<std::optional<ColumnSection>> section = ranking.source.chunk(*body, task.group, key.column);
  if (!section.ok() || !*section) return false;
  return group_passed_over(ranking, task.group, &(*section)->null_bitmap);
}

// Ranks the group's live rows (those the filter selects) into `selector`.
// False: not applicable.
Result<bool> rank_group(const Ranking& ranking, const RowGroupTask& task, TopkSelector& selector) {
  const FileFooter& footer = ranking.footer;
  const std::span<const TopkKey> keys = ranking.keys;
  if (group_passed_over(ranking, task.group, nullptr)) return true;
  ZARN_ASSIGN_OR_RETURN(GroupBody body, ranking.source.body(task.group));
  std::vector<GroupKey> columns(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    GroupKey& column = columns[k];
    column.key = keys[k];
    ZARN_ASSIGN_OR_RETURN(std::optional<ColumnSection> section, ranking.source.chunk(body, task.group, keys[k].column));
    if (!section) return false;
    if (k == 0 && keys[0].nulls_first && group_passed_over(ranking, task.group, &section->null_bitmap)) return true;
    const StorageTypeCode code = footer.schema.columns[keys[k].column].second;
    const bool eight_byte_numbers = (keys[k].kind == TopkKeyKind::Integer && code == type_code::kInt64) ||
                                    (keys[k].kind == TopkKeyKind::Real && code == type_code::kFloat64);
    if (eight_byte_numbers) column.plain = plain_numbers(*section, body.flags.encoded, body.rows);
    // Only the first key is walked block by block; the others are read at
    // the few rows offered.
    if (eight_byte_numbers && !column.plain && k == 0 && keys[k].kind == TopkKeyKind::Integer && !ranking.filter)
      packed_numbers(*section, body.flags.encoded, body.rows, column);
    const bool texts = keys[k].kind == TopkKeyKind::Text || keys[k].kind == TopkKeyKind::TextLength;
    if (texts && code == type_code::kString) plain_texts(*section, body.flags.encoded, body.rows, column);
    if (!column.plain && !column.text_offsets && column.packed.empty()) {
      ZARN_ASSIGN_OR_RETURN(column.data, decode_chunk(section->chunk, code, body.flags.encoded, body.rows));
    }
    column.nulls = section->null_bitmap;
    if (!column.bind()) return false;
    if (decoded_rows(column) < body.rows)
      return format_storage_error("Row group chunk holds fewer rows than its group");
  }
  const Bytes deleted = ranking.source.deleted(body, task.group);
  std::array<KeyCell, kMaxTopkKeys> cells;
  const std::span<const KeyCell> row_cells(cells.data(), keys.size());
  // A non-NULL number (or text measure) of the first key after the bound's:
  // the row cannot enter, told without building its cells.
  const GroupKey& first = columns[0];
  auto passed_over = [&](uint64_t r) {
    const KeyCell* bound = selector.first_bound();
    if (!bound || bound->null || first.key.kind == TopkKeyKind::Text || bit_at(first.nulls, r)) return false;
    int c = 0;
    if (first.key.kind != TopkKeyKind::Real) {
      const int64_t v = first.key.kind == TopkKeyKind::Integer ? first.int_at(r) : first.measure_at(r);
      c = v < bound->integer ? -1 : v > bound->integer ? 1 : 0;
    } else {
      const double v = first.real_at(r);
      if (std::isnan(v) || std::isnan(bound->real)) return false;
      c = v < bound->real ? -1 : v > bound->real ? 1 : 0;
    }
    return (first.key.descending ? -c : c) > 0;
  };
  auto rank = [&](uint64_t r) {
    if (bit_at(deleted, r) || passed_over(r)) return;
    for (size_t k = 0; k < columns.size(); ++k) cells[k] = columns[k].cell(r);
    selector.offer(row_cells, task.first_position + r);
  };
  const bool numeric_first = first.key.kind != TopkKeyKind::Text;
  if (!ranking.filter && numeric_first) {
    // The same walk in a tight loop over the first key's numbers (or text
    // measures): a row strictly after the bound (for floats, NaN ascending
    // too) is passed over; any other row takes the full test.
    const bool no_nulls = all_zero_bytes(first.nulls);
    const GroupKey* second = columns.size() > 1 ? &columns[1] : nullptr;
    SharedBound* shared = ranking.shared;
    const bool descending = first.key.descending;
    // `values(from, count, scratch)` gives rows [from, from + count) of the
    // first key (at most kWalkBlock of them); `after(v, bound)` says that v
    // comes strictly after the bound.
    auto walk = [&](auto type, auto values, auto after) {
      using V = decltype(type);
      // The bound of this group's own selection (the second key's test reads
      // it), and the tighter of it and the one the other groups share.
      bool own_bounded = false, bounded = false;
      V own{}, limit{};
      auto refresh = [&] {
        const KeyCell* b = selector.first_bound();
        if constexpr (std::is_same_v<V, double>) {
          own_bounded = b && !b->null && !std::isnan(b->real);
          if (own_bounded) own = b->real;
        } else {
          own_bounded = b && !b->null;
          if (own_bounded) own = b->integer;
        }
        bounded = own_bounded;
        limit = own;
        if (own_bounded && shared) shared->publish(own, after);
        V other{};
        if (shared && shared->read(other) && (!bounded || after(limit, other))) {
          bounded = true;
          limit = other;
        }
      };
      refresh();
      const uint64_t rows = body.rows;
      V scratch[kWalkBlock];
      for (uint64_t block = 0; block < rows; block += kWalkBlock) {
        const uint64_t size = std::min<uint64_t>(kWalkBlock, rows - block);
        const auto v = values(block, size, scratch);
        refresh();
        if (bounded) {
          // Most blocks hold no row that can enter: told in one pass.
          const V bound = limit;
          const uint8_t* at = bytes_of(v);
          bool any = false;
          for (uint64_t from = 0; from < size && !any; from += 64)
            any = within_bound(at + 8 * from, std::min<uint64_t>(64, size - from), bound, descending) != 0;
          if (!any && !no_nulls)
            for (uint64_t from = block; from < block + size && !any; from += 64) any = bitmap_word(first.nulls, from);
          if (!any) continue;
        }
        for (uint64_t from = block; from < block + size; from += 64) {
          const uint64_t count = std::min<uint64_t>(64, block + size - from);
          const uint64_t at = from - block;
          // The rows of 64 that take the full test, told without a branch.
          uint64_t test = count == 64 ? ~uint64_t(0) : (uint64_t(1) << count) - 1;
          if (bounded) {
            uint64_t within = within_bound(bytes_of(v) + 8 * at, count, limit, descending);
            if (!no_nulls) within |= bitmap_word(first.nulls, from);
            test &= within;
          }
          for (; test != 0; test &= test - 1) {
            const uint64_t i = uint64_t(std::countr_zero(test)), r = from + i;
            if (bit_at(deleted, r)) continue;
            if constexpr (std::is_same_v<V, double>) {
              if (ranking.saw_nan && std::isnan(v[at + i]) && !bit_at(first.nulls, r))
                ranking.saw_nan->store(true, std::memory_order_relaxed);
            }
            // A first key equal to this group's bound and a second key after
            // the bound's: the row cannot enter either.
            if (second && own_bounded && !bit_at(first.nulls, r) && v[at + i] == own) {
              const KeyCell* b = selector.bound(1);
              if (compare_key_cells(second->cell(r), *b, second->key) > 0) continue;
            }
            for (size_t k = 0; k < columns.size(); ++k) cells[k] = columns[k].cell(r);
            selector.offer(row_cells, task.first_position + r);
            refresh();
          }
        }
        selector.tighten();
      }
    };
    const LaterUp later_up;
    const LaterDown later_down;
    auto numbers = [&](auto type, auto values) {
      if (first.key.descending) walk(type, values, later_down);
      else walk(type, values, later_up);
    };
    // Plain values read where they lie, aligned or not.
    auto lying = [](const uint8_t* plain, auto type) {
      return [plain](uint64_t from, uint64_t, decltype(type)*) { return Lying<decltype(type)>{plain + 8 * from}; };
    };
    const uint8_t* plain = first.plain;
    if (first.key.kind == TopkKeyKind::TextLength) {
      numbers(int64_t(), [&](uint64_t from, uint64_t count, int64_t* out) {
        for (uint64_t i = 0; i < count; ++i) out[i] = first.measure_at(from + i);
        return static_cast<const int64_t*>(out);
      });
    } else if (first.key.kind == TopkKeyKind::Integer) {
      if (plain) {
        numbers(int64_t(), lying(plain, int64_t()));
      } else if (!first.packed.empty()) {
        const Bytes bits = first.packed.subspan(kBitPackHeader, first.packing.packed_bytes);
        const unsigned width = first.packing.width;
        const int64_t base = first.packing.base;
        // Blocks are a multiple of 8 rows: each starts on a byte.
        numbers(int64_t(), [bits, width, base](uint64_t from, uint64_t count, int64_t* out) {
          unpack_bits(bits.subspan(std::min<uint64_t>(bits.size(), from * width / 8)), count, width, base, out);
          return static_cast<const int64_t*>(out);
        });
      } else {
        numbers(int64_t(), [values = first.ints->values.data()](uint64_t from, uint64_t, int64_t*) { return values + from; });
      }
    } else {
      if (plain) numbers(double(), lying(plain, double()));
      else numbers(double(), [values = first.reals->values.data()](uint64_t from, uint64_t, double*) { return values + from; });
    }
  } else if (!ranking.filter) {
    for (uint64_t r = 0; r < body.rows; ++r) rank(r);
  } else {
    ZARN_ASSIGN_OR_RETURN(std::optional<std::vector<uint32_t>> rows, filtered_rows(ranking, task, body));
    if (!rows) return false;
    for (uint32_t r : *rows) rank(r);
  }
  // The group's decoded texts go away with it.
  selector.keep_texts();
  return true;
}

// The tasks ordered by the best value their zone maps give the first key
// (highest maximum first under DESC, lowest minimum first otherwise); none
// when some group has no range of the key's kind or the key is not one
// whose groups group_passed_over can judge.
std::vector<size_t> promising_order(const Ranking& ranking, std::span<const RowGroupTask> tasks) {
  const ZoneJudged judged = zone_judged(ranking);
  if (judged == ZoneJudged::No || tasks.size() < 2) return {};
  const bool integer = judged == ZoneJudged::Integers, real = !integer;
  const TopkKey& key = ranking.keys[0];
  std::vector<std::pair<double, size_t>> best;
  best.reserve(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    const ZoneMapEntry* entry = ranking.footer.zone_entry(tasks[i].group, key.column);
    if (!entry || entry->is_float != real) return {};
    // Sorted ascending: negated maxima under DESC. Integers as doubles is
    // only an order of work, never a test.
    const double v = integer ? double(key.descending ? entry->max_int() : entry->min_int())
                             : key.descending ? entry->max_float() : entry->min_float();
    best.emplace_back(key.descending ? -v : (std::isnan(v) ? HUGE_VAL : v), i);
  }
  std::stable_sort(best.begin(), best.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<size_t> order;
  order.reserve(best.size());
  for (const auto& b : best) order.push_back(b.second);
  return order;
}

// Shares a selection's first-key bound with the groups still to rank (a
// number only, as the walks share theirs).
void publish_bound(const Ranking& ranking, const KeyCell* bound) {
  if (!bound || bound->null || !ranking.shared) return;
  const TopkKey& key = ranking.keys[0];
  auto publish = [&](auto v) {
    if (key.descending) ranking.shared->publish(v, LaterDown());
    else ranking.shared->publish(v, LaterUp());
  };
  if (key.kind == TopkKeyKind::Integer) publish(bound->integer);
  else if (key.kind == TopkKeyKind::Real && !std::isnan(bound->real)) publish(bound->real);
}

}  // namespace

Result<std::vector<uint64_t>> stored_ids_at(const ChunkSource& source, std::span<const uint64_t> positions) {
  const std::vector<RowGroupTask>& tasks = source.groups();
  std::vector<uint64_t> ids;
  ids.reserve(positions.size());
  size_t task = 0;
  std::optional<GroupBody> body;
  for (uint64_t position : positions) {
    size_t at = task;
    while (at + 1 < tasks.size() && tasks[at + 1].first_position <= position) ++at;
    if (!body || at != task) {
      ZARN_ASSIGN_OR_RETURN(GroupBody opened, source.body(tasks[at].group));
      body.emplace(std::move(opened));
      task = at;
    }
    ZARN_ASSIGN_OR_RETURN(uint64_t id, body->id_at(position - tasks[task].first_position));
    ids.push_back(id);
  }
  return ids;
}

FastPath<TopkRows> mapped_topk_rows(OnDemandStorage& t, std::span<const std::string> names,
                                    std::span<const TopkKey> given, uint64_t budget, const ScanFilter* filter) {
  if (given.empty() || given.size() > kMaxTopkKeys || names.size() != given.size()) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(std::optional<ChunkSource> source, ChunkSource::open(t));
  if (!source) return not_applicable;
  const SharedFooter& footer = source->shared_footer();
  auto position_of = [&](std::string_view name) -> std::optional<size_t> {
    auto found = footer->schema.name_index.find(name);
    if (found == footer->schema.name_index.end()) return std::nullopt;
    return found->second;
  };
  std::vector<TopkKey> keys(given.begin(), given.end());
  for (size_t k = 0; k < keys.size(); ++k) {
    const std::optional<size_t> at = position_of(names[k]);
    if (!at) return not_applicable;
    keys[k].column = *at;
  }
  SharedBound shared;
  Ranking ranking{*source, *footer, keys, filter, {}, &shared};
  // A descending float key: whether the column holds NaN, remembered from
  // a walk over every row until the table changes.
  std::atomic<bool> saw_nan{false};
  // Taken before the walk: a change meanwhile leaves the answer in parts
  // nobody is handed.
  std::shared_ptr<ColumnAnswers> nan_answers;
  const std::string& first_name = footer->schema.columns[keys[0].column].first;
  if (!filter && keys[0].kind == TopkKeyKind::Real && keys[0].descending &&
      footer->schema.columns[keys[0].column].second == type_code::kFloat64) {
    auto answers = derived_parts(t.path())->get<ColumnAnswers>();
    if (const std::optional<bool> nan = answers->lookup(ColumnAnswer::FloatNaN, first_name)) {
      ranking.reals_without_nan = !*nan;
    } else {
      ranking.saw_nan = &saw_nan;
      nan_answers = std::move(answers);
    }
  }
  if (filter) {
    std::optional<std::vector<size_t>> columns = numeric_filter_columns(*footer, *filter);
    if (!columns) return not_applicable;
    ranking.filter_columns = std::move(*columns);
  }
  ZARN_ASSIGN_OR_RETURN(bool held, source->hold());
  if (!held) return not_applicable;
  const std::vector<RowGroupTask>& tasks = source->groups();

  std::vector<TopkSelector> parts;
  parts.reserve(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) parts.emplace_back(keys, budget);
  std::vector<Result<bool>> results(tasks.size(), Result<bool>(true));
  // Where the zone maps order the groups by their best values, the groups
  // are ranked in that order a wave at a time and each wave's selections
  // merged: the bound that leaves is the whole table's best so far (tighter
  // than any one group's), and groups whose range lies wholly past it are
  // then not read.
  const std::vector<size_t> order = promising_order(ranking, tasks);
  if (order.empty()) {
    parallel::for_each(tasks.size(), [&](size_t t) { results[t] = rank_group(ranking, tasks[t], parts[t]); });
  } else {
    const size_t wave = std::max<size_t>(2, parallel::concurrency());
    TopkSelector best(keys, budget);
    // Each wave takes the next groups the bound leaves in: a group passed
    // over stays so (the bound only tightens), and is skipped here rather
    // than handed to a worker, so that waves of groups that are not read
    // do not each wait for the pool.
    std::vector<size_t> taken;
    for (size_t next = 0; next < order.size();) {
      taken.clear();
      while (next < order.size() && taken.size() < wave) {
        const size_t t = order[next++];
        if (!group_skipped(ranking, tasks[t])) taken.push_back(t);
      }
      if (taken.empty()) break;
      parallel::for_each(taken.size(), [&](size_t i) {
        const size_t t = taken[i];
        results[t] = rank_group(ranking, tasks[t], parts[t]);
      });
      for (const size_t t : taken) best.merge(parts[t]);
      // The exact bound of the groups ranked so far: one left loose (rows
      // admitted since the last cut) lets groups through that cannot hold
      // a row among the first.
      best.cut_to_budget();
      publish_bound(ranking, best.first_bound());
    }
  }
  // The first failing group's error; a group that cannot be ranked declines
  // the whole read.
  for (Result<bool>& r : results)
    if (!r.ok()) return std::move(r).error();
  for (Result<bool>& r : results)
    if (!r.value()) return not_applicable;
  // Every group was walked whole: what the walks saw is the column's answer.
  if (nan_answers) nan_answers->store(ColumnAnswer::FloatNaN, first_name, saw_nan.load());

  TopkSelector all(keys, budget);
  for (const TopkSelector& part : parts) all.merge(part);
  all.keep_texts();
  TopkRows out;
  out.positions = all.ordered_positions();
  std::sort(out.positions.begin(), out.positions.end());
  ZARN_ASSIGN_OR_RETURN(out.ids, stored_ids_at(*source, out.positions));
  return out;
}

}  // namespace zarn::storage
