// Filtered reads that look only at candidate rows instead of reading the
// whole table. A scan of the table file names the stored rows whose stored
// values may pass; the rows that scan cannot see are added: stored rows with
// a pending cell update of a filter column, rows of the pending-row log
// that may pass, and rows held in memory that pass (evaluated on the filter
// columns alone). Only the candidates are read, with pending soft deletes
// dropped and cell updates shown, then checked exactly against the filter,
// so the answer is exactly the merged read filtered row by row, in the
// merged read's order: stored rows in file order, then log rows in log
// order, then rows held in memory (rows held in memory come first when the
// table is held in memory whole).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/table/table_storage.h"
#include "storage/reads/late_materialization.h"
#include "storage/reads/scan_dispatch.h"
#include "storage/table/merging_reader.h"
#include "storage/file/mmap_scan/scan_filter.h"

namespace zarn::storage {

// What a filtered read hands back: "_id" first when wanted (no projection,
// or one naming "_id"), then the projected columns in projection order
// (normalised names, repeats and unknown names dropped), or every column.
struct FilterOutput {
  std::vector<std::string> columns;
  bool want_id = true;
};
FilterOutput filter_output(const TableStorage& storage, const ColumnNames& projection);

// The rows of `batch` (which holds "_id", the output columns and the filter
// columns) that pass the filter, with the output's columns. Not applicable
// when the filter cannot be evaluated over the batch.
FastPath<BatchPtr> filter_and_project(BatchPtr batch, const ScanFilter& filter, const FilterOutput& output);

// Ascending positions of stored rows (as read_projected_to_arrow counts
// them) holding every stored row whose stored value passes the filter, and
// perhaps more (deleted rows included or not); not applicable when the
// file's scan cannot serve.
using StoredScan = std::function<FastPath<std::vector<uint64_t>>()>;

// The first stored candidates (as StoredScan names them), as
// scan_filter_candidate_prefix answers them: at most `limit` unless whole.
using StoredPrefixScan = std::function<FastPath<CandidatePrefix>(uint64_t limit)>;

// The rows passing `filter`, shaped as `output`, in merged-read order; with
// `wanted`, reading stops once that many rows passed (the answer then holds
// at least the first `wanted`). The filter's leaves name columns as the
// table spells them. `scan_stored` is called only when stored rows are read
// apart from the rows held in memory; with `wanted` and `scan_prefix`, the
// prefix scan is asked instead, for as many candidates as are wanted and
// then more while too few pass, so that the file's scan stops early too.
// Not applicable when the scan is not, or the filter cannot be evaluated
// over the rows read (the caller then takes the merged read); errors of the
// readers.
FastPath<BatchPtr> read_filter_candidates(TableStorage& storage, const ScanFilter& filter,
                                          const StoredScan& scan_stored, const FilterOutput& output,
                                          std::optional<uint64_t> wanted = std::nullopt,
                                          const StoredPrefixScan& scan_prefix = {});

// The stored rows at ascending positions of the table file (as the mapped
// scans name them), shaped as `output` and typed as the filtered reads type
// them, with pending soft deletes dropped and cell updates shown. Only the
// file's rows: callers use it while the file holds every row. Not
// applicable when the pieces read cannot be made one batch.
FastPath<BatchPtr> read_stored_positions(TableStorage& storage, std::span<const uint64_t> positions,
                                         const FilterOutput& output);

}  // namespace zarn::storage
