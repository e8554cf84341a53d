#include "storage/reads/filtered/string_filter_reads.h"

#include <algorithm>
#include <functional>

#include <arrow/api.h>

#include "storage/reads/late_materialization.h"
#include "storage/table/merging_reader.h"
#include "storage/file/mmap_scan/string_scans.h"
#include "storage/file/log/row_log.h"
#include "storage/file/read/filtered_reads.h"
#include "storage/table/string_value_index.h"
#include "storage/reads/filtered/candidate_reads.h"
#include "storage/reads/projected_reads.h"
#include "storage/reads/scan.h"

namespace zarn::storage {

namespace {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;

uint64_t window_end(uint64_t limit, uint64_t offset) {
  return offset > UINT64_MAX - limit ? UINT64_MAX : offset + limit;
}

bool bit_set(const std::vector<uint8_t>& bitmap, uint64_t bit) {
  return bit / 8 < bitmap.size() && ((bitmap[bit / 8] >> (bit % 8)) & 1);
}

// ---- output shape -------------------------------------------------------------

// "_id" when wanted, then the projection without "_id" (every column
// without a projection).
struct OutputColumns {
  bool want_id = true;
  std::vector<std::string> names;
};

OutputColumns output_columns(TableStorage& storage, const std::optional<std::vector<std::string>>& projection) {
  OutputColumns out;
  if (!projection) {
    for (const auto& [name, type] : storage.column_schema()) out.names.push_back(name);
    return out;
  }
  out.want_id = false;
  for (const std::string& name : *projection) {
    if (name == "_id") {
      out.want_id = true;
    } else if (storage.has_column(name) && std::find(out.names.begin(), out.names.end(), name) == out.names.end()) {
      out.names.push_back(name);
    }
  }
  return out;
}

// What a read for the output and the filter asks for: "_id" first.
std::vector<std::string> read_names(const OutputColumns& out, const std::vector<std::string>& filter_columns) {
  std::vector<std::string> names{"_id"};
  names.insert(names.end(), out.names.begin(), out.names.end());
  names.insert(names.end(), filter_columns.begin(), filter_columns.end());
  return names;
}

// The output's columns of the rows, in output order.
Result<BatchPtr> shaped(const BatchPtr& rows, const OutputColumns& out) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  auto add = [&](const std::string& name) {
    const int index = rows->schema()->GetFieldIndex(name);
    if (index < 0) return;
    fields.push_back(rows->schema()->field(index));
    arrays.push_back(rows->column(index));
  };
  if (out.want_id) add("_id");
  for (const std::string& name : out.names) add(name);
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), rows->num_rows(), std::move(arrays));
}

// No rows, with the columns the merged read gives the output.
Result<BatchPtr> empty_result(TableStorage& storage, const OutputColumns& out) {
  ZARN_ASSIGN_OR_RETURN(BatchPtr none, read_rows_to_arrow(storage, read_names(out, {}), 0, 0));
  return shaped(none, out);
}

// The rows the filter selects, in order.
Result<BatchPtr> selected_rows(BatchPtr rows, const ScanFilter& filter) {
  auto selected = filter_scan_batch(project_scan_batch(std::move(rows), 0), &filter);
  if (selected.is_error()) return std::move(selected).error();
  if (!selected.applicable()) return invalid_input("the filter cannot be evaluated over these columns");
  return scan_output_schema(std::move(selected).value());
}

FastPath<BatchPtr> fast(Result<BatchPtr> result) {
  if (!result.ok()) return std::move(result).error();
  return std::move(result).value();
}

// ---- the general road ------------------------------------------------------------

Result<BatchPtr> merged_window(TableStorage& storage, const OutputColumns& out, const ScanFilter& filter,
                               const std::vector<std::string>& filter_columns, uint64_t limit, uint64_t offset) {
  ZARN_ASSIGN_OR_RETURN(BatchPtr all, read_rows_to_arrow(storage, read_names(out, filter_columns), 0, std::nullopt));
  ZARN_ASSIGN_OR_RETURN(BatchPtr rows, selected_rows(std::move(all), filter));
  const auto n = static_cast<uint64_t>(rows->num_rows());
  const uint64_t start = std::min(offset, n);
  return shaped(rows->Slice(static_cast<int64_t>(start), static_cast<int64_t>(std::min(limit, n - start))), out);
}

// ---- candidates ------------------------------------------------------------------

// Rows that may hold the value, in table order: positions in the table file
// or row ids. Every row holding it as stored is listed up to the scan's
// stop; rows listed may have been deleted since, or fail the rest of the
// filter.
struct Candidates {
  std::vector<uint64_t> keys;
  bool positions = false;
  // No row left out of the list can match: the scan did not stop early and
  // no row lies outside what it scanned.
  bool complete = false;
};

// The column's text at each row; none for other kinds.
std::optional<std::function<std::optional<std::string_view>(uint64_t)>> texts_of(const ColumnData& data) {
  if (const auto* s = data.get_if<ColumnData::String>()) {
    return [s](uint64_t p) -> std::optional<std::string_view> {
      if (p + 1 >= s->offsets.size()) return std::nullopt;
      const uint64_t start = s->offsets[p], end = s->offsets[p + 1];
      if (start > end || end > s->data.size()) return std::nullopt;
      return std::string_view(reinterpret_cast<const char*>(s->data.data()) + start, end - start);
    };
  }
  if (const auto* d = data.get_if<ColumnData::StringDict>()) {
    return [d](uint64_t p) -> std::optional<std::string_view> {
      if (p >= d->indices.size()) return std::nullopt;
      return d->entry(d->indices[p]);
    };
  }
  return std::nullopt;
}

// The table's rows are all held in memory (no file footer yet, or the file
// decoded whole), as the merged read takes them: the ids of the live,
// non-NULL rows holding the value, the first `end`. The pending-row log's
// rows follow the memory's.
FastPath<Candidates> memory_candidates(TableStorage& storage, std::string_view column, std::string_view value,
                                       uint64_t end) {
  OnDemandStorage& t = storage.file_object();
  if (!t.rows_live_in_memory()) return not_applicable;
  const RowIdSet soft_deleted = t.read_delta_store()->deleted();
  std::vector<uint8_t> nulls;
  {
    const std::optional<size_t> position = t.read_schema()->column_index(column);
    auto bitmaps = t.read_null_bitmaps();
    if (position && *position < bitmaps->size()) nulls = (*bitmaps)[*position];
  }
  Candidates found;
  {
    auto view = t.read_rows(row_field::kSchema | row_field::kIds | row_field::kColumns | row_field::kDeleted);
    const auto& schema = view.schema();
    const auto& ids = view.ids();
    const auto& buffers = view.columns();
    const auto& deleted = view.deleted();
    const std::optional<size_t> position = schema.column_index(column);
    if (!position || *position >= buffers.size()) return not_applicable;
    const ColumnData& data = buffers[*position];
    // Rows past the column's values are left to the merged read.
    if (data.len() < ids.size()) return not_applicable;
    auto take = [&](uint64_t p) {
      const uint64_t id = ids[p];
      if (!bit_set(deleted, p) && !bit_set(nulls, p) && !soft_deleted.contains(id)) found.keys.push_back(id);
      return found.keys.size() < end;
    };
    // A table without a file footer holds its plain texts as one buffer:
    // large ones are read only where the blocks' Bloom filters allow.
    const auto* plain = data.get_if<ColumnData::String>();
    if (plain && t.footer_offset() == 0) {
      if (end > 0) ZARN_TRY(visit_equal_strings(column, *plain, ids.size(), value, take));
    } else {
      const auto text_at = texts_of(data);
      if (!text_at) return not_applicable;
      for (uint64_t p = 0; p < ids.size() && found.keys.size() < end; ++p)
        if ((*text_at)(p) == value) take(p);
    }
  }
  found.complete = found.keys.size() < end && (t.is_memory() || !has_delta_file(t.path()));
  return found;
}

// The table file's rows holding the value, as positions, while the file
// holds the stored rows the merged read takes: enough of them that `end`
// remain once pending soft deletes are taken away. Rows held in memory and
// in the pending-row log follow the file's.
FastPath<Candidates> file_candidates(TableStorage& storage, std::string_view column, std::string_view value,
                                     uint64_t end) {
  OnDemandStorage& t = storage.file_object();
  if (t.is_memory() || t.footer_offset() == 0) return not_applicable;
  const bool memory_rows = t.holds_rows_in_memory();
  // A table decoded whole reads every row from memory, which may have
  // moved on from the file.
  if (t.fully_loaded(std::memory_order_acquire) && memory_rows) return not_applicable;
  const uint64_t deletes = t.read_delta_store()->deleted().size();
  const uint64_t wanted = end > UINT64_MAX - deletes ? UINT64_MAX : end + deletes;
  auto scanned =
      mmap_string_eq_scan(t, column, value, wanted == UINT64_MAX ? std::nullopt : std::optional<uint64_t>(wanted));
  if (!scanned.ok()) {
    if (scanned.is_error()) return std::move(scanned).error();
    return not_applicable;
  }
  Candidates found;
  found.positions = true;
  found.keys = std::move(scanned).value();
  found.complete = found.keys.size() < wanted && !memory_rows && !has_delta_file(t.path());
  return found;
}

// The ids of the candidates the filter selects, in order, the first `end`.
// Candidates are read in chunks with pending soft deletes and cell updates
// applied. Chunks double in size: a table whose rows cannot be read in
// place answers each chunk with a whole read.
Result<std::vector<uint64_t>> matching_ids(TableStorage& storage, const Candidates& candidates,
                                           const ScanFilter& filter, const std::vector<std::string>& filter_columns,
                                           uint64_t end) {
  std::vector<uint64_t> ids;
  uint64_t chunk = std::clamp<uint64_t>(end, 64, 4096);
  for (size_t done = 0; done < candidates.keys.size() && ids.size() < end; chunk = std::max(chunk, chunk * 2)) {
    const std::span<const uint64_t> keys(candidates.keys.data() + done,
                                         std::min<uint64_t>(chunk, candidates.keys.size() - done));
    done += keys.size();
    ZARN_ASSIGN_OR_RETURN(BatchPtr rows, candidates.positions ? read_projected_to_arrow(storage, keys, filter_columns)
                                                              : take_rows_by_ids(storage, keys));
    if (rows->num_rows() == 0) continue;
    ZARN_ASSIGN_OR_RETURN(BatchPtr kept, selected_rows(std::move(rows), filter));
    const auto kept_ids = batch_row_ids(*kept);
    if (!kept_ids) return invalid_data("rows read for a filter came without their ids");
    for (uint64_t id : *kept_ids) {
      if (ids.size() == end) break;
      ids.push_back(id);
    }
  }
  return ids;
}

// The window of the candidates the filter selects; not applicable when the
// candidates may miss rows the window needs.
FastPath<BatchPtr> candidates_window(TableStorage& storage, const OutputColumns& out, const ScanFilter& filter,
                                     const std::vector<std::string>& filter_columns, const Candidates& candidates,
                                     uint64_t limit, uint64_t offset) {
  const uint64_t end = window_end(limit, offset);
  ZARN_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, matching_ids(storage, candidates, filter, filter_columns, end));
  if (ids.size() < end && !candidates.complete) return not_applicable;
  if (ids.size() <= offset) return fast(empty_result(storage, out));
  const std::span<const uint64_t> kept(ids.data() + offset, ids.size() - offset);
  ZARN_ASSIGN_OR_RETURN(BatchPtr rows, take_rows_by_ids(storage, kept));
  return fast(shaped(rows, out));
}

// The window of the file's rows holding the value together with the rows
// its scan cannot see: rows with a pending update of a filter column, rows
// of the pending-row log and rows held in memory.
FastPath<BatchPtr> pending_window(TableStorage& storage, const OutputColumns& out, std::string_view column,
                                  std::string_view value, const ScanFilter& filter, uint64_t limit, uint64_t offset) {
  const uint64_t end = window_end(limit, offset);
  const FilterOutput output{out.names, out.want_id};
  auto rows = read_filter_candidates(
      storage, filter,
      [&]() { return mmap_string_eq_scan(storage.file_object(), column, value, std::nullopt); }, output,
      end == UINT64_MAX ? std::nullopt : std::optional<uint64_t>(end));
  if (!rows.ok()) return rows;
  const auto n = static_cast<uint64_t>(rows.value()->num_rows());
  const uint64_t start = std::min(offset, n);
  return rows.value()->Slice(static_cast<int64_t>(start), static_cast<int64_t>(std::min(limit, n - start)));
}

// ---- the value index ---------------------------------------------------------------

// The one row of limit 1, offset 0 from the column's value index. The index
// was built over the stored and in-memory rows, without pending cell
// updates, log rows or soft deletes, and writers drop it; still, a row it
// names is read and checked, and an index that names a row gone or changed
// is dropped. Pending cell updates of the column and rows in the log may
// hold the value before the row it names, or where it knows none.
FastPath<BatchPtr> first_match(TableStorage& storage, const OutputColumns& out, const ScanFilter& filter,
                               std::string_view column, std::string_view value) {
  OnDemandStorage& t = storage.file_object();
  if (storage.column_has_pending_updates(column) || (!t.is_memory() && delta_file_row_count(t.path()) > 0))
    return not_applicable;
  auto index = string_value_index(storage, column);
  if (!index.ok()) {
    if (index.is_error()) return std::move(index).error();
    return not_applicable;
  }
  const auto& first_ids = index.value()->first_ids;
  const auto entry = first_ids.find(std::string(value));
  if (entry == first_ids.end()) return fast(empty_result(storage, out));
  const uint64_t id = entry->second;
  ZARN_ASSIGN_OR_RETURN(BatchPtr row, take_rows_by_ids(storage, std::span<const uint64_t>(&id, 1)));
  if (row->num_rows() == 1) {
    ZARN_ASSIGN_OR_RETURN(BatchPtr kept, selected_rows(row, filter));
    if (kept->num_rows() == 1) return fast(shaped(kept, out));
  }
  storage.forget_string_index(std::string(column), index.value());
  return not_applicable;
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> read_string_match_window(
    TableStorage& storage, const std::optional<std::vector<std::string>>& projection, std::string_view column,
    std::string_view value, const ScanFilter& filter, const std::vector<std::string>& filter_columns,
    uint64_t limit, uint64_t offset) {
  const OutputColumns out = output_columns(storage, projection);
  if (limit == 0) return empty_result(storage, out);
  // The scans see the values as stored: a pending cell update may give a
  // row the value or take it away.
  if (!storage.column_has_pending_updates(column)) {
    // Further conditions may reject rows holding the value, so a scan
    // cannot stop at the window's end.
    const uint64_t end = filter.as<ScanFilter::Compare>() ? window_end(limit, offset) : UINT64_MAX;
    auto found = memory_candidates(storage, column, value, end);
    if (!found.applicable()) found = file_candidates(storage, column, value, end);
    if (found.is_error()) return std::move(found).error();
    if (found.ok()) {
      auto answer = candidates_window(storage, out, filter, filter_columns, found.value(), limit, offset);
      if (answer.is_error()) return std::move(answer).error();
      if (answer.ok()) return std::move(answer).value();
    }
  }
  auto answer = pending_window(storage, out, column, value, filter, limit, offset);
  if (answer.is_error()) return std::move(answer).error();
  if (answer.ok()) return std::move(answer).value();
  return merged_window(storage, out, filter, filter_columns, limit, offset);
}

Result<std::shared_ptr<arrow::RecordBatch>> read_string_filter(TableStorage& storage,
                                                               const std::optional<std::vector<std::string>>& projection,
                                                               std::string_view column, std::string_view value,
                                                               uint64_t limit, uint64_t offset) {
  const auto type = storage.has_column(column);
  if (!type) return not_found("Filter column: {}", column);
  if (*type != DataType::String) return invalid_input("String filter requires string column");
  const ScanFilter filter =
      ScanFilter::Compare{std::string(column), ScanOperator::Eq, ScanLiteral::from_string(std::string(value))};
  const std::vector<std::string> filter_columns{std::string(column)};
  if (limit == 1 && offset == 0) {
    auto first = first_match(storage, output_columns(storage, projection), filter, column, value);
    if (first.is_error()) return std::move(first).error();
    if (first.ok()) return std::move(first).value();
  }
  return read_string_match_window(storage, projection, column, value, filter, filter_columns, limit, offset);
}

}  // namespace zarn::storage
