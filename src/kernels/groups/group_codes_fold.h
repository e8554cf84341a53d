// Aggregation of a table file's rows by group codes: for every slot (the
// code of one key, or the pair of two keys' codes, slot = first × count of
// second + second) the number of live rows, the position of its first live
// row, and per value column the non-NULL count, the exact integer sum, the
// float sum, minimum and maximum, and the rows of each counted range. Row
// groups are decoded from the map (plain 8-byte chunks read in place) and
// folded in parallel, each worker over a run of consecutive groups into
// arrays of its own, merged in row order; the wanted float sums are added
// per slot in row order (a bounded batch of groups at a time, the lanes
// adding side by side while the runs fold the next batch: over a small
// table each lane picks its slots' rows out of the codes, over a large one
// out of (slot, value) lists the runs made lane by lane, so that each row
// is read from memory once; with one worker, one more task walking the
// groups in row order), so that they equal a serial sum bit for bit. Sums
// of columns wanted for no float extreme are added group by group instead,
// soon after whichever worker is free has folded the group (kLanePlaces).
//
// A general WHERE (`where`) is compiled against the file's schema into
// exact per-group row bitmaps, whole groups ruled out by zone maps first.
//
// Deleted rows (deletion vectors) never count; NULL cells never add the
// value stored under them; a NaN is greater than every number; of equal
// minima or maxima the earlier row's value is kept.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/chunks/chunk_source.h"
#include "kernels/groups/group_totals.h"
#include "storage/api/scan_kernels.h"

namespace zarn::storage {

// Rows whose integer, timestamp or date column holds a cell in [lo, hi],
// or with `floats` whose float column holds one in [float_lo, float_hi]
// (NULL and NaN never do); or, by `test`, the rows whose cell of a column
// of any kind is NULL, or is not (read from the validity bits alone; every
// row of a group written before the column existed is NULL).
enum class CountedTest : uint8_t { Range, IsNull, NotNull };
struct GroupCodeRange {
  std::string column;
  int64_t lo = 0;
  int64_t hi = 0;
  bool floats = false;
  double float_lo = 0.0, float_hi = 0.0;
  CountedTest test = CountedTest::Range;
  bool null_test() const { return test != CountedTest::Range; }
};

// Stored rows up to which a fold of held codes has its lanes pick their
// rows out of the codes and the values, each lane reading them whole (the
// caches hold a table this small); past it each row is listed once by lane.
// A caller that makes codes for the fold may as well make them all first
// below it (see first_fill).
inline constexpr uint64_t kPickingRows = uint64_t{12} << 20;

// Slots up to which listing lanes take a slot each (a lane of one slot
// adds in a register and lists values alone).
inline constexpr uint64_t kOneSlotLanes = 64;

// Writes the first key's codes of one row group (its index in the footer's
// directory, its rows `rows`) to `codes`, read from the locked map; false
// when some row has no code (the fold is then not applicable).
using GroupCodeFill = std::function<Result<bool>(Bytes map, uint64_t group, uint64_t rows, uint16_t* codes)>;

// Row groups whose summed values (listed by lane, or where they lie for
// picking lanes) may wait for the lanes at once: the groups are folded in
// row order by whichever worker is free and each lane adds a group soon
// after, while the caches still hold it. (Not when a float column's
// extremes are wanted: a worker's totals then cover groups out of order,
// and of equal extremes the earlier row's wins.)
inline constexpr uint32_t kLanePlaces = 16;

struct GroupCodeFoldRequest {
  std::shared_ptr<const GroupCodes> first;
  // Codes of the first key held by the caller, in place of `first`'s (read
  // by fold_group_codes alone; they must outlive the fold).
  std::span<const uint16_t> first_codes;
  // Or the first key's codes made row group by row group as the fold
  // reaches them (never all of them at once): a key decoded beside the
  // values it groups.
  GroupCodeFill first_fill;
  uint32_t first_count = 0;  // codes of the first key, NULL's included
  std::shared_ptr<const GroupCodes> second;  // none for one key
  uint32_t second_count = 1;
  // Stored rows up to which lanes of held codes pick their rows (see
  // kPickingRows); past it rows are listed by lane.
  uint64_t picking_rows = kPickingRows;
  // Row groups whose summed values may wait for the lanes at once (see
  // kLanePlaces); 0: the lanes add a batch of groups while the runs fold
  // the next.
  uint32_t lane_places = kLanePlaces;
  std::vector<std::string> values;  // Int64 or Float64 columns
  // Per value column: its float sum is wanted (added in row order, which
  // costs a pass of its own); other float sums stay 0.
  std::vector<bool> float_sums;
  // Per value column: its minimum and maximum are wanted (empty: every
  // column's); a fold may leave the others unset.
  std::vector<bool> extremes;
  std::optional<GroupCodeRange> filter;
  // Rows whose first key has this code add to no float sum (a group the
  // caller drops: its float sums are left unset), so that lanes of listed
  // values do not spend their time on it.
  std::optional<uint16_t> unsummed_first;
  // Ranges whose rows are counted per slot (beside the filter's).
  std::vector<GroupCodeRange> counted;
  // Rows kept by this filter too (ANDed with `filter`); it must answer as
  // the evaluator would.
  std::shared_ptr<const ScanFilter> where;
};

using GroupCodeAccumulator = GroupTotals;

struct GroupCodeFold {
  uint64_t slots = 0;
  std::vector<uint64_t> rows;            // per slot: live rows that passed the filter
  std::vector<uint64_t> first_position;  // per slot: the first such row; UINT64_MAX for none
  std::vector<bool> float_values;        // per value column: stored as floats
  std::vector<GroupCodeAccumulator> values;  // slot × value columns + column
  std::vector<uint64_t> counted;             // slot × counted ranges + range
  GroupCodeFold() = default;
  // Empty totals for `slots` slots, the value columns `floats` names and
  // `ranges` counted ranges.
  GroupCodeFold(uint64_t slots, std::vector<bool> floats, size_t ranges)
      : slots(slots),
        rows(slots, 0),
        first_position(slots, UINT64_MAX),
        float_values(std::move(floats)),
        values(slots * float_values.size()),
        counted(slots * ranges, 0) {}
  const GroupCodeAccumulator& at(uint64_t slot, size_t column) const {
    return values[slot * float_values.size() + column];
  }
};

// The most slots (key codes, or pairs of them) one fold keeps.
inline constexpr uint64_t kMaxFoldSlots = uint64_t{1} << 18;

// The footer of the table file the request's codes cover, for a fold of
// at most kMaxFoldSlots slots; not applicable otherwise (no key codes, no
// version-4 file, codes built from other rows).
FastPath<SharedFooter> fold_footer(OnDemandStorage& t, const GroupCodeFoldRequest& request);

// Where the request's columns stand in the schema: per value column its
// position and whether it holds floats, per counted range its column's
// position. None when a column is missing or of another kind (values Int64
// or Float64, counted ranges over integer cells, a UInt64's too, or
// Booleans as 0 and 1; NULL tests over any kind): other kinds answer in
// their own types, the general road's.
struct FoldColumns {
  std::vector<size_t> values;
  std::vector<bool> floats;
  std::vector<size_t> counted;
  bool float_ranges = false;  // some counted range is over a float column
};
std::optional<FoldColumns> fold_columns(const TableSchema& schema, const GroupCodeFoldRequest& request);

// Not applicable: no version-4 file, codes that do not cover the file's
// rows (or a row group `first_fill` finds no code for), a value, counted or
// filter column the file lacks or that is not of a signed integer kind
// (a float one too, for values and float ranges; an integer or Boolean one
// for counted ranges), a `where` the row bitmaps cannot answer
// exactly, more than 262,144 slots. Invalid data: a
// block past the map's end, a damaged body or chunk, a chunk shorter than
// its group.
FastPath<GroupCodeFold> fold_group_codes(OnDemandStorage& t, const GroupCodeFoldRequest& request);

}  // namespace zarn::storage
