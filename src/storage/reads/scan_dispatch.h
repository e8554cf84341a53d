// Candidate rows of a ScanFilter from the memory-mapped scans, before a
// batched read touches anything: each answerable leaf goes to the numeric
// range, numeric IN, string equality or string IN scan; an AND is answered
// by its cheaper child alone, an OR chain of such leaves by one pass over
// the file for all of them, any other OR by the union of both children.
// Candidates hold every matching stored row and may hold more (strict
// comparisons and exclusive bounds widened, the other child of an AND left
// out), so callers apply the whole filter to them again. The scans see only
// the table file: callers use this only when nothing is pending.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "storage/table/table_storage.h"
#include "storage/file/mmap_scan/scan_filter.h"

namespace zarn::storage {

// Ascending row positions of the scans' position space; not applicable when
// the tree cannot be answered this way (the caller scans the whole table);
// errors of the scans and the footer read as they are. An equality with a
// string literal goes to the string scan whatever the column, whose
// "column '{}' is not a string column" is then the answer.
FastPath<std::vector<uint64_t>> scan_filter_candidates(TableStorage& storage, const ScanFilter& filter);

// The first candidates in file order, for a reader that wants only the
// first rows: each scan stops once it found `limit` rows (an AND's chosen
// child, a leaf, an OR chain's one pass; any other OR is scanned whole).
// `whole`: no scan stopped early, so the list holds every candidate;
// otherwise it holds every candidate up to its last one.
struct CandidatePrefix {
  std::vector<uint64_t> positions;
  bool whole = true;
};
FastPath<CandidatePrefix> scan_filter_candidate_prefix(TableStorage& storage, const ScanFilter& filter, uint64_t limit);

// How many rows a subtree would hand back, only to rank the children of an
// AND: a string equality 0, an IN list its length, a comparison or range the
// live rows of the row groups its zone maps keep. None when the subtree
// cannot be dispatched.
Result<std::optional<uint64_t>> scan_filter_cost(TableStorage& storage, const ScanFilter& filter);

// The literal as a double for a range over a numeric column: integers of
// magnitude up to 2^53 on integer and float columns, and finite floats on
// both (integer columns then match the integers the fraction admits). None
// for other columns and literals.
std::optional<double> numeric_literal_for_column(const TableStorage& storage, std::string_view column,
                                                 const ScanLiteral& value);

// The values of an IN list as integers for the numeric IN scan: any integer
// below 2^63 on an integer column, integers of magnitude up to 2^53 on a
// float column; none when any value is something else or the column is not
// numeric. An empty list gives an empty list.
std::optional<std::vector<int64_t>> in_list_to_i64_values(const TableStorage& storage, std::string_view column,
                                                          std::span<const ScanLiteral> values);

struct ZoneMapEstimate {
  bool has_zone_map = false;    // some row group has an entry for the column
  uint64_t candidate_rows = 0;  // live rows of the groups that may match
  uint64_t total_rows = 0;      // live rows of every group
  uint32_t candidate_groups = 0;
  uint32_t total_groups = 0;
};

// Live rows of the row groups whose zone maps admit [lo, hi] for the column
// (integer entries against ceil(lo) and floor(hi)). Without a version-4
// footer or the column, has_zone_map is false. Errors of the footer read.
Result<ZoneMapEstimate> zone_map_range_estimate(TableStorage& storage, std::string_view column, double lo,
                                                double hi);

}  // namespace zarn::storage
