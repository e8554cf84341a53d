// Late materialisation: the whole rows of a table for ids that a scan, a
// filter or an index found, with everything not yet folded into the table
// file taken into account (rows held in memory, the pending-row log, pending
// soft deletes and cell updates). Also the two helpers the other fast reads
// share: the ids of a batch and the overlay of pending changes on a batch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "storage/table/table_storage.h"
#include "storage/file/mmap_scan/row_reads.h"

namespace arrow {
class RecordBatch;
class Status;
}  // namespace arrow

namespace zarn::storage {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;

// Every column ("_id" first) of the live rows carrying the ids, in the order
// asked for; ids without a live row are left out, an id asked twice comes
// twice. Rows found only in the pending-row log follow the rows of the table
// file. No ids: a batch without columns. Errors of the readers; Arrow
// failures are invalid data.
Result<BatchPtr> take_rows_by_ids(TableStorage& storage, std::span<const uint64_t> ids);
// As take_rows_by_ids, under the fields the table's whole read gives (a
// route's rows must come out as the general road's): not applicable when an
// id has no live row or a column differs in name or kind from that read's.
FastPath<BatchPtr> take_rows_by_ids_as_read(TableStorage& storage, std::span<const uint64_t> ids);
// The same with the whole read's fields given: `general` is what
// read_rows_to_arrow(storage, std::nullopt, 0, 0) answers for the object as it
// stands (a caller that keeps it while the table stands need not read it).
FastPath<BatchPtr> take_rows_by_ids_as_read(TableStorage& storage, std::span<const uint64_t> ids,
                                            const BatchPtr& general);

// Every column ("_id" first) of the pending-row log's rows carrying the ids,
// in the order asked for, with the pending soft deletes dropped and cell
// updates shown; ids the log lacks are left out. No such row: a batch
// without columns. Errors of reading the log.
Result<BatchPtr> take_log_rows_by_ids(TableStorage& storage, const std::vector<uint64_t>& ids);

// The values of the batch's "_id" column (Int64 or UInt64, taken bit for
// bit, null slots included); none without such a column.
std::optional<std::vector<uint64_t>> batch_row_ids(const arrow::RecordBatch& batch);

// The batch's rows at the given row numbers, in their order.
Result<std::shared_ptr<arrow::RecordBatch>> take_batch_rows(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                            std::span<const uint32_t> rows);

// The batch's rows in ascending "_id" order, ties kept in place; the batch
// itself when already so or without "_id". (A whole read's order is
// in_table_order's.)
Result<BatchPtr> in_row_id_order(BatchPtr batch);

// The batch's rows in the order of a whole read of the table: rows the file
// holds by their place in it, then the others (rows of the pending-row log
// and rows held in memory) by "_id". A file's rows lie in id order only as
// they were written: rows stored by different roads before one flush, for
// one, need not.
Result<BatchPtr> in_table_order(TableStorage& storage, BatchPtr batch);

// The ids in that same order.
Result<std::vector<uint64_t>> ids_in_table_order(TableStorage& storage, std::vector<uint64_t> ids);

// The batch with the table's pending soft deletes dropped and its pending
// cell updates shown; unchanged when nothing is pending, the batch is empty
// or has no "_id" column.
Result<BatchPtr> apply_pending_deltas_to_batch(TableStorage& storage, BatchPtr batch);

// The rows a mapped point read found as a batch: each column a nullable
// field of its value kind (Int64, Float64, Utf8 with invalid text as NULL,
// Boolean, Binary). Nothing found: a batch without columns.
Result<BatchPtr> projected_rows_to_batch(const ProjectedRows& rows);

}  // namespace zarn::storage
