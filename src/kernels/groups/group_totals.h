// The totals of one value column in one group, shared by the grouping
// kernels: the non-NULL count, the exact integer sum, the float sum the
// caller adds in row order, and the extremes, where a NaN is above every
// number and of equal extremes the earlier row's value is kept.
#pragma once

#include <cmath>
#include <cstdint>

namespace zarn::storage {

// The order of MIN and MAX over floats: a NaN is above every number.
inline bool float_less(double u, double v) { return !std::isnan(u) && (std::isnan(v) || u < v); }

struct GroupTotals {
  uint64_t non_null = 0;
  __int128 int_sum = 0;
  double float_sum = 0.0;
  int64_t int_min = 0, int_max = 0;
  double float_min = 0.0, float_max = 0.0;
};

// Adds one row's non-NULL value (floats: their sum is the caller's, in row
// order); the earlier row's value wins a tie of extremes.
inline void add_int(GroupTotals& t, int64_t x) {
  const bool first = t.non_null++ == 0;
  t.int_sum += x;
  if (first || x < t.int_min) t.int_min = x;
  if (first || x > t.int_max) t.int_max = x;
}

inline void add_float(GroupTotals& t, double x) {
  const bool first = t.non_null++ == 0;
  if (first || float_less(x, t.float_min)) t.float_min = x;
  if (first || float_less(t.float_max, x)) t.float_max = x;
}

// Adds the totals of later rows to those of earlier ones; the earlier
// extreme wins a tie (-0.0 against 0.0), as in a fold of the rows in order.
inline void add_later(GroupTotals& g, const GroupTotals& p) {
  if (p.non_null == 0) return;
  const bool first = g.non_null == 0;
  g.non_null += p.non_null;
  g.int_sum += p.int_sum;
  if (first || p.int_min < g.int_min) g.int_min = p.int_min;
  if (first || p.int_max > g.int_max) g.int_max = p.int_max;
  if (first || float_less(p.float_min, g.float_min)) g.float_min = p.float_min;
  if (first || float_less(g.float_max, p.float_max)) g.float_max = p.float_max;
}

}  // namespace zarn::storage
