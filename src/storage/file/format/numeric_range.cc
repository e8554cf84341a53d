/*
 * Tests stored eight-byte values, passed as raw uint64_t bit patterns, against a closed range and
 * turns column chunks into such patterns. The constructor fixes the bounds once, matches then
 * tests single values and excluded_by a whole row group through its zone-map entry, so a caller
 * can drop groups before it decodes them.
 */
#include "storage/file/format/numeric_range.h"

#include <bit>
#include <cmath>
#include <limits>

#include "storage/file/format/chunk_decoding.h"

namespace zarn::storage {

namespace {

int64_t saturating_i64(double v) {
  // The literal rounds to 2^63 as a double, so a non-NaN v that gets past both tests fits the
  // cast, which is undefined outside the int64_t range.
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
  // For example [1.5, 3.7] becomes 2..3, while [2.2, 2.8] becomes 3..2, which no integer matches.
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

FastPath<std::vector<uint64_t>> decoded_value_bits(std::span<const uint8_t> chunk, StorageTypeCode code,
                                                   uint64_t rows) {
  auto decoded = read_column_encoded(chunk, code, rows);
  if (!decoded.ok()) return std::move(decoded).error();
  std::vector<uint64_t> out;
  if (const auto* ints = decoded->column.get_if<ColumnData::Int64>()) {
    for (int64_t v : ints->values) out.push_back(uint64_t(v));
  } else if (const auto* floats = decoded->column.get_if<ColumnData::Float64>()) {
    for (double v : floats->values) out.push_back(std::bit_cast<uint64_t>(v));
  } else {
    return not_applicable;
  }
  if (out.size() < rows) return not_applicable;
  out.resize(rows);
  return out;
}

}  // namespace zarn::storage
