#include "query/executor/select/subqueries/key_extremes.h"

#include <arrow/api.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "common/tasks/parallel.h"

namespace zarn::query {

namespace {

// Rows per task of the folds below: small enough to spread a few hundred
// thousand rows over the workers, large enough that a task outweighs its
// scheduling.
constexpr size_t kRowsPerTask = size_t{1} << 15;

// A validity or truth bitmap read without Arrow's calls per row; null
// where every row is valid (or, for truths, where there is no column).
struct Bits {
  const uint8_t* bits = nullptr;
  int64_t offset = 0;
  bool set(int64_t row) const { return !bits || arrow::bit_util::GetBit(bits, offset + row); }
};

Bits validity(const arrow::Array& a) {
  return a.null_count() > 0 ? Bits{a.null_bitmap_data(), a.offset()} : Bits{};
}

// A row counts for a measure: its value is not NULL and its pass, where
// there is one, is TRUE.
struct MeasureRows {
  const int64_t* values;
  Bits valid, pass_valid, pass_true;
  bool counts(int64_t row) const { return valid.set(row) && pass_valid.set(row) && pass_true.set(row); }
};

// Whether the keys never descend (checked in parallel slices). No NULL
// keys may be present: the value under a NULL is any.
bool ascending(const int64_t* k, size_t n) {
  std::atomic<bool> ordered{true};
  parallel::for_range(n, size_t{1} << 18, [&](size_t begin, size_t end) {
    if (!ordered.load(std::memory_order_relaxed)) return;
    const size_t from = begin == 0 ? 1 : begin;
    bool up = true;
    for (size_t i = from; i < end; ++i) up &= k[i - 1] <= k[i];
    if (!up) ordered.store(false, std::memory_order_relaxed);
  });
  return ordered.load();
}

// The fold of fold_slot_extremes over ascending keys without NULLs, no
// value NULL and every pass valid: each key's rows are one run, task
// bounds are moved to where a key changes, so every slot is written by one
// task once, without atomics, and a row's measures are folded without a
// branch on its pass. `M` measures.
template <size_t M>
void fold_ascending(const OuterKeySlots& slots, const int64_t* k, size_t n, const std::vector<MeasureRows>& rows_of,
                    std::vector<SlotExtremes>& out) {
  constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  constexpr int64_t kNoneHigh = std::numeric_limits<int64_t>::min();
  const int64_t* values[M];
  const uint8_t* pass[M];
  int64_t pass_offset[M];
  for (size_t j = 0; j < M; ++j) {
    values[j] = rows_of[j].values;
    pass[j] = rows_of[j].pass_true.bits;
    pass_offset[j] = rows_of[j].pass_true.offset;
  }
  // The first row at or after `at` that starts a key.
  auto run_start = [&](size_t at) {
    while (at > 0 && at < n && k[at] == k[at - 1]) ++at;
    return at;
  };
  const size_t tasks = (n + kRowsPerTask - 1) / kRowsPerTask;
  parallel::for_range(tasks, 1, [&](size_t first, size_t last) {
    for (size_t t = first; t < last; ++t) {
      const size_t begin = run_start(t * kRowsPerTask), end = run_start(std::min(n, (t + 1) * kRowsPerTask));
      size_t i = begin;
      while (i < end) {
        const int64_t key = k[i];
        const int64_t slot = slots.slot(key);
        int64_t low[M], high[M];
        for (size_t j = 0; j < M; ++j) low[j] = kNone, high[j] = kNoneHigh;
        for (; i < end && k[i] == key; ++i) {
          for (size_t j = 0; j < M; ++j) {
            const int64_t x = values[j][i];
            const bool in = !pass[j] || arrow::bit_util::GetBit(pass[j], pass_offset[j] + static_cast<int64_t>(i));
            low[j] = in && x < low[j] ? x : low[j];
            high[j] = in && x > high[j] ? x : high[j];
          }
        }
        if (slot < 0) continue;
        for (size_t j = 0; j < M; ++j) {
          out[j].low[static_cast<size_t>(slot)] = low[j];
          out[j].high[static_cast<size_t>(slot)] = high[j];
        }
      }
    }
  });
}

}  // namespace

bool extreme_hit(int64_t lo, int64_t hi, int64_t x, sql::BinaryOperator op) {
  switch (op) {
    case sql::BinaryOperator::Lt: return lo < x;
    case sql::BinaryOperator::Le: return lo <= x;
    case sql::BinaryOperator::Gt: return hi > x;
    case sql::BinaryOperator::Ge: return hi >= x;
    default: return lo != x || hi != x;
  }
}

std::optional<OuterKeySlots> OuterKeySlots::of(const arrow::Int64Array& keys) {
  int64_t low = std::numeric_limits<int64_t>::max(), high = std::numeric_limits<int64_t>::min();
  const bool nulls = keys.null_count() > 0;
  const int64_t* k = keys.raw_values();
  for (int64_t i = 0; i < keys.length(); ++i)
    if (!nulls || keys.IsValid(i)) low = std::min(low, k[i]), high = std::max(high, k[i]);
  if (low > high) return std::nullopt;
  const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low) + 1;
  if (span == 0 || span > (uint64_t{1} << 28) ||
      span > std::max<uint64_t>(uint64_t{1} << 26, 256 * static_cast<uint64_t>(keys.length())))
    return std::nullopt;
  OuterKeySlots out;
  out.low_ = low;
  out.span_ = span;
  out.keys_ = RankBitmap(span);
  for (int64_t i = 0; i < keys.length(); ++i)
    if (!nulls || keys.IsValid(i)) out.keys_.mark(static_cast<uint64_t>(k[i]) - static_cast<uint64_t>(low));
  out.keys_.rank_marks();
  return out;
}

SlotExtremes fold_slot_extremes(const OuterKeySlots& slots, const arrow::Int64Array& keys,
                                const arrow::Int64Array& values, const arrow::BooleanArray* passes) {
  return std::move(fold_slot_extremes(slots, keys, {SlotMeasure{&values, passes}})[0]);
}

std::vector<SlotExtremes> fold_slot_extremes(const OuterKeySlots& slots, const arrow::Int64Array& keys,
                                             const std::vector<SlotMeasure>& measures) {
  const size_t m = measures.size();
  std::vector<SlotExtremes> out(m);
  for (auto& e : out) {
    e.low.assign(slots.count(), std::numeric_limits<int64_t>::max());
    e.high.assign(slots.count(), std::numeric_limits<int64_t>::min());
  }
  const Bits key_valid = validity(keys);
  const int64_t* k = keys.raw_values();
  std::vector<MeasureRows> rows_of(m);
  for (size_t j = 0; j < m; ++j) {
    rows_of[j].values = measures[j].values->raw_values();
    rows_of[j].valid = validity(*measures[j].values);
    if (const arrow::BooleanArray* p = measures[j].passes) {
      rows_of[j].pass_valid = validity(*p);
      rows_of[j].pass_true = Bits{p->values()->data(), p->offset()};
    }
  }
  const auto n = static_cast<size_t>(keys.length());
  const bool plain = !key_valid.bits && std::all_of(rows_of.begin(), rows_of.end(), [](const MeasureRows& r) {
    return !r.valid.bits && !r.pass_valid.bits;
  });
  if (plain && m >= 1 && m <= 3 && ascending(k, n)) {
    if (m == 1) fold_ascending<1>(slots, k, n, rows_of, out);
    if (m == 2) fold_ascending<2>(slots, k, n, rows_of, out);
    if (m == 3) fold_ascending<3>(slots, k, n, rows_of, out);
    return out;
  }
  // Rows of one key mostly lie together: a run of them is folded locally
  // and its extremes handed over once, by an exchange that settles the rare
  // slot two workers meet in (an exchange per row cost more than the fold).
  parallel::for_range(static_cast<size_t>(keys.length()), kRowsPerTask, [&](size_t begin, size_t end) {
    int64_t run = -1;
    std::vector<int64_t> run_low(m), run_high(m);
    std::vector<uint8_t> held(m, 0);  // the run has a value of the measure
    auto hand_over = [&]() {
      if (run < 0) return;
      for (size_t j = 0; j < m; ++j) {
        if (!held[j]) continue;
        std::atomic_ref<int64_t> lo(out[j].low[static_cast<size_t>(run)]), hi(out[j].high[static_cast<size_t>(run)]);
        for (int64_t cur = lo.load(std::memory_order_relaxed); run_low[j] < cur;)
          if (lo.compare_exchange_weak(cur, run_low[j], std::memory_order_relaxed)) break;
        for (int64_t cur = hi.load(std::memory_order_relaxed); run_high[j] > cur;)
          if (hi.compare_exchange_weak(cur, run_high[j], std::memory_order_relaxed)) break;
      }
    };
    int64_t last_key = 0;
    bool any = false;
    for (size_t i = begin; i < end; ++i) {
      const auto row = static_cast<int64_t>(i);
      if (!key_valid.set(row)) continue;
      if (!any || k[i] != last_key) {
        hand_over();
        any = true;
        last_key = k[i];
        run = slots.slot(k[i]);
        std::fill(held.begin(), held.end(), 0);
      }
      if (run < 0) continue;
      for (size_t j = 0; j < m; ++j) {
        if (!rows_of[j].counts(row)) continue;
        const int64_t x = rows_of[j].values[i];
        if (!held[j]) {
          held[j] = 1;
          run_low[j] = run_high[j] = x;
        } else {
          run_low[j] = std::min(run_low[j], x), run_high[j] = std::max(run_high[j], x);
        }
      }
    }
    hand_over();
  });
  return out;
}

std::vector<uint8_t> found_by_slot_extremes(const OuterKeySlots& slots, const SlotExtremes& extremes,
                                            const arrow::Int64Array& outer_keys,
                                            const arrow::Int64Array& outer_values, sql::BinaryOperator op) {
  return std::move(found_by_slot_extremes(slots, outer_keys, {SlotQuestion{&extremes, &outer_values, op}})[0]);
}

std::vector<std::vector<uint8_t>> found_by_slot_extremes(const OuterKeySlots& slots,
                                                         const arrow::Int64Array& outer_keys,
                                                         const std::vector<SlotQuestion>& questions) {
  std::vector<std::vector<uint8_t>> found(questions.size(),
                                          std::vector<uint8_t>(static_cast<size_t>(outer_keys.length()), 0));
  const Bits key_valid = validity(outer_keys);
  std::vector<Bits> value_valid;
  for (const SlotQuestion& q : questions) value_valid.push_back(validity(*q.outer_values));
  parallel::for_range(static_cast<size_t>(outer_keys.length()), kRowsPerTask, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const auto row = static_cast<int64_t>(i);
      if (!key_valid.set(row)) continue;
      const int64_t s = slots.slot(outer_keys.raw_values()[i]);
      if (s < 0) continue;
      for (size_t j = 0; j < questions.size(); ++j) {
        const SlotQuestion& q = questions[j];
        if (!value_valid[j].set(row)) continue;
        const int64_t lo = q.extremes->low[static_cast<size_t>(s)], hi = q.extremes->high[static_cast<size_t>(s)];
        found[j][i] = lo <= hi && extreme_hit(lo, hi, q.outer_values->raw_values()[i], q.op);
      }
    }
  });
  return found;
}

}  // namespace zarn::query
