// COUNT(*) per value of one 64-bit integer key column whose values span a
// range not much wider than the table's rows: each slice of consecutive row
// groups counts its rows straight into an array indexed by the key's place
// in the range, noting each slot the first time it is met. No key is
// hashed and no partial groups are merged: the slices' arrays are added
// slot by slot, and the groups are listed slice after slice, each slice
// naming the slots it met first, so that groups come out in the order of
// their first row in the file, as numeric_group_scan gives them.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "kernels/groups/numeric_group_scan.h"
#include "storage/api/merged_reads.h"

namespace zarn::storage {

// The ranges the kernel takes: narrower ones are left to the kernels of few
// groups, wider ones (each slice's counters cover the whole range) to the
// hashed scan.
struct DenseKeyLimits {
  uint64_t least_slots = uint64_t{1} << 16;  // the range's width at least
  uint64_t most_slots = uint64_t{1} << 22;   // and at most
  uint64_t slots_per_row = 1;                // and at most this many slots per stored row
  // Rows per slice at least (0: the kernel's choice); tests pick small
  // slices to make several of a few row groups.
  uint64_t slice_rows = 0;
};

// The groups of `column` with their COUNT(*) (rows), keys, key_null,
// first_key_value and first_key_null filled (a group's first key value is
// its key), no value totals and no divisor columns; a NULL key is a group
// of its own. Rows deleted from the file, marked in their groups' deletion
// vectors, are not counted.
//
// Not applicable unless every live row of the table lies in its file's row
// groups (as numeric_group_scan asks), the column holds 64-bit integers
// (not UInt64), its values span a range within the limits (the zone maps'
// range, widened by the keys of the groups without one, read first; a
// bit-packed chunk's bounds stand for its keys), fewer than 2^32 rows are
// stored, and every value counted lies inside that range. Errors: a damaged block or chunk
// (invalid data), "query cancelled", and `charge`'s error, told the number
// of groups once they are known.
FastPath<NumericGroups> count_dense_keys(TableStorage& table, const std::string& column,
                                         const GroupCountCharge& charge = {}, const DenseKeyLimits& limits = {});

}  // namespace zarn::storage
