// Rows matching a string equality on one column and a numeric comparison on
// another (city = 'Oslo' AND amount > 100), every column, with an offset and
// a limit. Numbers compare exactly, whatever their kinds: amount < 2.5 on an
// integer column holds 2, integers beyond 2^53 never pass through a double.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "storage/table/table_storage.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::storage {

// Operators "<", "<=", "=", ">=", ">"; a NaN constant matches nothing.
// Errors: not found "String column: {}" and "Numeric column: {}"; invalid
// input "String filter requires string column", "Numeric filter needs
// numeric column", "Unknown comparison operator: {}"; read errors.
Result<std::shared_ptr<arrow::RecordBatch>> read_dict_numeric_filter(TableStorage& storage,
                                                                     std::string_view string_column,
                                                                     std::string_view value,
                                                                     std::string_view numeric_column, double constant,
                                                                     std::string_view op, uint64_t limit,
                                                                     uint64_t offset);

}  // namespace zarn::storage
