#include "kernels/groups/group_code_counts.h"

#include <algorithm>
#include <bit>

#include "common/tasks/parallel.h"
#include "storage/chunks/chunk_source.h"
#include "storage/api/group_codes.h"

namespace zarn::storage {

namespace {

// Rows per slice at least: below that the pool's start costs more than the
// counting it shares.
constexpr uint64_t kMinSliceRows = uint64_t{1} << 18;

// A stretch of rows counted by one worker, part of one row group or all of
// it; `deleted` set when the group's deletion vector is to be read.
struct Stretch {
  uint64_t begin = 0, end = 0;  // positions among the codes
  const GroupBody* body = nullptr;
  uint64_t group_first = 0;  // the position of the group's first row
};

struct Slice {
  std::vector<uint64_t> rows;
  std::vector<uint64_t> first;
  Status status = ok_status();
};

// Counts of no row.
GroupCodeCounts no_rows(uint32_t code_count) {
  return GroupCodeCounts{std::vector<uint64_t>(code_count, 0), std::vector<uint64_t>(code_count, UINT64_MAX)};
}

// The slices' counts added in slice order: a code's first row is that of
// the first slice that met it.
template <class CountedSlice>
GroupCodeCounts added_slices(const std::vector<CountedSlice>& slices, uint32_t code_count) {
  GroupCodeCounts out = no_rows(code_count);
  for (const CountedSlice& slice : slices) {
    for (uint32_t k = 0; k < code_count; ++k) {
      if (slice.rows[k] == 0) continue;
      if (out.rows[k] == 0) out.first_position[k] = slice.first[k];
      out.rows[k] += slice.rows[k];
    }
  }
  return out;
}

// Counts codes[begin, end) into `rows`, four rows at a time into four
// arrays when there are few codes (runs of one code then do not wait on
// the same counter).
void count_plain(const uint16_t* codes, uint64_t begin, uint64_t end, uint16_t mask, uint64_t* rows,
                 std::vector<uint32_t>& spread, uint32_t code_count) {
  if (code_count <= 4096 && end - begin >= 4 * uint64_t{code_count}) {
    spread.assign(4 * size_t{code_count}, 0);
    uint32_t* const a = spread.data();
    uint32_t* const b = a + code_count;
    uint32_t* const c = b + code_count;
    uint32_t* const d = c + code_count;
    // Counters of 32 bits, emptied before they could overflow.
    constexpr uint64_t kBatch = uint64_t{1} << 30;
    for (uint64_t from = begin; from < end; from += kBatch) {
      const uint64_t to = std::min(end, from + kBatch);
      uint64_t r = from;
      for (; r + 4 <= to; r += 4) {
        ++a[codes[r] & mask];
        ++b[codes[r + 1] & mask];
        ++c[codes[r + 2] & mask];
        ++d[codes[r + 3] & mask];
      }
      for (; r < to; ++r) ++a[codes[r] & mask];
      for (uint32_t k = 0; k < code_count; ++k) {
        rows[k] += uint64_t{a[k]} + b[k] + c[k] + d[k];
        a[k] = b[k] = c[k] = d[k] = 0;
      }
    }
    return;
  }
  for (uint64_t r = begin; r < end; ++r) ++rows[codes[r] & mask];
}

// The rows of the file cut into slices, each into stretches at the row
// groups' edges, and the bodies of the groups with deleted rows (opened
// once, read through the stretches).
struct SlicePlan {
  std::vector<std::optional<GroupBody>> bodies;
  std::vector<std::vector<Stretch>> stretches;
};

Result<SlicePlan> plan_slices(Bytes map, const FileFooter& footer, uint64_t stored, uint64_t slice_rows,
                              uint64_t most_slices, bool open_deleted = true) {
  const std::vector<GroupTask> tasks = group_tasks(footer);
  SlicePlan plan;
  plan.bodies.resize(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    const RowGroupMeta& g = footer.row_groups[tasks[i].group];
    if (g.deleted_count == 0 || !open_deleted) continue;
    ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(map, g));
    ZARN_ASSIGN_OR_RETURN(GroupBody body, open_group_body(block, g));
    plan.bodies[i] = std::move(body);
  }
  // Equal slices of rows, each cut at the groups' edges into stretches.
  if (slice_rows) most_slices = stored;
  const uint64_t slice_count = std::clamp<uint64_t>(stored / (slice_rows ? slice_rows : kMinSliceRows), 1, most_slices);
  plan.stretches.resize(slice_count);
  for (uint64_t p = 0, i = 0; p < slice_count; ++p) {
    const uint64_t begin = stored * p / slice_count, end = stored * (p + 1) / slice_count;
    while (i < tasks.size() && tasks[i].first_position + footer.row_groups[tasks[i].group].row_count <= begin) ++i;
    for (size_t k = i; k < tasks.size() && tasks[k].first_position < end; ++k) {
      const uint64_t g_begin = tasks[k].first_position;
      const uint64_t g_end = g_begin + footer.row_groups[tasks[k].group].row_count;
      Stretch s{std::max(begin, g_begin), std::min(end, g_end), plan.bodies[k] ? &*plan.bodies[k] : nullptr, g_begin};
      if (s.begin < s.end) plan.stretches[p].push_back(s);
    }
  }
  return plan;
}

}  // namespace

FastPath<GroupCodeCounts> count_group_codes(OnDemandStorage& t, const GroupCodes& record, uint32_t code_count,
                                            uint64_t slice_rows) {
  if (code_count == 0 || code_count > 65536) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(std::optional<ChunkSource> source, ChunkSource::open(t));
  if (!source) return not_applicable;
  const SharedFooter& footer = source->shared_footer();
  const uint64_t stored = stored_row_count(*footer);
  if (record.codes.size() != stored) return not_applicable;
  // Codes index the record's values; a mask keeps any other in bounds.
  const uint32_t table_size = std::bit_ceil(code_count);
  const auto mask = static_cast<uint16_t>(table_size - 1);
  const uint16_t* const codes = record.codes.data();
  if (stored == 0) return no_rows(code_count);

  ZARN_ASSIGN_OR_RETURN(bool held, source->hold());
  if (!held) return not_applicable;
  const bool any_deleted = std::any_of(footer->row_groups.begin(), footer->row_groups.end(),
                                       [](const RowGroupMeta& g) { return g.deleted_count != 0; });
  // With deleted rows, what they take from each code is kept with the
  // record for this footer: the slices then count every row plainly.
  std::shared_ptr<const DeletedCodeCounts> memo;
  if (any_deleted && slice_rows == 0) {
    memo = record.deleted_memo.for_footer(footer);
    if (memo && memo->deleted.size() != code_count) memo.reset();
  }
  ZARN_ASSIGN_OR_RETURN(SlicePlan plan,
                        plan_slices(source->map(), *footer, stored, slice_rows, 4 * uint64_t{parallel::concurrency()},
                                    /*open_deleted=*/!memo));
  const std::vector<std::vector<Stretch>>& stretches = plan.stretches;
  const uint64_t slice_count = stretches.size();

  std::vector<Slice> slices(slice_count);
  parallel::for_each(slice_count, [&](size_t p) {
    if (scan_cancelled()) return;
    Slice& slice = slices[p];
    slice.rows.assign(table_size, 0);
    uint64_t* const rows = slice.rows.data();
    std::vector<uint32_t> spread;
    for (const Stretch& s : stretches[p]) {
      count_plain(codes, s.begin, s.end, mask, rows, spread, code_count);
      // Deleted rows are taken off again, one step per deleted row.
      if (s.body)
        s.body->for_each_deleted(s.begin - s.group_first, s.end - s.group_first,
                                 [&](uint64_t r) { --rows[codes[s.group_first + r] & mask]; });
    }
    slice.first.assign(table_size, UINT64_MAX);
    if (memo) return;
    // The first row of every code met, from the slice's start on.
    uint64_t missing = 0;
    for (uint32_t k = 0; k < table_size; ++k) missing += rows[k] != 0;
    uint64_t* const first = slice.first.data();
    for (const Stretch& s : stretches[p]) {
      for (uint64_t r = s.begin; r < s.end && missing != 0; ++r) {
        if (s.body && s.body->is_deleted(r - s.group_first)) continue;
        uint64_t& at = first[codes[r] & mask];
        if (at == UINT64_MAX) {
          at = r;
          --missing;
        }
      }
      if (missing == 0) break;
    }
  });
  ZARN_TRY(check_cancelled());

  GroupCodeCounts out = added_slices(slices, code_count);
  if (memo) {
    for (uint32_t k = 0; k < code_count; ++k) out.rows[k] -= memo->deleted[k];
    out.first_position = memo->first_live;
    return out;
  }
  if (any_deleted && slice_rows == 0) {
    // Counted with the deleted rows taken off: a second plain count gives
    // what they took, kept for the next statement over this footer.
    std::vector<uint64_t> plain(code_count, 0);
    std::vector<uint32_t> spread;
    count_plain(codes, 0, stored, mask, plain.data(), spread, code_count);
    auto kept = std::make_shared<DeletedCodeCounts>();
    kept->deleted.resize(code_count);
    for (uint32_t k = 0; k < code_count; ++k) kept->deleted[k] = plain[k] - out.rows[k];
    kept->first_live = out.first_position;
    record.deleted_memo.keep(footer, std::move(kept));
  }
  return out;
}

FastPath<GroupCodeCounts> count_wide_group_codes(OnDemandStorage& t, const GroupCodes& record, uint32_t code_count,
                                                 uint64_t slice_rows) {
  if (code_count == 0 || code_count > kMaxWideCountCodes) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(std::optional<ChunkSource> source, ChunkSource::open(t));
  if (!source) return not_applicable;
  const SharedFooter& footer = source->shared_footer();
  const uint64_t stored = stored_row_count(*footer);
  // Counters of 32 bits: no slice holds more rows.
  if (record.wide_codes.size() != stored || stored > UINT32_MAX) return not_applicable;
  const uint32_t table_size = std::bit_ceil(code_count);
  const uint32_t mask = table_size - 1;
  const uint16_t* const low = record.wide_codes.low.data();
  const uint8_t* const high = record.wide_codes.high.data();
  if (record.wide_codes.high.size() != stored) return not_applicable;
  auto code = [low, high, mask](uint64_t r) { return (low[r] | uint32_t{high[r]} << 16) & mask; };
  if (stored == 0) return no_rows(code_count);

  ZARN_ASSIGN_OR_RETURN(bool held, source->hold());
  if (!held) return not_applicable;
  // One slice per worker at most, of eight rows per counter at least: each
  // slice's counters are as many as the codes, zeroed first and added up
  // serially at the end.
  const uint64_t most_slices =
      std::clamp<uint64_t>(stored / (8 * uint64_t{table_size}), 1, std::max<size_t>(1, parallel::concurrency()));
  ZARN_ASSIGN_OR_RETURN(SlicePlan plan, plan_slices(source->map(), *footer, stored, slice_rows, most_slices));
  const std::vector<std::vector<Stretch>>& stretches = plan.stretches;
  struct WideSlice {
    std::vector<uint32_t> rows;
    std::vector<uint64_t> first;
  };
  std::vector<WideSlice> slices(stretches.size());
  parallel::for_each(stretches.size(), [&](size_t p) {
    if (scan_cancelled()) return;
    WideSlice& slice = slices[p];
    slice.rows.assign(table_size, 0);
    slice.first.assign(table_size, UINT64_MAX);
    uint32_t* const rows = slice.rows.data();
    uint64_t* const first = slice.first.data();
    // Counted with each code's first row until every code is met (a code
    // is new rarely, so the test costs little), then counted alone.
    uint64_t unmet = code_count;
    for (const Stretch& s : stretches[p]) {
      const uint64_t end = s.end;
      uint64_t r = s.begin;
      for (; r < end && unmet != 0; ++r) {
        if (s.body && s.body->is_deleted(r - s.group_first)) continue;
        const uint32_t c = code(r);
        if (rows[c]++ == 0) first[c] = r, unmet -= c < code_count;
      }
      const uint64_t counted_alone = r;
      for (; r + 4 <= end; r += 4) {
        ++rows[code(r)];
        ++rows[code(r + 1)];
        ++rows[code(r + 2)];
        ++rows[code(r + 3)];
      }
      for (; r < end; ++r) ++rows[code(r)];
      // Deleted rows counted alone are taken off again, one step per deleted row.
      if (s.body)
        s.body->for_each_deleted(counted_alone - s.group_first, end - s.group_first,
                                 [&](uint64_t d) { --rows[code(s.group_first + d)]; });
    }
  });
  ZARN_TRY(check_cancelled());

  return added_slices(slices, code_count);
}

FastPath<std::shared_ptr<const std::vector<uint64_t>>> deleted_row_bits(OnDemandStorage& t) {
  ZARN_ASSIGN_OR_RETURN(std::optional<ChunkSource> source, ChunkSource::open(t));
  if (!source) return not_applicable;
  const SharedFooter& footer = source->shared_footer();
  if (auto kept = footer->deleted_bits.get()) return kept;
  auto bits = std::make_shared<std::vector<uint64_t>>();
  const std::vector<GroupTask> tasks = group_tasks(*footer);
  if (std::none_of(tasks.begin(), tasks.end(),
                   [&](const GroupTask& k) { return footer->row_groups[k.group].deleted_count != 0; }))
    return footer->deleted_bits.keep(std::move(bits));
  ZARN_ASSIGN_OR_RETURN(bool held, source->hold());
  if (!held) return not_applicable;
  // One spare word the shifts below may reach, always clear past the rows.
  bits->assign((stored_row_count(*footer) + 63) / 64 + 1, 0);
  for (const GroupTask& task : tasks) {
    const RowGroupMeta& g = footer->row_groups[task.group];
    if (g.deleted_count == 0) continue;
    ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(source->map(), g));
    ZARN_ASSIGN_OR_RETURN(GroupBody body, open_group_body(block, g));
    // The deletion vector a word at a time, shifted to the group's first
    // position (a group need not start on a word).
    const Bytes dv = body.deletion_vector();
    const uint64_t first = task.first_position, rows = std::min<uint64_t>(g.row_count, body.rows);
    const unsigned shift = static_cast<unsigned>(first % 64);
    for (uint64_t at = 0; at < rows; at += 64) {
      uint64_t word = bitmap_word(dv, at);
      if (rows - at < 64) word &= (uint64_t{1} << (rows - at)) - 1;
      const uint64_t w = (first + at) / 64;
      (*bits)[w] |= word << shift;
      if (shift != 0) (*bits)[w + 1] |= word >> (64 - shift);
    }
  }
  bits->pop_back();
  return footer->deleted_bits.keep(std::move(bits));
}

}  // namespace zarn::storage
