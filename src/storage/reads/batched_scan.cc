#include "storage/reads/batched_scan.h"

#include <algorithm>

#include <arrow/api.h>

#include "common/tasks/cancel.h"
#include "common/arrow_support.h"
#include "storage/cell_updates/batch_overlay.h"
#include "storage/table/merging_reader.h"
#include "storage/reads/projected_reads.h"
#include "storage/reads/scan_dispatch.h"
#include "storage/file/write/unwritten_count.h"
#include "storage/file/log/row_log.h"

namespace zarn::storage {

namespace {

bool filterable(DataType t) {
  switch (t) {
    case DataType::Bool: case DataType::Int8: case DataType::Int16: case DataType::Int32: case DataType::Int64:
    case DataType::UInt8: case DataType::UInt16: case DataType::UInt32: case DataType::Float32:
    case DataType::Float64: case DataType::String:
      return true;
    default:
      return false;
  }
}

// Every leaf names a column of the table of a kind the batch filter reads.
bool filter_columns_readable(const TableStorage& storage, const ScanFilter& f) {
  if (const auto* a = f.as<ScanFilter::And>())
    return filter_columns_readable(storage, *a->left) && filter_columns_readable(storage, *a->right);
  if (const auto* o = f.as<ScanFilter::Or>())
    return filter_columns_readable(storage, *o->left) && filter_columns_readable(storage, *o->right);
  std::string_view column;
  if (const auto* c = f.as<ScanFilter::Compare>()) column = c->column;
  if (const auto* r = f.as<ScanFilter::Range>()) column = r->column;
  if (const auto* in = f.as<ScanFilter::In>()) column = in->column;
  if (const auto* n = f.as<ScanFilter::IsNull>()) column = n->column;
  const auto type = storage.has_column(bare_column_ref(column));
  return type && filterable(*type);
}

// The requested names as columns of the table, and whether "_id" is wanted;
// none when a name is unknown.
struct Projection {
  std::optional<std::vector<std::string>> columns;  // none: every column
  bool include_id = true;
};
std::optional<Projection> resolve_names(const TableStorage& storage, const std::vector<std::string>& names) {
  Projection p;
  if (names.empty()) return p;
  p.include_id = false;
  p.columns.emplace();
  for (const std::string& name : names) {
    const std::string bare(bare_column_ref(name));
    if (bare == "_id") {
      p.include_id = true;
    } else if (storage.has_column(bare)) {
      p.columns->push_back(bare);
    } else {
      return std::nullopt;
    }
  }
  return p;
}

}  // namespace

PendingStateSummary pending_state_summary(TableStorage& storage) {
  OnDemandStorage& t = storage.file_object();
  PendingStateSummary s;
  s.delta_file = !t.is_memory() && has_delta_file(t.path());
  s.pending_overlays = !t.read_delta_store()->empty();
  s.pending_rows = pending_row_count(t) != 0;
  s.buffered_rows = t.footer_offset() != 0 && t.holds_rows_in_memory();
  return s;
}

FastPath<std::vector<BatchSource>> scan_batches(TableStorage& storage, const BatchScanRequest& request,
                                                uint64_t partitions) {
  const auto projection = resolve_names(storage, request.names);
  if (!projection) return not_applicable;
  if (request.filter && !filter_columns_readable(storage, *request.filter)) return not_applicable;
  OnDemandStorage& t = storage.file_object();
  const PendingStateSummary pending = pending_state_summary(storage);
  // The cursors read only the file: rows held in memory would be missed.
  if (pending.pending_rows || pending.buffered_rows || t.is_memory()) return not_applicable;

  std::vector<BatchSource> sources;
  const bool overlay_path = pending.delta_file || pending.pending_overlays;
  if (!overlay_path) {
    auto cursors = mmap_batch_scan(t, projection->columns, projection->include_id, request.filter, partitions,
                                   request.dictionary_text);
    if (!cursors.ok()) return cursors.applicable() ? FastPath<std::vector<BatchSource>>(std::move(cursors).error())
                                                   : not_applicable;
    for (BatchCursor& cursor : cursors.value()) {
      BatchSource source;
      source.storage_ = &storage;
      source.cursor_.emplace(std::move(cursor));
      source.keep_id_ = projection->include_id;
      sources.push_back(std::move(source));
    }
    return sources;
  }

  if (t.footer_offset() == 0) return not_applicable;
  PendingOverlay overlay;
  if (pending.pending_overlays) overlay = std::make_shared<const DeltaStore>(*t.read_delta_store());
  // A pending update may move a value into the filter's reach in a group
  // whose zone map rules the filter out: such groups are read as well.
  const ScanFilter* skip_filter = overlay && !overlay->updates().empty() ? nullptr : request.filter;
  const bool cursor_ids = projection->include_id || overlay != nullptr;
  auto cursors = mmap_batch_scan(t, projection->columns, cursor_ids, skip_filter, partitions);
  if (cursors.is_error()) return std::move(cursors).error();

  std::optional<std::vector<std::string>> log_columns;
  if (projection->columns) {
    log_columns.emplace();
    log_columns->push_back("_id");  // tells the log's rows from the file's
    log_columns->insert(log_columns->end(), projection->columns->begin(), projection->columns->end());
  }
  auto make = [&](std::optional<BatchCursor> cursor) {
    BatchSource source;
    source.storage_ = &storage;
    source.cursor_ = std::move(cursor);
    source.overlay_ = overlay;
    source.keep_id_ = projection->include_id;
    return source;
  };
  if (cursors.ok()) {
    for (BatchCursor& cursor : cursors.value()) sources.push_back(make(std::move(cursor)));
  } else {
    sources.push_back(make(std::nullopt));
  }
  BatchSource& last = sources.back();
  last.log_rows_read_ = false;
  last.log_columns_ = std::move(log_columns);
  return sources;
}

Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> BatchSource::next() {
  using Out = std::optional<std::shared_ptr<arrow::RecordBatch>>;
  ZARN_TRY(check_cancelled());
  const DeltaStore* overlay = overlay_.get();
  while (cursor_) {
    ZARN_ASSIGN_OR_RETURN(Out batch, cursor_->next());
    if (!batch) {
      cursor_.reset();
      break;
    }
    if (!overlay && keep_id_) return batch;
    ZARN_ASSIGN_OR_RETURN(auto merged, merge_scanned_batch(overlay, keep_id_, *batch));
    return Out(std::move(merged));
  }
  if (log_rows_read_) return Out();
  log_rows_read_ = true;
  // The log's rows alone: the file's row groups are the cursors' to read.
  ZARN_ASSIGN_OR_RETURN(auto log, read_log_rows_to_arrow(*storage_, log_columns_));
  if (!log || (*log)->num_rows() == 0) return Out();
  ZARN_ASSIGN_OR_RETURN(auto merged, merge_scanned_batch(overlay, keep_id_, *log));
  return Out(std::move(merged));
}

Result<std::optional<BatchSource>> open_batch_scan(TableStorage& storage, const BatchScanRequest& request) {
  auto sources = scan_batches(storage, request, 1);
  if (sources.is_error()) return std::move(sources).error();
  if (!sources.ok() || sources.value().empty()) return std::optional<BatchSource>();
  return std::optional<BatchSource>(std::move(sources.value().back()));
}

}  // namespace zarn::storage

namespace zarn::storage {

FastPath<ScanBatch> read_batches_for_group(TableStorage& storage, const BatchScanRequest& request) {
  const auto projection = resolve_names(storage, request.names);
  if (!projection) return not_applicable;
  if (request.filter && !filter_columns_readable(storage, *request.filter)) return not_applicable;
  ColumnNames names;
  if (!request.names.empty()) {
    names.emplace();
    if (projection->include_id) names->push_back("_id");
    names->insert(names->end(), projection->columns->begin(), projection->columns->end());
  }
  const PendingStateSummary pending = pending_state_summary(storage);
  const bool settled = !pending.delta_file && !pending.pending_overlays && !pending.pending_rows &&
                       !pending.buffered_rows;

  std::shared_ptr<arrow::RecordBatch> batch;
  std::optional<std::vector<uint64_t>> candidates;
  if (request.filter && settled) {
    auto found = scan_filter_candidates(storage, *request.filter);
    if (found.is_error()) return std::move(found).error();
    if (found.ok()) candidates = std::move(found).value();
  }
  if (candidates && candidates->empty()) {
    auto empty = read_rows_to_arrow(storage, names, 0, 0);
    if (!empty.ok()) return std::move(empty).error();
    batch = *empty;
  } else if (candidates && 4 * candidates->size() <= 3 * storage.cached_row_count()) {
    // Candidates are a superset of the matches: the filter below decides.
    auto rows = read_projected_to_arrow(storage, *candidates, names);
    if (!rows.ok()) return std::move(rows).error();
    batch = *rows;
    // That read always brings the row id; the general read only when asked.
    const int id = batch->schema()->GetFieldIndex("_id");
    if (!projection->include_id && id >= 0) {
      auto without = batch->RemoveColumn(id);
      if (!without.ok()) return arrow_invalid_data(without.status());
      batch = *without;
    }
  } else {
    auto all = read_rows_to_arrow(storage, names, 0, std::nullopt);
    if (!all.ok()) return std::move(all).error();
    batch = *all;
  }
  return filter_scan_batch(project_scan_batch(std::move(batch), 0), request.filter);
}

}  // namespace zarn::storage
