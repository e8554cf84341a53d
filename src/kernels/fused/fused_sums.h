// Sums of float columns and of products of two of them over the rows a WHERE
// keeps, without grouping, in one pass over the mapped row groups: per 64
// rows the WHERE's leaves are tested on the stored codes
// (packed_predicates.h) into a selection word, and only the selected rows'
// values are read, multiplied and staged, in the same loop. Row groups that
// zone maps rule out are not opened; a group none of whose rows pass reads
// no value. Groups are tested in parallel, a window of them at a time, and
// their staged values added group after group, each group's in row order:
// the sums equal a serial fold's over the rows in table order bit for bit.
//
// Only rows of the file are seen: the caller answers only for a table whose
// every live row lies in its row groups, with nothing pending.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "kernels/fused/packed_predicates.h"
#include "storage/chunks/chunk_source.h"

namespace zarn::storage {

// One sum: the product of its factors (one or two Float64 columns), a row's
// product NULL when a factor is.
struct FusedSumTerm {
  std::vector<std::string> factors;
};

struct FusedSums {
  uint64_t rows = 0;             // rows passing the WHERE
  std::vector<double> sums;      // per term, from 0.0
  std::vector<uint64_t> counts;  // per term: rows whose product is not NULL
};

// Not applicable: no version-4 file, a factor the file lacks or that is not
// Float64, a term of no factor or more than two, a WHERE the row tests do
// not compile or a chunk form the kernels do not cover. Invalid data: a
// block past the map's end, a damaged body, bitmap or chunk, a chunk
// shorter than its group.
FastPath<FusedSums> fused_filtered_sums(OnDemandStorage& t, const FusedWhere& where,
                                        const std::vector<FusedSumTerm>& terms);

}  // namespace zarn::storage
