#include "kernels/fused/fused_group_scan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>
#include <type_traits>
#include <utility>

#include "common/tasks/parallel.h"
#include "kernels/aggregates/group_values.h"
#include "kernels/aggregates/row_masks.h"
#include "storage/chunks/chunk_source.h"
#include "kernels/fused/packed_predicates.h"
#include "storage/api/group_codes.h"

namespace zarn::storage {

namespace {

// What all runs' slot arrays may hold at once.
constexpr uint64_t kRunBytes = uint64_t{64} << 20;
// What the staged float values of one window of groups may take.
constexpr uint64_t kWindowStageBytes = uint64_t{256} << 20;
// The most slots whose float sums are staged (a slot's place in its lane is
// 16 bits).
constexpr uint64_t kMaxStagedSlots = uint64_t{1} << 16;
// The widest code a value lane reads with one 8-byte load.
constexpr unsigned kMaxValueWidth = 56;

// One value column of one group, read for the selected rows only.
struct ValueLane {
  enum class Kind : uint8_t { Absent, Eight, Packed };
  Kind kind = Kind::Absent;
  bool floats = false;
  bool summed = false;  // its float sum is staged
  bool extremes = false;  // its minimum and maximum are kept
  size_t stage = 0;       // its first staged list
  const uint8_t* data = nullptr;
  uint64_t bytes = 0;
  unsigned width = 0;
  int64_t base = 0;
  Bytes nulls;
  bool some_null = false;
  ColumnData decoded;  // holds the values of a decoded chunk

  // base + the row's code; its 8 bytes lie inside the packed area or are
  // read byte by byte at its end.
  int64_t packed(uint64_t r) const {
    if (width == 0) return base;
    const uint64_t bit = r * width, at = bit / 8;
    uint64_t word = 0;
    if (at + 8 <= bytes) word = load_le<uint64_t>(data + at);
    else
      for (uint64_t i = 0; at + i < bytes && i < 8; ++i) word |= uint64_t{data[at + i]} << (8 * i);
    return static_cast<int64_t>(static_cast<uint64_t>(base) + ((word >> (bit % 8)) & ((uint64_t{1} << width) - 1)));
  }
};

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

// The float sums a statement wants are staged by lanes: a slot's lane is
// the low bits of its number (kMaxLanes lanes at most, one a slot while the
// slots are few), and each run lists per lane its selected values in row
// order, each with its slot's place in the lane (slot >> lane bits) when a
// lane holds several slots. A run writes to a few dozen lists rather than
// one a slot: with thousands of groups a list per slot scattered the values
// over tens of megabytes, one cache miss a value. The lanes are then added
// side by side, each slot's values in row order, run after run.
constexpr size_t kMaxLanes = 64;

// Staged values live in blocks of 64 << k entries (k below kBlockClasses):
// the entries' values, then their places. Blocks are kept between scans up
// to kPooledBytes so that a scan's lists land in memory already mapped:
// fresh pages cost a fault each, and the faults of the workers wait on one
// another.
constexpr size_t kBlockClasses = 8;
constexpr uint64_t kPooledBytes = uint64_t{256} << 20;
// The bytes a staged value takes: its value and its place.
constexpr uint64_t kStagedEntryBytes = sizeof(double) + sizeof(uint16_t);

size_t block_entries(size_t size_class) { return size_t{64} << size_class; }
uint16_t* block_places(double* block, size_t size_class) {
  return reinterpret_cast<uint16_t*>(block + block_entries(size_class));
}

class BlockPool {
 public:
  double* take(size_t size_class) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::vector<double*>& free = free_[size_class];
      if (!free.empty()) {
        double* const block = free.back();
        free.pop_back();
        held_ -= bytes(size_class);
        return block;
      }
    }
    // The places take a quarter as many doubles as the values.
    return new double[block_entries(size_class) + block_entries(size_class) / 4];
  }
  // Takes back every block of `spare` (by size class), under one lock.
  void give_all(std::array<std::vector<double*>, kBlockClasses>& spare) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t c = 0; c < kBlockClasses; ++c) {
        while (!spare[c].empty() && held_ + bytes(c) <= kPooledBytes) {
          free_[c].push_back(spare[c].back());
          spare[c].pop_back();
          held_ += bytes(c);
        }
      }
    }
    for (std::vector<double*>& blocks : spare) {
      for (double* block : blocks) delete[] block;
      blocks.clear();
    }
  }

 private:
  static uint64_t bytes(size_t size_class) { return block_entries(size_class) * kStagedEntryBytes; }
  std::mutex mutex_;
  std::array<std::vector<double*>, kBlockClasses> free_;
  uint64_t held_ = 0;
};

BlockPool& block_pool() {
  static BlockPool* pool = new BlockPool();
  return *pool;
}

size_t size_class_of_block(size_t b) { return std::min(b, kBlockClasses - 1); }

// Where the next staged value of a list goes: the list's last block (its
// values and places), the entries it holds and can hold. One count moves per
// value: a lane's next value waits on it alone.
struct ListCursor {
  double* values = nullptr;
  uint16_t* places = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
};

enum class RunState : uint8_t { Ok, NotApplicable, Failed };

struct Run {
  std::vector<uint64_t> rows;
  std::vector<uint64_t> first_position;
  std::vector<uint64_t> counted;    // slot × ranges + range
  std::vector<GroupTotals> values;  // slot × width + column
  // Per summed column and lane (column × lanes + lane): the list's blocks,
  // block b of size class size_class_of_block(b), and its cursor.
  std::vector<std::vector<double*>> staged;
  std::vector<ListCursor> cursors;
  // The run's blocks between windows, by size class, given back to the
  // shared pool when the run ends.
  std::array<std::vector<double*>, kBlockClasses> spare;
  RunState state = RunState::Ok;
  std::optional<Error> error;

  Run() = default;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  Run(Run&&) noexcept = default;
  Run& operator=(Run&&) noexcept = default;
  ~Run() {
    keep_blocks();
    block_pool().give_all(spare);
  }
  // Moves the staged lists' blocks into `spare`.
  void keep_blocks() {
    for (std::vector<double*>& blocks : staged) {
      for (size_t b = 0; b < blocks.size(); ++b) spare[size_class_of_block(b)].push_back(blocks[b]);
      blocks.clear();
    }
  }
};

struct Plan {
  const FileFooter* footer = nullptr;
  const GroupCodeFoldRequest* request = nullptr;
  RowTest test;
  std::vector<size_t> columns;        // every column a group is opened for
  std::vector<size_t> value_columns;  // schema positions
  std::vector<bool> floats;
  std::vector<bool> summed;
  std::vector<bool> extremes;    // per value column: MIN or MAX wanted
  std::vector<size_t> stage_of;  // per summed value column: its place among them
  size_t summed_count = 0;
  uint64_t lanes = 1;         // of the staged float sums: a power of two
  unsigned lane_bits = 0;     // log2(lanes)
  bool shared_lanes = false;  // some lane holds several slots: places are staged
  std::vector<size_t> counted_columns;  // per counted range: its column's schema position
  uint64_t slots = 0;
};

// Opens the next block of a staged list.
[[gnu::noinline]] void grow(Run& run, size_t list) {
  std::vector<double*>& blocks = run.staged[list];
  const size_t size_class = size_class_of_block(blocks.size());
  std::vector<double*>& own = run.spare[size_class];
  double* block;
  if (own.empty()) {
    block = block_pool().take(size_class);
  } else {
    block = own.back();
    own.pop_back();
  }
  blocks.push_back(block);
  run.cursors[list] =
      ListCursor{block, block_places(block, size_class), 0, static_cast<uint32_t>(block_entries(size_class))};
}

// Stages `v` of `slot` in its lane's list of the column whose lists start
// at `stage`; its place only where a lane holds several slots.
// The plan's lanes, held in locals by the caller.
struct LaneShape {
  uint64_t mask;
  unsigned bits;
  bool shared;
};

inline void stage_value(Run& run, ListCursor* cursors, size_t stage, LaneShape lanes, uint64_t slot, double v) {
  const size_t list = stage + (slot & lanes.mask);
  ListCursor& at = cursors[list];
  if (at.count == at.capacity) grow(run, list);
  at.values[at.count] = v;
  if (lanes.shared) at.places[at.count] = static_cast<uint16_t>(slot >> lanes.bits);
  ++at.count;
}

// Folds the selected rows of one group into the run.
Status fold_group(Bytes map, const Plan& plan, const GroupTask& task, Run& run, bool& applicable) {
  const FileFooter& footer = *plan.footer;
  if (group_ruled_out(plan.test, footer, task.group)) return ok_status();
  ZARN_ASSIGN_OR_RETURN(OpenGroup group, open_group(map, footer, task.group, plan.columns));
  FastPath<PackedTest> bound = bind_packed_test(plan.test, group, footer.schema);
  if (bound.is_error()) return std::move(bound).error();
  if (!bound.ok()) {
    applicable = false;
    return ok_status();
  }
  const PackedTest& test = bound.value();
  const size_t width = plan.value_columns.size();
  std::vector<ValueLane> lanes(width);
  for (size_t j = 0; j < width; ++j) {
    lanes[j].floats = plan.floats[j];
    lanes[j].summed = plan.summed[j];
    lanes[j].extremes = plan.extremes[j];
    lanes[j].stage = plan.stage_of[j] * plan.lanes;
    const size_t column = plan.value_columns[j];
    ZARN_TRY(bind_value_lane(group, column, footer.schema.columns[column].second, lanes[j]));
  }
  const size_t ranges = plan.counted_columns.size();
  // Each counted range tested on the stored codes 64 rows at a time, as a
  // WHERE leaf is (NULLs never in range); a form those kernels do not
  // cover reads the values row by row.
  std::vector<PackedTest> range_tests;
  for (size_t k = 0; k < ranges; ++k) {
    const GroupCodeRange& counted_test = plan.request->counted[k];
    RowTest in_range;
    in_range.kind = counted_test.test == CountedTest::IsNull    ? RowTest::Kind::IsNull
                    : counted_test.test == CountedTest::NotNull ? RowTest::Kind::NotNull
                                                                : RowTest::Kind::Match;
    in_range.column = plan.counted_columns[k];
    if (!counted_test.null_test()) in_range.int_range = std::make_pair(counted_test.lo, counted_test.hi);
    FastPath<PackedTest> bound_range = bind_packed_test(in_range, group, footer.schema);
    if (bound_range.is_error()) return std::move(bound_range).error();
    if (!bound_range.ok()) {
      range_tests.clear();
      break;
    }
    range_tests.push_back(std::move(bound_range).value());
  }
  const bool range_words = ranges != 0 && range_tests.size() == ranges;
  std::vector<ValueLane> counted_lanes(range_words ? 0 : ranges);
  for (size_t k = 0; k < counted_lanes.size(); ++k) {
    const size_t column = plan.counted_columns[k];
    const StorageTypeCode code = footer.schema.columns[column].second;
    if (plan.request->counted[k].null_test()) {
      // The validity bits alone, whatever the column's kind.
      const std::optional<ColumnGroup> g = group.column_group(column, code);
      counted_lanes[k].kind = g ? ValueLane::Kind::Eight : ValueLane::Kind::Absent;
      if (g) counted_lanes[k].nulls = g->null_bitmap;
      continue;
    }
    ZARN_TRY(bind_value_lane(group, column, code, counted_lanes[k]));
  }
  // The current word's rows in each counted range.
  std::vector<uint64_t> range_bits(range_words ? ranges : 0);
  uint64_t* const in_range = range_bits.data();

  const GroupCodeFoldRequest& request = *plan.request;
  const uint16_t* first = request.first->codes.data() + task.first_position;
  const uint16_t* second = request.second ? request.second->codes.data() + task.first_position : nullptr;
  const uint64_t k2 = request.second_count;
  const uint64_t rows = group.rows;
  const Bytes deleted = group.has_deletes ? group.body.deletion_vector() : Bytes{};

  // The run's arrays held in locals, so that the stores of a row do not
  // make the next row load them again.
  uint64_t* const counts = run.rows.data();
  uint64_t* const counted = run.counted.data();
  uint64_t* const firsts = run.first_position.data();
  GroupTotals* const totals = run.values.data();
  ListCursor* const cursors = run.cursors.data();
  const LaneShape lane_shape{plan.lanes - 1, plan.lane_bits, plan.shared_lanes};
  const ValueLane* const lane_list = lanes.data();
  const uint64_t first_position = task.first_position;
  auto fold_row = [&](uint64_t r) {
    const uint64_t slot = uint64_t{first[r]} * k2 + (second ? second[r] : 0);
    if (counts[slot]++ == 0 && firsts[slot] == UINT64_MAX) firsts[slot] = first_position + r;
    if (range_words) {
      for (size_t k = 0; k < ranges; ++k) counted[slot * ranges + k] += (in_range[k] >> (r % 64)) & 1;
    }
    for (size_t k = 0; k < counted_lanes.size(); ++k) {
      const ValueLane& lane = counted_lanes[k];
      const GroupCodeRange& range = request.counted[k];
      if (range.null_test()) {
        const bool null = lane.kind == ValueLane::Kind::Absent || bit_at(lane.nulls, r);
        counted[slot * ranges + k] += null == (range.test == CountedTest::IsNull);
        continue;
      }
      if (lane.kind == ValueLane::Kind::Absent || (lane.some_null && bit_at(lane.nulls, r))) continue;
      const int64_t v = lane.kind == ValueLane::Kind::Packed ? lane.packed(r) : load_le<int64_t>(lane.data + 8 * r);
      counted[slot * ranges + k] += v >= range.lo && v <= range.hi;
    }
    GroupTotals* accs = totals + slot * width;
    for (size_t j = 0; j < width; ++j) {
      const ValueLane& lane = lane_list[j];
      if (lane.kind == ValueLane::Kind::Absent) continue;
      if (lane.some_null && bit_at(lane.nulls, r)) continue;
      GroupTotals& acc = accs[j];
      const bool fresh = acc.non_null++ == 0;
      if (lane.floats) {
        const double v = load_le<double>(lane.data + 8 * r);
        if (lane.summed) stage_value(run, cursors, lane.stage, lane_shape, slot, v);
        if (!lane.extremes) continue;
        if (fresh || float_less(v, acc.float_min)) acc.float_min = v;
        if (fresh || float_less(acc.float_max, v)) acc.float_max = v;
      } else {
        const int64_t v = lane.kind == ValueLane::Kind::Packed ? lane.packed(r) : load_le<int64_t>(lane.data + 8 * r);
        acc.int_sum += v;
        if (!lane.extremes) continue;
        if (fresh || v < acc.int_min) acc.int_min = v;
        if (fresh || v > acc.int_max) acc.int_max = v;
      }
    }
  };

  // Inlined into each loop below, so that the loop keeps the arrays it
  // folds into in registers.
  auto for_each_selected = [&](auto&& fold) __attribute__((always_inline)) {
    const uint64_t words = (rows + 63) / 64;
    for (uint64_t w = 0; w < words; ++w) {
      uint64_t bits = packed_test_word(test, w);
      if (rows - 64 * w < 64) bits &= (uint64_t{1} << (rows - 64 * w)) - 1;
      if (!deleted.empty()) bits &= ~bitmap_word(deleted, 64 * w);
      if (bits == 0) continue;
      for (size_t k = 0; k < range_bits.size(); ++k) in_range[k] = packed_test_word(range_tests[k], w);
      for (; bits != 0; bits &= bits - 1) fold(64 * w + static_cast<uint64_t>(std::countr_zero(bits)));
    }
  };

  // One key and one value column without NULLs, the common case, folded by
  // a loop made for the column's form and the totals wanted; the same
  // steps as fold_row.
  if (!second && width == 1 && ranges == 0 && lanes[0].kind != ValueLane::Kind::Absent && !lanes[0].some_null) {
    const ValueLane& lane = lanes[0];
    auto one = [&](auto floats, auto packed, auto summed, auto extremes) {
      for_each_selected([&](uint64_t r) __attribute__((always_inline)) {
        const uint64_t slot = first[r];
        if (counts[slot]++ == 0 && firsts[slot] == UINT64_MAX) firsts[slot] = first_position + r;
        GroupTotals& acc = totals[slot];
        // A staged column's count is its staged values' (add_staged): no
        // count per row unless the extremes need it.
        bool fresh = false;
        if constexpr (!decltype(floats)::value || !decltype(summed)::value || decltype(extremes)::value)
          fresh = acc.non_null++ == 0;
        if constexpr (decltype(floats)::value) {
          const double v = load_le<double>(lane.data + 8 * r);
          if constexpr (decltype(summed)::value)
            stage_value(run, cursors, lane.stage, lane_shape, slot, v);
          if constexpr (decltype(extremes)::value) {
            if (fresh || float_less(v, acc.float_min)) acc.float_min = v;
            if (fresh || float_less(acc.float_max, v)) acc.float_max = v;
          }
        } else {
          int64_t v;
          if constexpr (decltype(packed)::value) v = lane.packed(r);
          else v = load_le<int64_t>(lane.data + 8 * r);
          acc.int_sum += v;
          if constexpr (decltype(extremes)::value) {
            if (fresh || v < acc.int_min) acc.int_min = v;
            if (fresh || v > acc.int_max) acc.int_max = v;
          }
        }
      });
    };
    using T = std::true_type;
    using F = std::false_type;
    const bool packed = lane.kind == ValueLane::Kind::Packed;
    if (lane.floats) {
      if (lane.summed) lane.extremes ? one(T{}, F{}, T{}, T{}) : one(T{}, F{}, T{}, F{});
      else lane.extremes ? one(T{}, F{}, F{}, T{}) : one(T{}, F{}, F{}, F{});
    } else if (packed) {
      lane.extremes ? one(F{}, T{}, F{}, T{}) : one(F{}, T{}, F{}, F{});
    } else {
      lane.extremes ? one(F{}, F{}, F{}, T{}) : one(F{}, F{}, F{}, F{});
    }
    return ok_status();
  }
  // Counts alone (COUNT(*) by one key), with no per-row steps of the
  // general fold's.
  if (!second && width == 0 && ranges == 0) {
    for_each_selected([&](uint64_t r) __attribute__((always_inline)) {
      const uint64_t slot = first[r];
      if (counts[slot]++ == 0 && firsts[slot] == UINT64_MAX) firsts[slot] = first_position + r;
    });
    return ok_status();
  }
  // Counts alone, the ranges' bits read off their words.
  if (!second && width == 0 && range_words) {
    for_each_selected([&](uint64_t r) __attribute__((always_inline)) {
      const uint64_t slot = first[r];
      if (counts[slot]++ == 0 && firsts[slot] == UINT64_MAX) firsts[slot] = first_position + r;
      uint64_t* const out = counted + slot * ranges;
      for (size_t k = 0; k < ranges; ++k) out[k] += (in_range[k] >> (r % 64)) & 1;
    });
    return ok_status();
  }
  for_each_selected(fold_row);
  return ok_status();
}

void start_run(Run& run, const Plan& plan) {
  const size_t width = plan.value_columns.size();
  run.rows.assign(plan.slots, 0);
  run.first_position.assign(plan.slots, UINT64_MAX);
  run.counted.assign(plan.slots * plan.counted_columns.size(), 0);
  run.values.assign(plan.slots * width, GroupTotals{});
  run.keep_blocks();
  run.staged.clear();
  run.staged.resize(plan.summed_count * plan.lanes);
  run.cursors.assign(run.staged.size(), ListCursor{});
  run.state = RunState::Ok;
  run.error.reset();
}

// Adds the runs' staged values of the k-th summed column to the sums, each
// slot's in row order, run after run; the lanes in parallel. The values
// added are counted into `counts`, the column's non-NULL counts.
void add_staged(std::vector<Run>& runs, size_t k, const Plan& plan, std::vector<double>& sums,
                std::vector<uint64_t>& counts) {
  const uint64_t lanes = plan.lanes, slots = plan.slots;
  parallel::for_range(lanes, 1, [&](size_t begin, size_t end) {
    // A lane's slots are every lanes-th: their sums are added in arrays of
    // the lane's own, whose cache lines no other lane writes.
    std::vector<double> lane_sums;
    std::vector<uint64_t> lane_counts;
    for (size_t lane = begin; lane < end && lane < slots; ++lane) {
      const uint64_t places = (slots - lane + lanes - 1) / lanes;
      lane_sums.resize(places);
      lane_counts.resize(places);
      for (uint64_t p = 0; p < places; ++p) {
        lane_sums[p] = sums[(p << plan.lane_bits) | lane];
        lane_counts[p] = counts[(p << plan.lane_bits) | lane];
      }
      const size_t list = k * lanes + lane;
      for (Run& run : runs) {
        const std::vector<double*>& blocks = run.staged[list];
        for (size_t b = 0; b < blocks.size(); ++b) {
          const size_t size_class = size_class_of_block(b);
          const double* const values = blocks[b];
          const uint16_t* const in = block_places(blocks[b], size_class);
          const size_t n = b + 1 < blocks.size() ? block_entries(size_class)
                                                 : run.cursors[list].count;
          if (!plan.shared_lanes) {
            // The lane's one slot, in a register.
            double acc = lane_sums[0];
            for (size_t i = 0; i < n; ++i) acc += values[i];
            lane_sums[0] = acc;
            lane_counts[0] += n;
            continue;
          }
          // A stretch of one slot's values is added in a register: a lane
          // of one slot would otherwise wait on a store and a load of the
          // same sum at every value.
          for (size_t i = 0; i < n;) {
            const uint16_t place = in[i];
            double acc = lane_sums[place];
            const size_t from = i;
            do acc += values[i++];
            while (i < n && in[i] == place);
            lane_sums[place] = acc;
            lane_counts[place] += i - from;
          }
        }
        // The blocks stay with the run (see Run::spare).
      }
      for (uint64_t p = 0; p < places; ++p) {
        sums[(p << plan.lane_bits) | lane] = lane_sums[p];
        counts[(p << plan.lane_bits) | lane] = lane_counts[p];
      }
    }
  });
}

}  // namespace

FastPath<GroupCodeFold> fused_fold_group_codes(OnDemandStorage& t, const GroupCodeFoldRequest& request,
                                               const FusedWhere* where) {
  if (!request.where == !where || request.filter) return not_applicable;
  FastPath<SharedFooter> checked = fold_footer(t, request);
  if (!checked.applicable()) return not_applicable;
  if (!checked.ok()) return std::move(checked).error();
  const SharedFooter footer = std::move(checked).value();
  const uint64_t slots = uint64_t{request.first_count} * request.second_count;

  Plan plan;
  plan.footer = footer.get();
  plan.request = &request;
  plan.slots = slots;
  std::optional<RowTest> test =
      where ? compile_fused_where(*where, footer->schema) : compile_row_test(*request.where, footer->schema);
  if (!test) return not_applicable;
  plan.test = std::move(*test);
  row_test_columns(plan.test, plan.columns);
  std::optional<FoldColumns> columns = fold_columns(footer->schema, request);
  // The packed range tests here compare signed integers only: no Boolean
  // or UInt64 column.
  if (!columns || columns->float_ranges) return not_applicable;
  for (size_t k = 0; k < columns->counted.size(); ++k) {
    const StorageTypeCode code = footer->schema.columns[columns->counted[k]].second;
    if (!request.counted[k].null_test() && (code == type_code::kBool || code == type_code::kUInt64))
      return not_applicable;
  }
  plan.value_columns = std::move(columns->values);
  plan.floats = std::move(columns->floats);
  plan.counted_columns = std::move(columns->counted);
  for (size_t j = 0; j < plan.value_columns.size(); ++j) {
    plan.summed.push_back(plan.floats[j] && j < request.float_sums.size() && request.float_sums[j]);
    plan.extremes.push_back(request.extremes.empty() || (j < request.extremes.size() && request.extremes[j]));
  }
  // Every column a group is opened for, once.
  for (const std::vector<size_t>* read : {&plan.value_columns, &plan.counted_columns})
    for (size_t position : *read)
      if (std::find(plan.columns.begin(), plan.columns.end(), position) == plan.columns.end())
        plan.columns.push_back(position);
  const size_t ranges = plan.counted_columns.size();
  const size_t width = plan.value_columns.size();
  const size_t summed = static_cast<size_t>(std::count(plan.summed.begin(), plan.summed.end(), true));
  plan.stage_of.assign(width, 0);
  for (size_t j = 0; j < width; ++j)
    if (plan.summed[j]) plan.stage_of[j] = plan.summed_count++;
  if (summed != 0 && slots > kMaxStagedSlots) return not_applicable;
  while (plan.lanes < kMaxLanes && plan.lanes < slots) {
    plan.lanes *= 2;
    ++plan.lane_bits;
  }
  plan.shared_lanes = slots > plan.lanes;

  ZARN_ASSIGN_OR_RETURN(std::optional<MappedTable> mapped, MappedTable::lock(t));
  if (!mapped) return not_applicable;
  const Bytes map = mapped->bytes();
  const std::vector<GroupTask> tasks = group_tasks(*footer);

  GroupCodeFold fold(slots, plan.floats, ranges);
  std::vector<std::vector<double>> sums(width);
  std::vector<std::vector<uint64_t>> staged_counts(width);
  for (size_t j = 0; j < width; ++j) {
    if (!plan.summed[j]) continue;
    sums[j].assign(slots, 0.0);
    staged_counts[j].assign(slots, 0);
  }

  // Windows of consecutive groups whose staged values fit; within one, runs
  // of consecutive groups, as many as the workers and the arrays allow.
  const uint64_t per_row = summed * kStagedEntryBytes;
  const uint64_t run_bytes = slots * (16 + 8 * ranges + width * sizeof(GroupTotals)) + 1;
  const size_t most_runs = static_cast<size_t>(std::max<uint64_t>(1, kRunBytes / run_bytes));
  std::vector<Run> runs;
  for (size_t begin = 0; begin < tasks.size();) {
    size_t end = begin;
    uint64_t window_rows = 0;
    while (end < tasks.size()) {
      const uint64_t rows = footer->row_groups[tasks[end].group].row_count;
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
    for (const Run& run : runs) {
      for (uint64_t s = 0; s < slots; ++s) {
        if (run.rows[s] == 0) continue;
        if (fold.rows[s] == 0) fold.first_position[s] = run.first_position[s];
        fold.rows[s] += run.rows[s];
        for (size_t k = 0; k < ranges; ++k) fold.counted[s * ranges + k] += run.counted[s * ranges + k];
        for (size_t j = 0; j < width; ++j) add_later(fold.values[s * width + j], run.values[s * width + j]);
      }
    }
    for (size_t j = 0; j < width; ++j)
      if (plan.summed[j]) add_staged(runs, plan.stage_of[j], plan, sums[j], staged_counts[j]);
    begin = end;
  }
  for (size_t j = 0; j < width; ++j) {
    if (!plan.summed[j]) continue;
    for (uint64_t s = 0; s < slots; ++s) {
      fold.values[s * width + j].float_sum = sums[j][s];
      fold.values[s * width + j].non_null = staged_counts[j][s];
    }
  }
  return fold;
}

}  // namespace zarn::storage
