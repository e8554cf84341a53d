// Point reads of chosen columns of chosen rows straight from the mapped
// table file: by `_id`, or by row position. They touch only the row groups,
// chunks and rows asked for, read only uncompressed groups the footer's chunk
// index lists, and see only rows written to the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

// One value list per column, one entry per found request in request order;
// an absent value is null.
using ProjectedValues =
    std::variant<std::vector<std::optional<int64_t>>, std::vector<std::optional<double>>,
                 std::vector<std::optional<std::string>>, std::vector<std::optional<bool>>,
                 std::vector<std::optional<std::vector<uint8_t>>>>;

struct ProjectedColumn {
  std::string name;  // as the schema spells it; "_id" for the id column
  ProjectedValues values;
  StorageTypeCode code = type_code::kInt64;  // the schema's, so that dates and timestamps read as such
};

struct ProjectedRows {
  std::vector<ProjectedColumn> columns;  // none when nothing was found
  uint64_t found = 0;                    // requests answered, duplicates each time
};

// The live rows with the given ids (any order, duplicates allowed): the id
// column first, then the named columns in list order (every schema column
// without a list). Not applicable when a name is not a schema column ("_id"
// included) or names a column without a value kind of its own (untyped,
// vector or blob columns), when the file is not open or has no version-4
// footer, when the groups' id ranges are not ascending and disjoint, or
// when a group holding a request is compressed, has plain chunks or lacks a
// full chunk-index entry. Errors: footer and map errors, "RG
// extends past EOF", dictionary and chunk decoding errors.
FastPath<ProjectedRows> mmap_project_rows_by_ids(OnDemandStorage& t, std::span<const uint64_t> ids,
                                                 const std::optional<std::vector<std::string>>& columns);

// For each id, in request order, the position (in the file's row order) of
// its live row. Not applicable unless every id has a live row in the file,
// found in an uncompressed group under the by-id read's rules above (so no
// other group can hold a copy of it). Errors: footer and map errors, "RG
// extends past EOF".
FastPath<std::vector<uint64_t>> mmap_live_positions_of_ids(OnDemandStorage& t, std::span<const uint64_t> ids);

// The live rows at the given row positions. "_id" in any letter case asks
// for the id column; every other name must be a schema column (else not
// applicable), and the schema columns whose names match a requested name
// ignoring ASCII case are returned in schema order. No list: the id column
// and every schema column; an empty list: no columns, only `found`. Not
// applicable also for shapes it does not read in place (see the by-id read)
// and for chunk encodings without a one-value reader.
FastPath<ProjectedRows> mmap_project_rows_at_positions(OnDemandStorage& t, std::span<const uint64_t> positions,
                                                       const std::optional<std::vector<std::string>>& columns);

}  // namespace zarn::storage
