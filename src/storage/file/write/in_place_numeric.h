// Numeric cells written straight into the table file: eight-byte values of
// integer, float, date and timestamp columns changed inside uncompressed row
// groups, instead of being recorded as pending cell updates. Where every
// chunk a group's change writes takes the values where they lie (plain, or
// bit-packed wide enough), only the changed value slots, the null bits they
// clear and, when a zone map must widen, the footer are written. A group
// with a chunk that cannot (packed too narrow, say a column of one value
// packed to no bits; run-length or dictionary encoded) is copied whole past
// the end of the file with those chunks stored plain, and a new footer names
// the copy: that change, with the group's others, goes through the deletion
// writer's redo record (`write_deletion_state`), whole or not at all.
//
// Every change is planned whole before its first byte is written: a row or a
// layout the writer cannot take makes the whole call not applicable and
// nothing is written, so that the caller's general road never applies part
// of a change twice. A change of more than one value slot first keeps the
// old bytes of every slot it overwrites in "<table file>.inplace" (written
// whole by temporary file and rename); a crash or a failed write part way is
// undone from it by the next replay (`replay_in_place_journal`, called at
// every open and before every write of the table), so the file never reads
// as half a change. One value slot alone is written before its null bit is
// cleared, so it never reads torn either.
//
// Journal layout (little-endian): "ZRNU"; u64 device, u64 inode and u64
// length of the table file and u64 footer offset as they were when the
// change began; u64 n; n x (u64 file offset, u64 length L, L old bytes).
//
// The caller holds the table's exclusive lock and the path's write lock, and
// has made sure the file holds the rows it means (no rows held in memory or
// in the pending-row log, no pending cell update of the written columns).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "storage/cell_updates/row_id_set.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

// One column's new values as the file stores them (i64 bits for integers,
// dates and timestamps, f64 bits for floats): one per chosen id, or one for
// every row of a range.
struct InPlaceColumn {
  std::string name;
  std::vector<uint64_t> bits;
};

struct InPlaceOutcome {
  // Per chosen id, 1 when a live stored row has it, else 0; for a range,
  // the one entry counts the rows in it.
  std::vector<uint64_t> rows;
  bool written = false;  // some byte of the file changed
};

// Sets the columns of the rows with the given ids; an id's row is its
// latest live copy, as reads by id find it. Not applicable for a column of
// another kind or "_id", a compressed block and a file this writer does
// not read. A row whose cells already hold the values is counted and not
// written. Zone maps widen in the signed order the row-group writer gives
// every integer column, a uint64 column among them.
FastPath<InPlaceOutcome> update_numeric_in_place(OnDemandStorage& t, std::span<const uint64_t> ids,
                                                 std::span<const InPlaceColumn> columns);

// Sets the columns (one value each) of every live row whose `filter` value
// lies in [lo, hi]: integer filters compare with ceil(lo) and floor(hi) as
// signed 64-bit integers, float filters as doubles; NULL and NaN never
// match. The filter column is an integer, date, timestamp or float column
// (not UInt64, whose cells do not order as signed integers). Rows whose ids
// are `left_out` (rows pending deletion) are neither counted nor written.
// Not applicable as above.
FastPath<InPlaceOutcome> update_numeric_in_place_by_range(OnDemandStorage& t, std::string_view filter, double lo,
                                                          double hi, std::span<const InPlaceColumn> columns,
                                                          const RowIdSet& left_out = {});

// "<table file>.inplace".
std::string in_place_journal_path(const std::string& table_path);

// Undoes an interrupted change from the journal when it still describes the
// file (same file, length and footer), then removes the journal. The caller
// holds the table's exclusive lock. A journal that does not describe the
// file is removed unapplied.
Status replay_in_place_journal(const std::string& table_path);

}  // namespace zarn::storage
