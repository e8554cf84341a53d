// Reads of the rows whose one filter column satisfies a simple condition (a
// numeric comparison with a constant, or string equality), returning the
// requested columns at those rows as typed column data. Row groups that the
// zone maps rule out are not decoded, and dictionary columns compare each
// entry once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "storage/file/format/column_data.h"

namespace zarn::storage {

class OnDemandStorage;

struct FilteredColumns {
  // Per requested column found: its values at `rows`, in that order.
  std::unordered_map<std::string, ColumnData> columns;
  // Matching rows, ascending, as positions in the sequence of rows scanned.
  std::vector<uint64_t> rows;
};

using RequestedColumns = std::optional<std::vector<std::string>>;

// Rows of the table file whose numeric column compares true with the bound
// by the operator ("<", ">", "=", "==", ">=", "<=", "!=", "<>"; any other
// text keeps every non-null row). Integer columns compare with the bound
// truncated to an integer; floats within 2^-52 for "=" and "!="; NaN never
// matches; nulls and rows deleted in the file never match. Positions count
// every stored row, those of pruned groups included. Unknown or non-numeric
// columns give the empty result.
Result<FilteredColumns> numeric_filter_to_batch(OnDemandStorage& t, const RequestedColumns& columns,
                                                std::string_view column, std::string_view op, double bound);

// String equality over the rows of the table file (deleted rows and nulls
// never match); positions count every stored row.
Result<FilteredColumns> dict_string_filter_to_batch(OnDemandStorage& t, const RequestedColumns& columns,
                                                    std::string_view column, std::string_view value);

// The rows below `rows` of a plain string column whose text equals `value`
// byte for byte, handed to `visit` in ascending order until it answers false.
// A column of at least 10001 rows and 8193 strings is read only in the blocks
// of 8192 rows whose Bloom filter, built for this call, may hold the value.
// Fails only when the filters cannot be keyed.
Status visit_equal_strings(std::string_view column, const ColumnData::String& strings, uint64_t rows,
                           std::string_view value, const std::function<bool(uint64_t)>& visit);

// Blocks met and blocks left unread by the Bloom-filtered reads of this
// process so far.
struct BloomReadCounts {
  uint64_t blocks = 0;
  uint64_t skipped = 0;
};
BloomReadCounts bloom_read_counts();

// The bound as the integer compared with an integer column: truncated toward
// zero, saturating, NaN as 0.
int64_t integer_bound(double bound);

}  // namespace zarn::storage
