// The type words of the dialect. CAST and column definitions read the same
// words through one table with two mappings: they differ on purpose (DECIMAL
// casts to Decimal but declares a String column; INT8, LONG, FLOAT4, FLOAT8 and CHAR
// exist only in CAST, INT64, FLOAT32, FLOAT64, VECTOR and ARRAY only in
// column definitions).
#pragma once

#include <optional>
#include <string_view>

#include "storage/file/format/column_types.h"

namespace zarn::sql {

// The type a CAST to `word` gives (any case); nullopt for a word not listed.
std::optional<storage::DataType> cast_type_name(std::string_view word);
// The type of a column declared with `word` (any case); nullopt when the
// word declares no type.
std::optional<storage::DataType> column_type_name(std::string_view word);

}  // namespace zarn::sql
