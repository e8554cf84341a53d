/*
 * Groups rows by one or two precomputed code lists and folds counts, first positions, minima,
 * maxima and sums per group, reading the mapped table file directly. A request that does not fit
 * is answered with not applicable. Otherwise the row groups are cut into windows, and each window
 * into runs that are folded in parallel into arrays of their own. Runs are then merged in row
 * order. Float values to be summed are set aside during the fold and added afterwards in row
 * order, so the sums do not depend on how the work was split.
 */
#include "storage/fused/fused_group_scan.h"

#include <algorithm>
#include <bit>

#include "common/parallel.h"
#include "storage/aggregates/group_values.h"
#include "storage/aggregates/row_masks.h"
#include "storage/file/format/chunk_decoding.h"
#include "storage/file/format/chunk_encoding.h"
#include "storage/file/mmap_scan/column_walk.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/row_group_walk.h"
#include "storage/fused/packed_predicates.h"
#include "storage/groups/group_codes_tasks.h"

namespace zarn::storage {

namespace {

// The most code combinations accepted, 262144. It bounds the arrays and lets a slot number fit the
// 32 bits used when staging.
constexpr uint64_t kMaxSlots = uint64_t{1} << 18;
// What all runs' slot arrays may hold at once.
constexpr uint64_t kRunBytes = uint64_t{64} << 20;
// What the staged float values of one window of groups may take.
constexpr uint64_t kWindowStageBytes = uint64_t{256} << 20;
// The widest code a value lane reads with one 8-byte load.
constexpr unsigned kMaxValueWidth = 56;

// One value column of one group, read for the selected rows only.
struct ValueLane {
  // Absent means the group lacks the column, so each row counts as NULL. Eight means plain 8-byte
  // values, in the mapping or in `decoded`. Packed means bit-packed integer codes above a base.
  enum class Kind : uint8_t { Absent, Eight, Packed };
  Kind kind = Kind::Absent;
  bool floats = false;
  bool summed = false;  // its float sum is staged
  // Points into the mapping or into `decoded`, so it is valid only while both the mapping and this
  // lane live.
  const uint8_t* data = nullptr;
  uint64_t bytes = 0;
  unsigned width = 0;
  int64_t base = 0;
  Bytes nulls;
  // False lets the fold skip the bit test for each row.
  bool some_null = false;
  ColumnData decoded;  // holds the values of a decoded chunk

  // base + the row's code; its 8 bytes lie inside the packed area or are
  // read byte by byte at its end.
  int64_t packed(uint64_t r) const {
    // Width 0 stores no codes: every row equals the base.
    if (width == 0) return base;
    // For width 5 and row 13 the code starts at bit 65, which is byte 8, shifted by 1. The shift
    // is at most 7, so a code of up to 56 bits always lies within the 8 bytes loaded.
    const uint64_t bit = r * width, at = bit / 8;
    uint64_t word = 0;
    if (at + 8 <= bytes) word = load_le<uint64_t>(data + at);
    else
      for (uint64_t i = 0; at + i < bytes && i < 8; ++i) word |= uint64_t{data[at + i]} << (8 * i);
    // The addition is unsigned because it may wrap, which would be undefined for signed integers.
    return static_cast<int64_t>(static_cast<uint64_t>(base) + ((word >> (bit % 8)) & ((uint64_t{1} << width) - 1)));
  }
};

// Picks the cheapest way to read the column: values in place, then packed codes, then a full
// decode. `lane.floats` must be set before the call, as it rules out the packed form and selects
// the decoded kind.
Status bind_value_lane(const OpenGroup& group, size_t column, StorageTypeCode code, ValueLane& lane) {
  const std::optional<ColumnGroup> g = group.column_group(column, code);
  lane.kind = ValueLane::Kind::Absent;
  if (!g) return ok_status();  // written before the column existed: NULL
  lane.nulls = g->null_bitmap;
  lane.some_null = std::any_of(lane.nulls.begin(), lane.nulls.end(), [](uint8_t b) { return b != 0; });
  if (const uint8_t* values = plain_eight_byte_values(*g)) {
    lane.kind = ValueLane::Kind::Eight;
    lane.data = values;
    return ok_status();
  }
  if (!lane.floats && g->encoded && !g->chunk.empty() &&
      g->chunk[0] == static_cast<uint8_t>(ChunkEncoding::BitPackInt64)) {
    const Bytes payload = g->chunk.subspan(1);
    const std::optional<BitPackHeader> h = complete_bitpack(payload);
    // A header that covers too few rows, or codes wider than one load can read, go to the decoder
    // below.
    if (h && h->rows >= g->rows && h->width <= kMaxValueWidth) {
      lane.kind = ValueLane::Kind::Packed;
      lane.data = payload.data() + kBitPackHeader;
      lane.bytes = h->packed_bytes;
      lane.width = h->width;
      lane.base = h->base;
      return ok_status();
    }
  }
  // Every other form (and the damaged ones, whose errors the decoder gives).
  ZARN_ASSIGN_OR_RETURN(lane.decoded, g->decode());
  if (lane.floats) {
    const auto* v = lane.decoded.get_if<ColumnData::Float64>();
    // The fold reads 8 bytes per row with no bounds check, so a short column has to be refused
    // here.
    if (!v || v->values.size() < g->rows) return short_chunk_error();
    lane.data = reinterpret_cast<const uint8_t*>(v->values.data());
  } else {
    const auto* v = lane.decoded.get_if<ColumnData::Int64>();
    if (!v || v->values.size() < g->rows) return short_chunk_error();
    lane.data = reinterpret_cast<const uint8_t*>(v->values.data());
  }
  lane.kind = ValueLane::Kind::Eight;
  return ok_status();
}

// The selected values of one summed column of a run, in row order.
struct Staged {
  // Entry i of both lists comes from the same row.
  std::vector<uint32_t> slots;
  std::vector<double> values;
};

// A run stops at its first group that is not Ok, and the state tells the caller why.
enum class RunState : uint8_t { Ok, NotApplicable, Failed };

// The partial result of a stretch of consecutive groups. Only one task writes to it, so no locking
// is needed.
struct Run {
  std::vector<uint64_t> rows;
  // UINT64_MAX until the slot gets its first row.
  std::vector<uint64_t> first_position;
  std::vector<GroupTotals> values;  // slot × width + column
  std::vector<Staged> staged;       // per value column (used for the summed ones)
  RunState state = RunState::Ok;
  std::optional<Error> error;
};

// Settled before the parallel part and only read by the runs. The footer and the request are
// borrowed and must outlive it.
struct Plan {
  const FileFooter* footer = nullptr;
  const GroupCodeFoldRequest* request = nullptr;
  RowTest test;
  std::vector<size_t> columns;        // every column a group is opened for
  std::vector<size_t> value_columns;  // schema positions
  // This and `summed` run parallel to `value_columns`.
  std::vector<bool> floats;
  std::vector<bool> summed;
  uint64_t slots = 0;
};

// Folds the selected rows of one group into the run.
Status fold_group(Bytes map, const Plan& plan, const GroupTask& task, Run& run, bool& applicable) {
  const FileFooter& footer = *plan.footer;
  // A group that the test excludes as a whole is skipped before it is opened.
  if (group_ruled_out(plan.test, footer, task.group)) return ok_status();
  ZARN_ASSIGN_OR_RETURN(OpenGroup group, open_group(map, footer, task.group, plan.columns));
  FastPath<PackedTest> bound = bind_packed_test(plan.test, group, footer.schema);
  if (bound.is_error()) return std::move(bound).error();
  if (!bound.ok()) {
    // Not an error: the test cannot be evaluated on this group's stored form, so the whole fold is
    // given up with not applicable.
    applicable = false;
    return ok_status();
  }
  const PackedTest& test = bound.value();
  const size_t width = plan.value_columns.size();
  std::vector<ValueLane> lanes(width);
  for (size_t j = 0; j < width; ++j) {
    lanes[j].floats = plan.floats[j];
    lanes[j].summed = plan.summed[j];
    const size_t column = plan.value_columns[j];
    ZARN_TRY(bind_value_lane(group, column, footer.schema.columns[column].second, lanes[j]));
  }

  const GroupCodeFoldRequest& request = *plan.request;
  // The code lists cover all stored rows of the table. Shifting them by the group's first position
  // lets them be indexed by the row number within the group.
  const uint16_t* first = request.first->codes.data() + task.first_position;
  const uint16_t* second = request.second ? request.second->codes.data() + task.first_position : nullptr;
  const uint64_t k2 = request.second_count;
  const uint64_t rows = group.rows;
  const Bytes deleted = group.has_deletes ? group.body.deletion_vector() : Bytes{};

  auto fold_row = [&](uint64_t r) {
    // With a second count of 4, codes 3 and 2 give slot 3 * 4 + 2 = 14. Codes below their counts
    // keep the slot below `plan.slots`.
    const uint64_t slot = uint64_t{first[r]} * k2 + (second ? second[r] : 0);
    // Rows arrive in ascending order, so the first one to reach a slot has its lowest position in
    // this run.
    if (run.rows[slot]++ == 0 && run.first_position[slot] == UINT64_MAX)
      run.first_position[slot] = task.first_position + r;
    GroupTotals* accs = run.values.data() + slot * width;
    for (size_t j = 0; j < width; ++j) {
      const ValueLane& lane = lanes[j];
      if (lane.kind == ValueLane::Kind::Absent) continue;
      if (lane.some_null && bit_at(lane.nulls, r)) continue;
      GroupTotals& acc = accs[j];
      // The first non-null value sets both minimum and maximum, so their initial contents never
      // take part in a comparison.
      const bool fresh = acc.non_null++ == 0;
      if (lane.floats) {
        const double v = load_le<double>(lane.data + 8 * r);
        // Float addition depends on order, so the value is only recorded here and added later.
        // Integers are summed at once.
        if (lane.summed) {
          run.staged[j].slots.push_back(static_cast<uint32_t>(slot));
          run.staged[j].values.push_back(v);
        }
        if (fresh || float_less(v, acc.float_min)) acc.float_min = v;
        if (fresh || float_less(acc.float_max, v)) acc.float_max = v;
      } else {
        const int64_t v = lane.kind == ValueLane::Kind::Packed ? lane.packed(r) : load_le<int64_t>(lane.data + 8 * r);
        acc.int_sum += v;
        if (fresh || v < acc.int_min) acc.int_min = v;
        if (fresh || v > acc.int_max) acc.int_max = v;
      }
    }
  };

  const uint64_t words = (rows + 63) / 64;
  for (uint64_t w = 0; w < words; ++w) {
    uint64_t bits = packed_test_word(test, w);
    // Clears the bits past the last row. With 70 rows the second word has 6 rows left, and the
    // mask is 0x3F.
    if (rows - 64 * w < 64) bits &= (uint64_t{1} << (rows - 64 * w)) - 1;
    if (!deleted.empty()) bits &= ~bitmap_word(deleted, 64 * w);
    // Takes the lowest set bit and clears it each time, so rows are folded in ascending order,
    // which the first positions and staged lists rely on.
    for (; bits != 0; bits &= bits - 1) fold_row(64 * w + static_cast<uint64_t>(std::countr_zero(bits)));
  }
  return ok_status();
}

// Runs are reused from window to window, so everything from the last one must be cleared before
// the first group is folded.
void start_run(Run& run, const Plan& plan) {
  const size_t width = plan.value_columns.size();
  run.rows.assign(plan.slots, 0);
  run.first_position.assign(plan.slots, UINT64_MAX);
  run.values.assign(plan.slots * width, GroupTotals{});
  run.staged.assign(width, Staged{});
  run.state = RunState::Ok;
  run.error.reset();
}

// Adds the runs' staged values of column j to the sums, slot by slot in
// row order: each run's values are first sorted by slot (stably), then the
// slots are summed in parallel, run after run.
void add_staged(std::vector<Run>& runs, size_t j, uint64_t slots, std::vector<double>& sums) {
  std::vector<std::vector<uint64_t>> starts(runs.size());
  std::vector<std::vector<double>> sorted(runs.size());
  parallel::for_each(runs.size(), [&](size_t p) {
    Staged& s = runs[p].staged[j];
    std::vector<uint64_t>& start = starts[p];
    // A counting sort: after the running sum, `start[k]` is where slot k begins and `start[k + 1]`
    // where it ends. Staged slots {1, 0, 1} with two slots give {0, 1, 3}, and values {a, b, c}
    // become {b, a, c}.
    start.assign(slots + 1, 0);
    for (uint32_t slot : s.slots) ++start[slot + 1];
    for (uint64_t k = 0; k < slots; ++k) start[k + 1] += start[k];
    std::vector<uint64_t> next(start.begin(), start.end() - 1);
    sorted[p].resize(s.values.size());
    for (size_t i = 0; i < s.values.size(); ++i) sorted[p][next[s.slots[i]]++] = s.values[i];
    // Frees the staged lists as soon as they are sorted, so both copies exist only briefly.
    s = Staged{};
  });
  parallel::for_range(slots, 64, [&](size_t begin, size_t end) {
    for (size_t slot = begin; slot < end; ++slot) {
      // Continues from the sum of the earlier windows, so the additions happen in the same
      // sequence as in one pass over the rows. Each slot belongs to one task, so the writes do not
      // collide.
      double sum = sums[slot];
      for (size_t p = 0; p < runs.size(); ++p)
        for (uint64_t i = starts[p][slot]; i < starts[p][slot + 1]; ++i) sum += sorted[p][i];
      sums[slot] = sum;
    }
  });
}

}  // namespace

FastPath<GroupCodeFold> fused_fold_group_codes(OnDemandStorage& t, const GroupCodeFoldRequest& request,
                                               const FusedWhere* where) {
  // Exactly one of the two conditions must be given: the first test refuses both and neither.
  if (!request.where == !where || request.filter || !request.counted.empty()) return not_applicable;
  if (!request.first || request.first_count == 0 || request.second_count == 0) return not_applicable;
  const uint64_t slots = uint64_t{request.first_count} * request.second_count;
  if (slots > kMaxSlots) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(SharedFooter footer, load_footer_cached(t));
  if (!footer) return not_applicable;
  const uint64_t stored = stored_row_count(*footer);
  // Each list needs one code per stored row, because the fold indexes them by stored position
  // without a check.
  if (request.first->codes.size() != stored || (request.second && request.second->codes.size() != stored))
    return not_applicable;

  Plan plan;
  plan.footer = footer.get();
  plan.request = &request;
  plan.slots = slots;
  std::optional<RowTest> test =
      where ? compile_fused_where(*where, footer->schema) : compile_row_test(*request.where, footer->schema);
  if (!test) return not_applicable;
  plan.test = std::move(*test);
  row_test_columns(plan.test, plan.columns);
  for (size_t j = 0; j < request.values.size(); ++j) {
    const std::optional<size_t> position = footer->schema.column_index(request.values[j]);
    if (!position) return not_applicable;
    const StorageTypeCode code = footer->schema.columns[*position].second;
    if (code != type_code::kInt64 && code != type_code::kFloat64) return not_applicable;
    const bool floats = code == type_code::kFloat64;
    plan.value_columns.push_back(*position);
    plan.floats.push_back(floats);
    // A `float_sums` list shorter than the values means no sum for the rest.
    plan.summed.push_back(floats && j < request.float_sums.size() && request.float_sums[j]);
    // A value column that the test also reads is listed only once.
    if (std::find(plan.columns.begin(), plan.columns.end(), *position) == plan.columns.end())
      plan.columns.push_back(*position);
  }
  const size_t width = plan.value_columns.size();
  const size_t summed = static_cast<size_t>(std::count(plan.summed.begin(), plan.summed.end(), true));

  // The lanes point straight into this mapping, so it must stay in scope until the last window is
  // folded.
  ZARN_ASSIGN_OR_RETURN(std::optional<MappedTable> mapped, MappedTable::lock(t));
  if (!mapped) return not_applicable;
  const Bytes map = mapped->bytes();
  const std::vector<GroupTask> tasks = group_tasks(*footer);

  GroupCodeFold fold;
  fold.slots = slots;
  fold.float_values = plan.floats;
  fold.rows.assign(slots, 0);
  fold.first_position.assign(slots, UINT64_MAX);
  fold.values.assign(slots * width, GroupTotals{});
  // Only summed columns get an array; the others stay empty and are not read.
  std::vector<std::vector<double>> sums(width);
  for (size_t j = 0; j < width; ++j)
    if (plan.summed[j]) sums[j].assign(slots, 0.0);

  // Windows of consecutive groups whose staged values fit; within one, runs
  // of consecutive groups, as many as the workers and the arrays allow.
  const uint64_t per_row = summed == 0 ? 0 : summed * (sizeof(double) + sizeof(uint32_t));
  // The 16 bytes are the row count and first position of a slot. At 262144 slots and no value
  // columns a run takes 4194305 bytes, so at most 15 runs are used.
  const uint64_t run_bytes = slots * (16 + width * sizeof(GroupTotals)) + 1;
  const size_t most_runs = static_cast<size_t>(std::max<uint64_t>(1, kRunBytes / run_bytes));
  std::vector<Run> runs;
  for (size_t begin = 0; begin < tasks.size();) {
    size_t end = begin;
    uint64_t window_rows = 0;
    while (end < tasks.size()) {
      const uint64_t rows = footer->row_groups[tasks[end].group].row_count;
      // The first group is accepted whatever its size, otherwise a very large one would leave the
      // window empty and the outer loop stuck.
      if (end > begin && per_row != 0 && (window_rows + rows) * per_row > kWindowStageBytes) break;
      window_rows += rows;
      ++end;
    }
    const size_t count = end - begin;
    const size_t run_count =
        std::max<size_t>(1, std::min<size_t>({count, 2 * parallel::concurrency(), most_runs}));
    runs.resize(run_count);
    parallel::for_each(run_count, [&](size_t p) {
      Run& run = runs[p];
      start_run(run, plan);
      // Splits the window into consecutive, nearly equal parts: 10 groups in 4 runs are cut at 0,
      // 2, 5, 7 and 10.
      const size_t from = begin + count * p / run_count, to = begin + count * (p + 1) / run_count;
      for (size_t i = from; i < to && run.state == RunState::Ok; ++i) {
        if (scan_cancelled()) return;
        bool applicable = true;
        Status status = fold_group(map, plan, tasks[i], run, applicable);
        if (!status.ok()) {
          run.state = RunState::Failed;
          run.error = std::move(status).error();
        } else if (!applicable) {
          run.state = RunState::NotApplicable;
        }
      }
    });
    // The first trouble in row order decides.
    for (Run& run : runs) {
      if (run.state == RunState::Failed) return std::move(*run.error);
      if (run.state == RunState::NotApplicable) return not_applicable;
    }
    // Runs are merged in row order, so the first run with rows in a slot supplies its first
    // position, and `add_later` always receives the later part second.
    for (const Run& run : runs) {
      for (uint64_t s = 0; s < slots; ++s) {
        if (run.rows[s] == 0) continue;
        if (fold.rows[s] == 0) fold.first_position[s] = run.first_position[s];
        fold.rows[s] += run.rows[s];
        for (size_t j = 0; j < width; ++j) add_later(fold.values[s * width + j], run.values[s * width + j]);
      }
    }
    // Must happen before the next window, whose runs clear the staged values.
    for (size_t j = 0; j < width; ++j)
      if (plan.summed[j]) add_staged(runs, j, slots, sums[j]);
    begin = end;
  }
  // The float sums were kept apart from the merged totals and are put in place once all windows
  // are done.
  for (size_t j = 0; j < width; ++j) {
    if (!plan.summed[j]) continue;
    for (uint64_t s = 0; s < slots; ++s) fold.values[s * width + j].float_sum = sums[j][s];
  }
  return fold;
}

}  // namespace zarn::storage
