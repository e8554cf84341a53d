// Float sums per group that equal a serial fold's bit for bit (each group's
// values added in row order) while the workers share the adding: a stretch
// of rows, folded on any worker, lists its rows' (group, value) pairs lane
// by lane, each lane's pairs in row order; a group keeps one lane for the
// whole fold, so the lanes then add their own pairs side by side, stretch
// after stretch in row order, and no group's sum is ever split. Or, over
// rows whose values stay in the caches, each lane picks its own groups'
// rows straight out of the codes (lane_rows), listing nothing.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/memory.h"
#include "common/tasks/parallel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarn::storage {

// Lanes of a fold: a power of two (a group's lane is its number's low
// bits), at least one per worker, at most 64.
inline size_t float_sum_lanes() {
  size_t lanes = 1;
  while (lanes < parallel::concurrency() && lanes < 64) lanes *= 2;
  return lanes;
}

// Lanes of the float sums: each reads every code and most cache lines of
// the values, so that past a few lanes the reading costs more than the
// adding they share; half the workers' lanes, at least two.
inline size_t picking_lanes() { return std::max<size_t>(2, float_sum_lanes() / 2); }

// Of 64 codes from `codes`, those whose low bits (`lane_bits`) are `lane`,
// as bits.
inline uint64_t lane_rows(const uint16_t* codes, uint16_t lane_bits, uint16_t lane) {
#if defined(__SSE2__)
  const __m128i bits = _mm_set1_epi16(static_cast<short>(lane_bits)), want = _mm_set1_epi16(static_cast<short>(lane));
  uint64_t out = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + 16 * k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + 16 * k + 8));
    const __m128i match = _mm_packs_epi16(_mm_cmpeq_epi16(_mm_and_si128(a, bits), want),
                                          _mm_cmpeq_epi16(_mm_and_si128(b, bits), want));
    out |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(match))} << (16 * k);
  }
  return out;
#else
  uint64_t out = 0;
  for (int i = 0; i < 64; ++i) out |= uint64_t{(codes[i] & lane_bits) == lane} << i;
  return out;
#endif
}

// One stretch's pairs, lane by lane: lane l's are [start[l], start[l + 1]).
struct LanePairs {
  std::vector<uint32_t> start;
  memory::ScratchVector<uint32_t> group;  // the stretch's own numbering of its groups
  memory::ScratchVector<double> value;
  // Set by a caller whose groups' lanes are their numbers' low bits (lane =
  // group % lanes): a stretch of few enough groups (256 a lane at most) then
  // names each pair's group by its place in its lane, one byte (group /
  // lanes), so that the lanes read 9 bytes a pair rather than 12.
  bool low_bit_lanes = false;

  // Lists rows [0, rows): row r belongs to group group_of(r), in lane
  // lane_of(group), with value value_of(r), unless skip(r) (a row without a
  // group or with a NULL value). Memory is kept from use to use.
  // Kept out of line: inside a large caller its loops lose their registers.
  template <class GroupOf, class LaneOf, class ValueOf, class Skip>
  [[gnu::noinline]] void fill(size_t lanes, uint64_t rows, GroupOf group_of, LaneOf lane_of, ValueOf value_of, Skip skip) {
    only.clear();
    place.clear();
    start.assign(lanes + 1, 0);
    uint32_t* const counts = start.data() + 1;
    for (uint64_t r = 0; r < rows; ++r)
      if (!skip(r)) ++counts[lane_of(group_of(r))];
    scatter(lanes, rows, group_of, lane_of, value_of, skip);
  }

  // As fill, for a caller that knows each group's listed rows already:
  // count_of(g) of groups [0, groups) is the number of rows of group g that
  // skip(r) keeps. The lanes' sizes then come from the groups, and the rows
  // are read once (a fold of few groups saves a whole pass). The rows of
  // lane `dropped` (kNoLane: none), whose groups' count_of is 0, are listed
  // nowhere, so that a lane whose sums nobody wants costs no listing.
  static constexpr size_t kNoLane = SIZE_MAX;
  template <class CountOf, class GroupOf, class LaneOf, class ValueOf, class Skip>
  [[gnu::noinline]] void fill_counted(size_t lanes, size_t groups, CountOf count_of, uint64_t rows, GroupOf group_of,
                                      LaneOf lane_of, ValueOf value_of, Skip skip, size_t dropped = kNoLane) {
    if (dropped < lanes) {
      fill_counted_as<true>(lanes, groups, count_of, rows, group_of, lane_of, value_of, skip, dropped);
      return;
    }
    fill_counted_as<false>(lanes, groups, count_of, rows, group_of, lane_of, value_of, skip, 0);
  }

  // Adds lane l's pairs, in row order, to sum_of(group). A run of one
  // group's pairs is added in a register: a lane of one or two groups would
  // otherwise wait on a store and a load of the same sum at every pair.
  // Kept out of line, as fill is.
  template <class SumOf>
  [[gnu::noinline]] void add_lane(size_t l, SumOf sum_of) const {
    if (l + 1 >= start.size()) return;
    const uint32_t end = start[l + 1];
    if (!only.empty()) {
      if (start[l] == end) return;
      double& sum = sum_of(only[l]);
      double acc = sum;
      for (uint32_t i = start[l]; i < end; ++i) acc += value[i];
      sum = acc;
      return;
    }
    if (!place.empty()) {
      const uint8_t* const in = place.data();
      const auto lanes = static_cast<uint32_t>(start.size() - 1);
      for (uint32_t i = start[l]; i < end;) {
        const uint8_t p = in[i];
        double& sum = sum_of(uint32_t{p} * lanes + static_cast<uint32_t>(l));
        double acc = sum;
        do acc += value[i++];
        while (i < end && in[i] == p);
        sum = acc;
      }
      return;
    }
    for (uint32_t i = start[l]; i < end;) {
      const uint32_t g = group[i];
      double& sum = sum_of(g);
      double acc = sum;
      do acc += value[i++];
      while (i < end && group[i] == g);
      sum = acc;
    }
  }

 private:
  static constexpr uint32_t kNoGroup = UINT32_MAX;
  // Lane l's one group, when every lane has rows of one group at most (its
  // pairs then list values alone); else empty.
  std::vector<uint32_t> only;
  // Each pair's group / lanes, when listed so (see low_bit_lanes); else empty.
  memory::ScratchVector<uint8_t> place;

  template <bool Drop, class CountOf, class GroupOf, class LaneOf, class ValueOf, class Skip>
  [[gnu::always_inline]] void fill_counted_as(size_t lanes, size_t groups, CountOf count_of, uint64_t rows,
                                              GroupOf group_of, LaneOf lane_of, ValueOf value_of, Skip skip,
                                              size_t dropped) {
    place.clear();
    start.assign(lanes + 1, 0);
    // When no lane has rows of two groups, its pairs need not name theirs.
    only.assign(lanes, kNoGroup);
    bool one_each = true;
    for (size_t g = 0; g < groups; ++g) {
      const uint32_t count = count_of(g);
      if (count == 0) continue;
      const size_t l = lane_of(static_cast<uint32_t>(g));
      start[l + 1] += count;
      one_each &= only[l] == kNoGroup;
      only[l] = static_cast<uint32_t>(g);
    }
    if (one_each) {
      scatter_values<Drop>(lanes, rows, group_of, lane_of, value_of, skip, dropped);
      return;
    }
    only.clear();
    if (low_bit_lanes && groups <= 256 * lanes) {
      scatter_places<Drop>(lanes, rows, group_of, value_of, skip, dropped);
      return;
    }
    scatter<Drop>(lanes, rows, group_of, lane_of, value_of, skip, dropped);
  }

  // Turns start[1..] from counts into ends, sizes the lists and sets each
  // lane's cursor.
  uint32_t* cursors(size_t lanes, uint32_t* at, bool groups, bool places) {
    for (size_t l = 0; l < lanes; ++l) start[l + 1] += start[l];
    value.resize(start[lanes]);
    if (groups) group.resize(start[lanes]);
    if (places) place.resize(start[lanes]);
    std::copy(start.begin(), start.begin() + static_cast<ptrdiff_t>(lanes), at);
    return at;
  }
  // Calls list(r, group) for each row r not skipped, in row order; with
  // Drop, not for the rows of lane `dropped` either. Those are told apart
  // 64 rows at a time without a branch, and passed over a word of bits at
  // a time: when they are most rows, a test per row would mispredict and
  // listing them anyway would chain each row on the last one's cursor.
  template <bool Drop, class GroupOf, class LaneOf, class Skip, class List>
  [[gnu::always_inline]] static void each_listed(uint64_t rows, GroupOf group_of, LaneOf lane_of, Skip skip,
                                                 size_t dropped, List list) {
    if constexpr (!Drop) {
      for (uint64_t r = 0; r < rows; ++r)
        if (!skip(r)) list(r, group_of(r));
    } else {
      for (uint64_t from = 0; from < rows; from += 64) {
        const uint64_t n = std::min<uint64_t>(64, rows - from);
        uint64_t bits = 0;
        for (uint64_t k = 0; k < n; ++k)
          bits |= uint64_t{!skip(from + k) && lane_of(group_of(from + k)) != dropped} << k;
        for (; bits != 0; bits &= bits - 1) {
          const uint64_t r = from + static_cast<uint64_t>(std::countr_zero(bits));
          list(r, group_of(r));
        }
      }
    }
  }

  // As scatter, naming each pair's group by its place in its lane.
  template <bool Drop = false, class GroupOf, class ValueOf, class Skip>
  [[gnu::always_inline]] void scatter_places(size_t lanes, uint64_t rows, GroupOf group_of, ValueOf value_of,
                                             Skip skip, size_t dropped = 0) {
    uint32_t at[64];
    cursors(lanes, at, false, true);
    uint8_t* const p_out = place.data();
    double* const v_out = value.data();
    const unsigned shift = static_cast<unsigned>(std::countr_zero(lanes));
    const uint32_t low = static_cast<uint32_t>(lanes - 1);
    each_listed<Drop>(rows, group_of, [low](uint32_t g) { return g & low; }, skip, dropped,
                      [&](uint64_t r, uint32_t g) {
                        const uint32_t i = at[g & low]++;
                        p_out[i] = static_cast<uint8_t>(g >> shift);
                        v_out[i] = value_of(r);
                      });
  }

  // As scatter, the values alone.
  template <bool Drop = false, class GroupOf, class LaneOf, class ValueOf, class Skip>
  [[gnu::always_inline]] void scatter_values(size_t lanes, uint64_t rows, GroupOf group_of, LaneOf lane_of,
                                             ValueOf value_of, Skip skip, size_t dropped = 0) {
    uint32_t at[64];
    cursors(lanes, at, false, false);
    double* const v_out = value.data();
    each_listed<Drop>(rows, group_of, lane_of, skip, dropped,
                      [&](uint64_t r, uint32_t g) { v_out[at[lane_of(g)]++] = value_of(r); });
  }

  // Lists the kept rows by lane, once start[l + 1] holds lane l's count.
  template <bool Drop = false, class GroupOf, class LaneOf, class ValueOf, class Skip>
  [[gnu::always_inline]] void scatter(size_t lanes, uint64_t rows, GroupOf group_of, LaneOf lane_of,
                                      ValueOf value_of, Skip skip, size_t dropped = 0) {
    uint32_t at[64];
    cursors(lanes, at, true, false);
    uint32_t* const g_out = group.data();
    double* const v_out = value.data();
    each_listed<Drop>(rows, group_of, lane_of, skip, dropped, [&](uint64_t r, uint32_t g) {
      const uint32_t i = at[lane_of(g)]++;
      g_out[i] = g;
      v_out[i] = value_of(r);
    });
  }
};

}  // namespace zarn::storage
