// The pieces the filtered reads share: the filter column, the general road
// and the stored candidates of a numeric comparison. Every road answers
// exactly what the merged read filtered row by row answers: numbers compare
// exactly whatever their kinds (x < 2.5 on an integer column selects 2;
// integers beyond 2^53 never go through doubles), NULL never matches, and a
// request no road can answer is not applicable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "storage/table/table_storage.h"
#include "storage/reads/late_materialization.h"
#include "storage/table/merging_reader.h"
#include "storage/reads/filtered/candidate_reads.h"
#include "storage/file/mmap_scan/scan_filter.h"

namespace zarn::storage {

// The filter column as the table spells it (names normalised); not found
// "Filter column: {}" when the table lacks it.
Result<std::string> filter_column(const TableStorage& storage, std::string_view column);

// The general road: the merged read filtered and projected.
FastPath<BatchPtr> merged_filtered_read(TableStorage& storage, const ScanFilter& filter, const FilterOutput& output,
                                        const std::string& column);

// Whether the table stores the column as 64-bit integers or floats that a
// numeric comparison reads.
bool is_numeric_column(const TableStorage& storage, const std::string& column);

// Stored positions (ascending) holding every row of the table file whose
// stored value of the numeric column satisfies `column op c`, and perhaps
// more; pending rows and cell updates are not seen.
FastPath<std::vector<uint64_t>> stored_candidates(TableStorage& storage, const std::string& column, ScanOperator op,
                                                  double c);

}  // namespace zarn::storage
