#include "storage/file/format/numeric_range.h"

#include <bit>
#include <cmath>
#include <limits>

namespace zarn::storage {

namespace {

int64_t saturating_i64(double v) {
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

NumericRange::NumericRange(bool is_float, double lo, double hi) : is_float_(is_float), lo_(lo), hi_(hi) {
  if (std::isnan(lo) || std::isnan(hi)) {
    ilo_ = 1, ihi_ = 0;
    return;
  }
  ilo_ = saturating_i64(std::ceil(lo));
  ihi_ = saturating_i64(std::floor(hi));
}

bool NumericRange::matches(uint64_t stored) const {
  if (is_float_) {
    const double v = std::bit_cast<double>(stored);
    return lo_ <= v && v <= hi_;
  }
  const auto v = static_cast<int64_t>(stored);
  return ilo_ <= v && v <= ihi_;
}

bool NumericRange::excluded_by(const ZoneMapEntry& z) const {
  if (is_float_) return z.max_float() < lo_ || z.min_float() > hi_;
  return z.max_int() < ilo_ || z.min_int() > ihi_;
}

bool stored_value_less(bool is_float, uint64_t a, uint64_t b) {
  if (is_float) return std::bit_cast<double>(a) < std::bit_cast<double>(b);
  return static_cast<int64_t>(a) < static_cast<int64_t>(b);
}

}  // namespace zarn::storage
