// Numeric cells of a table written in place into its file
// (storage/file/write/in_place_numeric.h) when that is what every read of
// the table would then see: the rows all sit in the file's row groups and no
// pending cell update hides the written columns or changes the row choice.
// Answers not applicable otherwise, having changed nothing, so that the
// caller records pending cell updates instead.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "data/value.h"
#include "storage/file/write/in_place_numeric.h"
#include "storage/table/table_storage.h"

namespace zarn::storage {

// A value converted for a column of `code` (convert_for_column: Int64 for
// integer-like columns, Float64 for floats; SQL's conversion gives dates and
// timestamps their own kinds) as the eight bytes the file stores; none for
// NULL, any other kind, and a code that is not an eight-byte number column.
std::optional<uint64_t> in_place_bits(const data::Value& v, StorageTypeCode code);

// Whether the table's file holds every row as reads see it and no pending
// cell update names one of `columns`: a file table with row groups, no rows
// held in memory or in the pending-row log, nothing unsaved in the object.
bool file_holds_columns(TableStorage& table, std::span<const std::string> columns);

// Sets the columns of the rows with the ids (one value per id and column);
// rows pending deletion count as absent. Per id, 1 when a live row has it.
// The caller holds the table's write locks (change_table).
FastPath<std::vector<uint64_t>> write_cells_in_place(TableStorage& table, std::span<const uint64_t> ids,
                                                     std::span<const InPlaceColumn> columns);

// Sets the columns (one value each) of every live row whose `filter` value
// lies in [lo, hi] and answers how many rows that is (rows pending deletion
// left out); not applicable while `filter` has pending cell updates.
FastPath<uint64_t> write_range_in_place(TableStorage& table, std::string_view filter, double lo, double hi,
                                        std::span<const InPlaceColumn> columns);

}  // namespace zarn::storage
