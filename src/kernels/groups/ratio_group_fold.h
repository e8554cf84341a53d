// Per group code, the sums of Int64 or Float64 columns' values each
// divided by a number, how many were not NULL, and the code's live rows
// and first live row: what AVG(column / n) GROUP BY a coded key needs. Integer values divided by an integer give
// integer quotients (truncated toward zero), summed exactly; any other
// quotient is a double, added in row order as a serial fold adds them, so
// that the sums are those of the general road bit for bit. Rows deleted in
// the file never count.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "storage/chunks/chunk_source.h"
#include "kernels/groups/group_code_counts.h"
#include "storage/api/scan_kernels.h"

namespace zarn::storage {

struct RatioDivisor {
  bool integer = false;  // an integer literal (else a double)
  int64_t int_value = 0;
  double float_value = 0;
};

struct RatioSums {
  std::vector<__int128> int_sums;  // integer quotients
  std::vector<double> float_sums;  // other quotients
  std::vector<int64_t> present;    // values that were not NULL
  bool integer_quotients = false;
};

struct RatioColumn {
  std::string_view column;
  RatioDivisor divisor;
};

struct RatioFold {
  std::vector<RatioSums> sums;  // per column, in the order given
  // Per code its live rows and first live row: counted by the walks that
  // add the float quotients (a pass of its own when there are none).
  GroupCodeCounts counts;
};

// The sums of each column, in the order given; the float quotients of
// every column folded together, each row group opened once, bit-packed
// integers read where they lie. Not applicable: no version-4 file, codes
// that do not cover every stored row, a column the file lacks or that is
// not Int64 or Float64, a divisor of 0 or an integer divisor of -1. Invalid
// data: a damaged block or chunk.
FastPath<RatioFold> fold_ratio_groups(OnDemandStorage& t, const GroupCodes& codes, uint32_t code_count,
                                      std::span<const RatioColumn> columns);

}  // namespace zarn::storage
