#include "kernels/groups/dense_key_counts.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "common/memory.h"
#include "common/tasks/cancel.h"
#include "common/tasks/parallel.h"
#include "storage/chunks/chunk_source.h"
#include "storage/api/scan_kernels.h"

namespace zarn::storage {

namespace {

// Rows per slice at least: below that a slice's own array costs more to
// clear and add than the counting it shares.
constexpr uint64_t kMinSliceRows = uint64_t{1} << 18;

// A slice's rows of one slot, in 8 bits: a quarter of the memory to walk
// and to add of 32, most of it in the worker's cache (see Slice::counts for
// the rows beyond).
using Counter = uint8_t;
constexpr uint32_t kCounterMax = std::numeric_limits<Counter>::max();

// Per slot, one bit for each slice that met it.
using SliceMask = uint16_t;
constexpr uint64_t kMostSlices = std::numeric_limits<SliceMask>::digits;

// Rows ahead whose slot's entry is fetched early, where loops read entries
// of slots far apart in memory.
constexpr uint64_t kAhead = 16;

// Slots per stretch of the adding of the slices' counters.
constexpr size_t kStretch = size_t{1} << 12;

// A run of consecutive row groups counted by one worker.
struct Slice {
  size_t first_task = 0, end_task = 0;
  uint64_t rows = 0;
  // Per slot (the last one: the NULL key) the slice's rows: a counter
  // about to pass its greatest value drops back to 1 and the slot is listed
  // in `spilled`, once per kCounterMax rows set aside, so that a slot met
  // is never 0 again.
  memory::ScratchVector<Counter> counts;
  std::vector<uint32_t> spilled;
  // The slots in the order the slice first met them, then only those no
  // earlier slice met.
  memory::ScratchVector<uint32_t> met;
  size_t met_count = 0;
  // Per row of the group being counted: its slot, and whether the slice
  // met the slot there first.
  memory::ScratchVector<uint32_t> slots;
  memory::ScratchVector<uint8_t> fresh;
  Status status = ok_status();
  bool out_of_range = false;
};

// A row group's keys: read in place from a plain chunk, unpacked or decoded
// into `scratch` otherwise; null when the group was written before the
// column existed (every key NULL).
struct GroupKeys {
  const uint8_t* values = nullptr;  // little-endian, one per row
  Bytes nulls;                      // empty when no bit is set
};

Result<GroupKeys> group_keys(const GroupBody& body, const FileFooter& footer, uint64_t group, size_t column,
                             StorageTypeCode code, memory::ScratchVector<int64_t>& scratch) {
  GroupKeys out;
  ZARN_ASSIGN_OR_RETURN(std::optional<ColumnSection> section, find_column_section(body, footer, group, column));
  if (!section) return out;
  const Bytes bitmap = section->null_bitmap;
  if (std::any_of(bitmap.begin(), bitmap.end(), [](uint8_t b) { return b != 0; })) out.nulls = bitmap;
  const uint64_t rows = body.rows;
  const Bytes chunk = section->chunk;
  if (body.flags.encoded && !chunk.empty()) {
    const auto encoding = static_cast<ChunkEncoding>(chunk[0]);
    if (encoding == ChunkEncoding::Plain && code == type_code::kInt64 && chunk.size() >= 9) {
      const uint64_t count = load_le<uint64_t>(chunk.data() + 1);
      if (count >= rows && rows <= (chunk.size() - 9) / 8) {
        out.values = chunk.data() + 9;
        return out;
      }
    }
    if (encoding == ChunkEncoding::BitPackInt64) {
      const std::optional<BitPackHeader> h = complete_bitpack(chunk.subspan(1));
      if (h && h->rows >= rows && h->width <= 64) {
        scratch.resize(rows);
        unpack_bits(chunk.subspan(1 + kBitPackHeader, h->packed_bytes), rows, h->width, h->base, scratch.data());
        out.values = reinterpret_cast<const uint8_t*>(scratch.data());
        return out;
      }
    }
  }
  ZARN_ASSIGN_OR_RETURN(ColumnData data, decode_chunk(chunk, code, body.flags.encoded, rows));
  auto* numbers = data.get_if<ColumnData::Int64>();
  if (!numbers) return invalid_data("RG column chunk of type {} decoded as another kind", code);
  if (numbers->values.size() < rows)
    return invalid_data("RG column chunk holds {} of its {} rows", numbers->values.size(), rows);
  scratch.assign(numbers->values.begin(), numbers->values.begin() + static_cast<ptrdiff_t>(rows));
  out.values = reinterpret_cast<const uint8_t*>(scratch.data());
  return out;
}

// The least and greatest non-NULL key of a group without a zone map, or a
// range holding them (a bit-packed chunk's base and width bound its keys);
// none when every key is NULL.
Result<std::optional<std::pair<int64_t, int64_t>>> group_range(Bytes map, const FileFooter& footer, uint64_t group,
                                                              size_t column, StorageTypeCode code,
                                                              memory::ScratchVector<int64_t>& scratch) {
  const RowGroupMeta& meta = footer.row_groups[group];
  ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(map, meta));
  ZARN_ASSIGN_OR_RETURN(GroupBody body, open_group_body(block, meta));
  ZARN_ASSIGN_OR_RETURN(std::optional<ColumnSection> section, find_column_section(body, footer, group, column));
  if (!section) return std::nullopt;
  const Bytes chunk = section->chunk;
  if (body.flags.encoded && !chunk.empty() && static_cast<ChunkEncoding>(chunk[0]) == ChunkEncoding::BitPackInt64) {
    const std::optional<BitPackHeader> h = complete_bitpack(chunk.subspan(1));
    if (h && h->width < 63) {
      const __int128 top = static_cast<__int128>(h->base) + ((__int128{1} << h->width) - 1);
      if (top <= INT64_MAX) return std::pair{h->base, static_cast<int64_t>(top)};
    }
  }
  ZARN_ASSIGN_OR_RETURN(GroupKeys keys, group_keys(body, footer, group, column, code, scratch));
  int64_t low = INT64_MAX, high = INT64_MIN;
  bool any = false;
  for (uint64_t r = 0; r < body.rows; ++r) {
    if (!keys.nulls.empty() && bit_at(keys.nulls, r)) continue;
    const int64_t k = load_le<int64_t>(keys.values + r * 8);
    low = std::min(low, k), high = std::max(high, k);
    any = true;
  }
  if (!any) return std::nullopt;
  return std::pair{low, high};
}

// Counts one group's rows into the slice; false when a key lies outside
// the range. `met` has room for every row of the slice.
bool count_rows(const GroupKeys& keys, uint64_t rows, Bytes deleted, int64_t base, uint64_t span, Slice& s) {
  // Each row's slot first, then the counting: its loads of counters far
  // apart in memory then depend on nothing but the slots, and overlap.
  s.slots.resize(rows);
  s.fresh.resize(rows);
  uint32_t* const slots = s.slots.data();
  const auto null_slot = static_cast<uint32_t>(span);
  if (!keys.values) {
    std::fill(slots, slots + rows, null_slot);
  } else {
    uint64_t outside = 0;
    for (uint64_t r = 0; r < rows; ++r) {
      const uint64_t at = static_cast<uint64_t>(load_le<int64_t>(keys.values + r * 8)) - static_cast<uint64_t>(base);
      outside |= at >= span;
      slots[r] = static_cast<uint32_t>(std::min(at, span));
    }
    if (!keys.nulls.empty()) {
      // A NULL's stored number is never read as a key.
      outside = 0;
      for (uint64_t r = 0; r < rows; ++r) {
        const bool is_null = bit_at(keys.nulls, r);
        outside |= !is_null && slots[r] == null_slot;
        if (is_null) slots[r] = null_slot;
      }
    }
    if (outside != 0) return false;
  }
  // Rows deleted from the group drop out here, the others keeping their
  // order.
  if (!deleted.empty()) {
    uint64_t live = 0;
    for (uint64_t r = 0; r < rows; ++r) {
      slots[live] = slots[r];
      live += !bit_at(deleted, r);
    }
    rows = live;
  }
  Counter* const counts = s.counts.data();
  uint8_t* const fresh = s.fresh.data();
  for (uint64_t r = 0; r < rows; ++r) {
    if (r + kAhead < rows) __builtin_prefetch(counts + slots[r + kAhead], 1);
    const uint32_t at = slots[r];
    const Counter c = counts[at];
    fresh[r] = c == 0;
    if (c == kCounterMax) [[unlikely]] {
      counts[at] = 1;
      s.spilled.push_back(at);
    } else {
      counts[at] = static_cast<Counter>(c + 1);
    }
  }
  // The slots met first, in row order: written always, kept when fresh (no
  // branch to mispredict on keys met about once per slice).
  uint32_t* const met = s.met.data();
  size_t n = s.met_count;
  for (uint64_t r = 0; r < rows; ++r) {
    met[n] = slots[r];
    n += fresh[r];
  }
  s.met_count = n;
  return true;
}

}  // namespace

FastPath<NumericGroups> count_dense_keys(TableStorage& table, const std::string& column,
                                         const GroupCountCharge& charge, const DenseKeyLimits& limits) {
  if (!settled_file_stamp(table)) return not_applicable;
  OnDemandStorage& t = table.file_object();
  ZARN_ASSIGN_OR_RETURN(SharedFooter loaded, load_footer_cached(t));
  if (!loaded) return not_applicable;
  const FileFooter& footer = *loaded;
  const auto position = footer.schema.column_index(column);
  if (!position) return not_applicable;
  const StorageTypeCode code = footer.schema.columns[*position].second;
  if (!is_int64_code(code) || code == type_code::kUInt64) return not_applicable;

  // The keys' range: the zone maps', and that of the groups without one,
  // read here.
  const std::vector<RowGroupTask> tasks = row_group_tasks(footer);
  std::optional<int64_t> lo, hi;
  auto widen = [&](int64_t low, int64_t high) {
    lo = std::min(lo.value_or(low), low);
    hi = std::max(hi.value_or(high), high);
  };
  uint64_t stored = 0;
  std::vector<uint64_t> unmapped;
  for (const RowGroupTask& task : tasks) {
    stored += footer.row_groups[task.group].row_count;
    const ZoneMapEntry* e = footer.zone_entry(task.group, *position);
    if (!e) {
      unmapped.push_back(task.group);
      continue;
    }
    if (e->is_float) return not_applicable;
    widen(e->min_int(), e->max_int());
  }
  if (stored == 0 || stored >= UINT32_MAX) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(MappedTable mapped, MappedTable::lock_or_fail(t, "File not open for numeric GROUP BY"));
  const Bytes map = mapped.bytes();
  {
    std::vector<std::optional<std::pair<int64_t, int64_t>>> found(unmapped.size());
    std::vector<Status> results(unmapped.size(), ok_status());
    parallel::for_each(unmapped.size(), [&](size_t i) {
      if (cancel_requested()) return;
      memory::ScratchVector<int64_t> scratch;
      auto range = group_range(map, footer, unmapped[i], *position, code, scratch);
      if (range.ok()) found[i] = range.value();
      else results[i] = std::move(range).error();
    });
    ZARN_TRY(check_cancelled());
    for (Status& status : results)
      if (!status.ok()) return std::move(status).error();
    for (const auto& f : found)
      if (f) widen(f->first, f->second);
  }
  if (!lo) return not_applicable;  // NULL keys alone
  const __int128 width = static_cast<__int128>(*hi) - *lo + 1;
  if (width < static_cast<__int128>(limits.least_slots) || width > static_cast<__int128>(limits.most_slots) ||
      width > static_cast<__int128>(stored) * limits.slots_per_row)
    return not_applicable;
  const int64_t base = *lo;
  const auto span = static_cast<uint64_t>(width);

  // Slices of whole groups, about equal in rows.
  const uint64_t slice_rows = limits.slice_rows ? limits.slice_rows : kMinSliceRows;
  const uint64_t slice_count =
      std::clamp<uint64_t>(stored / slice_rows, 1, std::min<uint64_t>(parallel::concurrency(), kMostSlices));
  std::vector<Slice> slices;
  for (size_t i = 0, p = 0; p < slice_count && i < tasks.size(); ++p) {
    Slice s;
    s.first_task = i;
    const uint64_t until = stored * (p + 1) / slice_count;
    while (i < tasks.size() && (s.rows == 0 || tasks[i].first_position < until)) {
      s.rows += footer.row_groups[tasks[i].group].row_count;
      ++i;
    }
    s.end_task = i;
    if (p + 1 == slice_count) {
      for (; i < tasks.size(); ++i) s.rows += footer.row_groups[tasks[i].group].row_count;
      s.end_task = i;
    }
    slices.push_back(std::move(s));
  }

  // Counters for every slot (the NULL key's last), in whole stretches of
  // the adding below.
  const uint64_t padded = (span + 1 + kStretch - 1) / kStretch * kStretch;
  std::atomic<bool> stop{false};
  parallel::for_each(slices.size(), [&](size_t p) {
    Slice& s = slices[p];
    s.counts.assign(padded, 0);
    s.met.resize(std::min<uint64_t>(s.rows, span + 1) + 1);
    memory::ScratchVector<int64_t> scratch;
    s.status = [&]() -> Status {
      for (size_t i = s.first_task; i < s.end_task; ++i) {
        if (stop.load(std::memory_order_relaxed) || cancel_requested()) return ok_status();
        const RowGroupMeta& meta = footer.row_groups[tasks[i].group];
        ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(map, meta));
        ZARN_ASSIGN_OR_RETURN(GroupBody body, open_group_body(block, meta));
        ZARN_ASSIGN_OR_RETURN(GroupKeys keys, group_keys(body, footer, tasks[i].group, *position, code, scratch));
        const Bytes deleted = meta.deleted_count != 0 ? body.deletion_vector() : Bytes();
        if (!count_rows(keys, body.rows, deleted, base, span, s)) {
          s.out_of_range = true;
          stop.store(true, std::memory_order_relaxed);
          return ok_status();
        }
      }
      return ok_status();
    }();
    if (!s.status.ok()) stop.store(true, std::memory_order_relaxed);
  });
  ZARN_TRY(check_cancelled());
  for (Slice& s : slices)
    if (!s.status.ok()) return std::move(s.status).error();
  for (const Slice& s : slices)
    if (s.out_of_range) return not_applicable;

  // The totals, and per slot a mask of the slices that met it.
  memory::ScratchVector<uint32_t> totals(padded);
  memory::ScratchVector<SliceMask> met_by(padded);
  // Whole stretches of plain loops over unaliased arrays, which run in
  // vector lanes; a stretch's counters stay in cache between the loops.
  parallel::for_range(padded / kStretch, 4, [&](size_t from, size_t to) {
    for (size_t stretch = from; stretch < to; ++stretch) {
      const size_t begin = stretch * kStretch;
      uint32_t* __restrict const total = totals.data() + begin;
      const Counter* __restrict const c0 = slices[0].counts.data() + begin;
      for (size_t k = 0; k < kStretch; ++k) total[k] = c0[k];
      for (size_t p = 1; p < slices.size(); ++p) {
        const Counter* __restrict const c = slices[p].counts.data() + begin;
        for (size_t k = 0; k < kStretch; ++k) total[k] += c[k];
      }
      // Per slot, a bit for each slice that met it.
      SliceMask* __restrict const met = met_by.data() + begin;
      std::fill(met, met + kStretch, SliceMask{0});
      for (size_t p = 0; p < slices.size(); ++p) {
        const Counter* __restrict const c = slices[p].counts.data() + begin;
        const auto bit = static_cast<SliceMask>(SliceMask{1} << p);
        for (size_t k = 0; k < kStretch; ++k)
          met[k] |= static_cast<SliceMask>(-static_cast<SliceMask>(c[k] != 0) & bit);
      }
    }
  });
  for (const Slice& s : slices)
    for (uint32_t slot : s.spilled) totals[slot] += kCounterMax;
  if (slices.size() > 1) {
    // Each slice keeps the slots no earlier slice met.
    parallel::for_each(slices.size() - 1, [&](size_t q) {
      Slice& s = slices[q + 1];
      const auto earlier = static_cast<SliceMask>((SliceMask{1} << (q + 1)) - 1);
      size_t kept = 0;
      for (size_t i = 0; i < s.met_count; ++i) {
        if (i + kAhead < s.met_count) __builtin_prefetch(met_by.data() + s.met[i + kAhead]);
        s.met[kept] = s.met[i];
        kept += (met_by[s.met[i]] & earlier) == 0;
      }
      s.met_count = kept;
    });
  }
  std::vector<size_t> before(slices.size() + 1, 0);
  for (size_t p = 0; p < slices.size(); ++p) before[p + 1] = before[p] + slices[p].met_count;
  const size_t groups = before.back();
  if (charge) ZARN_TRY(charge(groups));

  NumericGroups out;
  out.key_code = code;
  // The columns' fresh pages are taken side by side: one thread zeroing
  // them all took as long as filling them.
  parallel::for_each(5, [&](size_t c) {
    switch (c) {
      case 0: out.keys.resize(groups); break;
      case 1: out.key_null.resize(groups); break;
      case 2: out.first_key_value.resize(groups); break;
      case 3: out.first_key_null.resize(groups); break;
      default: out.rows.resize(groups); break;
    }
  });
  const uint32_t* const total = totals.data();
  parallel::for_range(groups, size_t{1} << 15, [&](size_t begin, size_t end) {
    size_t p = std::upper_bound(before.begin(), before.end(), begin) - before.begin() - 1;
    for (size_t i = begin; i < end; ++i) {
      while (i >= before[p + 1]) ++p;
      const uint32_t* const met = slices[p].met.data() - before[p];
      if (i + kAhead < before[p + 1]) __builtin_prefetch(total + met[i + kAhead]);
      const uint32_t slot = met[i];
      const bool is_null = slot == span;
      const int64_t key = is_null ? 0 : static_cast<int64_t>(static_cast<uint64_t>(base) + slot);
      out.keys[i] = key;
      out.first_key_value[i] = key;
      out.key_null[i] = is_null;
      out.first_key_null[i] = is_null;
      out.rows[i] = total[slot];
    }
  });
  return out;
}

}  // namespace zarn::storage
