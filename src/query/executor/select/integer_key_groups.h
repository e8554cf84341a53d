// Rows of integer key columns numbered by their distinct keys, by value and
// without rendering a key as text: the inner rows' keys take the numbers
// 0.. in order of first appearance, and each outer row the number of its
// key. A NULL in any column of a row's key matches nothing, as under `=`.
#pragma once

#include <cstdint>
#include <vector>

#include <arrow/type_fwd.h>

namespace zarn::query {

struct IntegerKeyNumbers {
  std::vector<int32_t> inner, outer;  // -1: a NULL in the key, or an outer key no inner row has
  int32_t count = 0;
};

// `inner` and `outer` hold the same number (at least one) of key columns,
// each of one length per side. Fewer than 2^31 distinct inner keys.
IntegerKeyNumbers number_integer_keys(const std::vector<const arrow::Int64Array*>& inner,
                                      const std::vector<const arrow::Int64Array*>& outer);

}  // namespace zarn::query
