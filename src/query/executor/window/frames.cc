/*
 * Computes, for each row of a sorted window partition, which positions its frame covers. A frame
 * is settled from the written clause or the default, and frames that can hold no row are refused.
 * A RANGE offset then gets its sort key widened to Int64 or Float64, and the presence of that key
 * array later tells the bounds code that an offset has to be searched. ROWS bounds are plain
 * arithmetic on positions. RANGE bounds come from peer runs or from binary searches, so the
 * partition must already be in window order.
 */
#include "query/executor/window/frames.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <cmath>

#include "common/arrow_support.h"
#include "query/executor/window/partitions.h"

namespace zarn::query {

namespace {

using B = sql::WindowFrameBound;

template <class T>
bool is(const B& b) {
  return std::holds_alternative<T>(b.bound);
}

bool has_offset(const B& b) { return is<B::Preceding>(b) || is<B::Following>(b); }

int64_t offset_of(const B& b) {
  if (const auto* p = std::get_if<B::Preceding>(&b.bound)) return p->offset;
  if (const auto* f = std::get_if<B::Following>(&b.bound)) return f->offset;
  return 0;
}

bool is_integer_kind(arrow::Type::type t) {
  using T = arrow::Type;
  return t == T::INT8 || t == T::INT16 || t == T::INT32 || t == T::INT64 || t == T::UINT8 || t == T::UINT16 ||
         t == T::UINT32 || t == T::UINT64;
}

// Rows [begin, end) of the partition that are the current row's peers.
struct PeerRuns {
  std::vector<int64_t> begin, end;
};

// Each run is found once and written to all of its rows, so the cost is linear. Sorted keys 5, 5,
// 7 give begin 0, 0, 2 and end 2, 2, 3. The scan starts at i + 1, so the partition's first row is
// never asked about a predecessor.
PeerRuns peer_runs(const Partitioning& p, std::span<const int64_t> part) {
  const auto n = static_cast<int64_t>(part.size());
  PeerRuns out{std::vector<int64_t>(part.size()), std::vector<int64_t>(part.size())};
  for (int64_t i = 0; i < n;) {
    int64_t j = i + 1;
    while (j < n && p.tied_to_previous(&part[j])) ++j;
    for (int64_t k = i; k < j; ++k) {
      out.begin[k] = i;
      out.end[k] = j;
    }
    i = j;
  }
  return out;
}

// Position bounds of a ROWS frame: the first row of the frame (`start`) or
// one past its last row, clamped to the partition.
int64_t rows_bound(const B& b, int64_t i, int64_t n, bool start) {
  const int64_t last = start ? 0 : 1;  // an end bound points past its row
  // An offset may be close to the int64 limit, so the sum is formed in 128 bits and narrowed only
  // after the clamp.
  __int128 at;
  if (is<B::UnboundedPreceding>(b)) return 0;
  if (is<B::UnboundedFollowing>(b)) return n;
  if (is<B::CurrentRow>(b)) at = i;
  else if (is<B::Preceding>(b)) at = static_cast<__int128>(i) - offset_of(b);
  else at = static_cast<__int128>(i) + offset_of(b);
  at += last;
  // With i = 1 and n = 5, a bound of 3 PRECEDING is -2 as a start and -1 as an end. Both clamp to
  // 0, which leaves an empty frame.
  return static_cast<int64_t>(std::clamp<__int128>(at, 0, n));
}

// Key values in window order, NaN above every number: `less` is the key's
// numeric order, `target` the current key moved by an offset.
struct NumericKeys {
  const arrow::Array* key;
  bool descending;

  // Two NaNs are not less than each other in either direction, so they count as equal keys.
  template <class V, class T>
  static bool less(V a, T b) {
    if constexpr (std::is_floating_point_v<V>) {
      if (std::isnan(a)) return false;
      if (std::isnan(static_cast<double>(b))) return true;
    }
    return a < b;
  }

  // First position of [lo, hi) not before `t` (start) or after it (end).
  template <class ArrayType, class T>
  int64_t search(std::span<const int64_t> part, int64_t lo, int64_t hi, T t, bool start) const {
    const auto& a = static_cast<const ArrayType&>(*key);
    auto first = part.begin() + lo, last = part.begin() + hi;
    // The predicate must hold for a prefix of the range and then fail, which needs rows in key
    // order and no NULLs between lo and hi. For ascending keys 1, 3, 3, 6 and t = 3 the start is 1
    // and the end is 3.
    auto it = std::partition_point(first, last, [&](int64_t row) {
      const auto v = a.Value(row);
      if (start) return descending ? less(t, v) : less(v, t);  // before t
      return descending ? !less(v, t) : !less(t, v);           // not after t
    });
    // Counted from the partition's first row, not from lo, to match the other bounds.
    return static_cast<int64_t>(it - part.begin());
  }

  template <class ArrayType>
  int64_t bound(std::span<const int64_t> part, int64_t lo, int64_t hi, int64_t row, const B& b, bool start) const {
    const auto& a = static_cast<const ArrayType&>(*key);
    // Moving towards earlier rows is a smaller key ascending, a larger one
    // descending.
    const bool towards_start = is<B::Preceding>(b);
    // In descending keys 9, 7, 4, the row holding 7 with 2 PRECEDING looks for 9, so the offset is
    // added and the start is 0.
    const bool down = towards_start != descending;
    const int64_t x = offset_of(b);
    if constexpr (std::is_same_v<ArrayType, arrow::DoubleArray>) {
      const double v = a.Value(row);
      const double t = down ? v - static_cast<double>(x) : v + static_cast<double>(x);
      return search<ArrayType>(part, lo, hi, t, start);
    } else {
      // Widened so that a key near either int64 limit plus or minus the offset cannot wrap around.
      const __int128 v = a.Value(row);
      const __int128 t = down ? v - x : v + x;
      return search<ArrayType>(part, lo, hi, t, start);
    }
  }
};

}  // namespace

sql::WindowFrame effective_frame(const std::optional<sql::WindowFrame>& written, bool ordered) {
  if (written) return *written;
  sql::WindowFrame f;
  // Without ORDER BY the whole partition is the frame, and the ROWS form reaches it without
  // building peer runs.
  f.rows = !ordered;
  f.start = B{B::UnboundedPreceding{}};
  f.end = ordered ? B{B::CurrentRow{}} : B{B::UnboundedFollowing{}};
  return f;
}

Status check_frame(const sql::WindowFrame& f, size_t order_items, const std::string& function) {
  if (is<B::UnboundedFollowing>(f.start))
    return invalid_input("Window frame of {}: a frame cannot start at UNBOUNDED FOLLOWING", function);
  if (is<B::UnboundedPreceding>(f.end))
    return invalid_input("Window frame of {}: a frame cannot end at UNBOUNDED PRECEDING", function);
  // Only the kinds of bound are compared here. A frame such as 1 PRECEDING to 3 PRECEDING passes
  // and comes out empty, with start >= end for each row.
  if ((is<B::CurrentRow>(f.start) && is<B::Preceding>(f.end)) ||
      (is<B::Following>(f.start) && (is<B::CurrentRow>(f.end) || is<B::Preceding>(f.end))))
    return invalid_input("Window frame of {}: a frame cannot end before the side it starts on", function);
  for (const B* b : {&f.start, &f.end})
    if (has_offset(*b) && offset_of(*b) < 0)
      return invalid_input("Window frame of {}: a frame offset cannot be negative", function);
  if (!f.rows && (has_offset(f.start) || has_offset(f.end)) && order_items != 1)
    return invalid_input("Window frame of {}: RANGE with an offset needs exactly one ORDER BY column", function);
  return ok_status();
}

Result<std::shared_ptr<arrow::Array>> range_offset_key(const sql::WindowFrame& f, const Partitioning& p,
                                                       const std::string& function) {
  if (f.rows || !(has_offset(f.start) || has_offset(f.end))) return std::shared_ptr<arrow::Array>();
  const auto refusal = [&] {
    return invalid_input("Window frame of {}: RANGE with an offset needs one numeric ORDER BY column", function);
  };
  // Checked again although check_frame counts the ORDER BY items, because partition_rows adds no
  // key for a name the batch lacks.
  if (p.keys.size() != 1) return refusal();
  const std::shared_ptr<arrow::Array>& key = p.keys[0].column;
  const auto t = key->type_id();
  if (t == arrow::Type::INT64 || t == arrow::Type::DOUBLE) return key;
  if (!is_integer_kind(t) && t != arrow::Type::FLOAT) return refusal();
  ZARN_TRY(ensure_arrow_compute());
  auto cast = arrow::compute::Cast(*key, t == arrow::Type::FLOAT ? arrow::float64() : arrow::int64());
  // UInt64 keys past 2^63 do not fit the comparison's integers.
  if (!cast.ok()) return refusal();
  return *cast;
}

FrameBounds frame_bounds(const sql::WindowFrame& f, const Partitioning& p, std::span<const int64_t> part,
                         const arrow::Array* key) {
  const auto n = static_cast<int64_t>(part.size());
  FrameBounds out{std::vector<int64_t>(part.size()), std::vector<int64_t>(part.size())};
  if (f.rows) {
    for (int64_t i = 0; i < n; ++i) {
      out.start[i] = rows_bound(f.start, i, n, true);
      out.end[i] = rows_bound(f.end, i, n, false);
    }
    return out;
  }
  const bool peers_needed = is<B::CurrentRow>(f.start) || is<B::CurrentRow>(f.end) || key;
  PeerRuns runs = peers_needed ? peer_runs(p, part) : PeerRuns{};
  // Rows with a key: all but the NULL block at one end of the partition.
  int64_t lo = 0, hi = n;
  if (key && n > 0) {
    // NULLs sort together at one end, so one run covers them. Keys NULL, NULL, 4, 6 give lo = 2
    // and hi = 4. If every key is NULL, lo becomes n and no search is made, since such rows use
    // their peers.
    if (key->IsNull(part[0])) lo = runs.end[0];
    else if (key->IsNull(part[n - 1])) hi = runs.begin[n - 1];
  }
  // The key may be null here; the searches that read it are reached only for offset bounds.
  const NumericKeys keys{key, key && p.keys[0].descending};
  auto bound = [&](const B& b, int64_t i, bool start) -> int64_t {
    if (is<B::UnboundedPreceding>(b)) return 0;
    if (is<B::UnboundedFollowing>(b)) return n;
    // CURRENT ROW has to be tested first, because key is null when neither bound has an offset.
    // For keys NULL, 1, 3, 4 and 1 PRECEDING to CURRENT ROW, the NULL row gets [0, 1) and the row
    // with 4 gets [2, 4).
    if (is<B::CurrentRow>(b) || key->IsNull(part[i])) return start ? runs.begin[i] : runs.end[i];
    if (key->type_id() == arrow::Type::DOUBLE)
      return keys.bound<arrow::DoubleArray>(part, lo, hi, part[i], b, start);
    return keys.bound<arrow::Int64Array>(part, lo, hi, part[i], b, start);
  };
  for (int64_t i = 0; i < n; ++i) {
    out.start[i] = bound(f.start, i, true);
    out.end[i] = bound(f.end, i, false);
  }
  return out;
}

}  // namespace zarn::query
