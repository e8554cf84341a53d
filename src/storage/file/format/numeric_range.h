// A closed range [lo, hi] over one eight-byte numeric column, tested on the
// values as the file stores them (the i64 bits of integers, dates and
// timestamps, the f64 bits of floats): integers compare as signed 64-bit
// values with the bounds rounded inwards (ceil(lo), floor(hi), saturated),
// floats as doubles. NULL is the caller's to leave out; a NaN value never
// matches and a NaN bound matches nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "storage/file/format/header.h"

namespace zarn::storage {

class NumericRange {
 public:
  NumericRange(bool is_float, double lo, double hi);

  bool matches(uint64_t stored) const;
  // Whether a group whose zone-map entry is `z` holds no value of the range.
  bool excluded_by(const ZoneMapEntry& z) const;

 private:
  bool is_float_;
  double lo_, hi_;
  int64_t ilo_, ihi_;
};

// The order of stored values of a float or an integer column.
bool stored_value_less(bool is_float, uint64_t a, uint64_t b);

// The first `rows` values of an eight-byte numeric column's chunk (from its
// encoding byte on) as the file stores them, whatever the encoding. Errors
// of the decoder; not applicable when the chunk holds fewer values or
// decodes to another kind.
FastPath<std::vector<uint64_t>> decoded_value_bits(std::span<const uint8_t> chunk, StorageTypeCode code,
                                                   uint64_t rows);

}  // namespace zarn::storage
