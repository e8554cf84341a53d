// An OR of simple predicates on one table (string equality, numeric range,
// integer or string IN list) answered from the mapped row groups as the
// union of the rows each predicate selects. Like the single-column scans it
// sees only what the table file holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "storage/file/format/byte_io.h"
#include "storage/file/format/header.h"
#include "storage/file/mmap_scan/column_walk.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

// One leaf of the OR.
struct MultiScanPredicate {
  enum class Kind : uint8_t { StringEqual = 0, Range = 1, IntegerIn = 2, StringIn = 3 };
  Kind kind = Kind::StringEqual;
  std::string column;
  std::string text;                 // StringEqual
  double lo = 0, hi = 0;            // Range, both inclusive
  std::vector<int64_t> integers;    // IntegerIn
  std::vector<std::string> texts;   // StringIn

  static MultiScanPredicate string_equal(std::string column, std::string text);
  static MultiScanPredicate range(std::string column, double lo, double hi);
  static MultiScanPredicate integer_in(std::string column, std::vector<int64_t> values);
  static MultiScanPredicate string_in(std::string column, std::vector<std::string> texts);
};

// Rows that satisfy any predicate: ascending row positions without
// duplicates, the first `limit` of them. Two or more predicates without a
// string IN list are answered by one pass over the mapped file, one worker
// per predicate in parallel; otherwise, and when that pass cannot take a
// predicate, each predicate runs its own scan. A predicate over a column the
// file does not hold contributes nothing; one whose scan is not applicable
// makes the whole scan not applicable (its rows are never dropped). No
// predicates: no rows. Errors: not connected "File not open for multi-pred
// scan"; the scans' errors.
FastPath<std::vector<uint64_t>> multi_predicate_scan(OnDemandStorage& t,
                                                     std::span<const MultiScanPredicate> predicates,
                                                     std::optional<uint64_t> limit);

// What one worker of the combined pass evaluates; it refers to the
// predicate's column and values.
struct ScanRequest {
  enum class Kind : uint8_t { Range = 0, StringEqual = 1, IntegerIn = 2 };
  Kind kind = Kind::Range;
  std::string_view column;
  double lo = 0, hi = 0;            // Range
  std::string_view value;           // StringEqual
  std::span<const int64_t> values;  // IntegerIn
};

// A request's column as the footer's schema gives it.
struct ResolvedColumn {
  std::optional<size_t> position;  // none: the table has no such column
  StorageTypeCode code = 0;

  bool missing() const { return !position; }
};
ResolvedColumn resolve_column(const FileFooter& footer, std::string_view name);

// Read-only ground of every worker of one pass; the caller holds the map.
struct MultiScanShared {
  Bytes map;
  const FileFooter* footer = nullptr;
  std::span<const RowGroupTask> tasks;
  std::optional<uint64_t> limit;  // each worker may stop after that many rows
};

// The row positions, ascending, of the tasks' rows that satisfy the
// request: every group is read, in place where its chunk allows and decoded
// otherwise (compressed blocks, encoded chunks), so that no group is passed
// over unread. A missing column selects nothing. Not applicable: a request
// the column's kind cannot answer (a range or IN list on a column of text,
// an equality on a column of numbers). Errors: the damaged-data errors of
// the single-column scans.
FastPath<std::vector<uint64_t>> multi_pred_scan_rg_worker(const ScanRequest& request, const ResolvedColumn& column,
                                                          const MultiScanShared& shared);

}  // namespace zarn::storage
