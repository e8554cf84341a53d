#include "fts/upkeep/backfill.h"

#include <arrow/compute/api.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>

#include <algorithm>

#include "storage/cell_updates/row_id_set.h"
#include "storage/engine/storage_engine.h"
#include "storage/file/log/row_log.h"
#include "storage/file/mmap_scan/text_reads.h"
#include "storage/file/read/arrow_io.h"
#include "storage/table/merging_reader.h"
#include "storage/table/row_id_reads.h"
#include "storage/table/table_storage.h"

namespace zarn::fts {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> text_columns_of(const storage::TableStorage& table) {
  std::vector<std::string> names;
  for (const auto& [name, type] : table.column_schema()) {
    if (type == storage::DataType::String) names.push_back(name);
  }
  return names;
}

Result<std::shared_ptr<arrow::StringArray>> as_text(const std::shared_ptr<arrow::Array>& column) {
  if (column->type_id() == arrow::Type::STRING) return std::static_pointer_cast<arrow::StringArray>(column);
  auto cast = arrow::compute::Cast(*column, arrow::utf8(), arrow::compute::CastOptions::Safe());
  if (!cast.ok()) return std::shared_ptr<arrow::StringArray>{};
  return std::static_pointer_cast<arrow::StringArray>(*cast);
}

constexpr size_t kRowsReadById = 64;

// The rows of these ids as one batch, or null when the one-row reads do not
// line up into one (the caller then reads the table).
std::shared_ptr<arrow::RecordBatch> rows_by_id(storage::TableStorage& table, const std::vector<std::string>& projection,
                                               const std::unordered_set<uint64_t>& ids) {
  std::vector<std::shared_ptr<arrow::RecordBatch>> rows;
  for (uint64_t id : ids) {
    Result<storage::OneRowBatch> row = storage::read_row_projected_by_id(table, id, projection);
    if (!row.ok()) return nullptr;
    if (*row) rows.push_back(**row);
  }
  if (rows.empty()) return nullptr;
  for (const auto& r : rows) {
    if (!r->schema()->Equals(*rows[0]->schema())) return nullptr;
  }
  auto combined = arrow::Table::FromRecordBatches(rows);
  if (!combined.ok()) return nullptr;
  auto batch = (*combined)->CombineChunksToBatch();
  return batch.ok() ? *batch : nullptr;
}

}  // namespace

namespace {

// The texts of the batch's rows (those whose ids `only` lists, when given).
Result<TableTexts> texts_of_batch(const std::shared_ptr<arrow::RecordBatch>& batch,
                                  const std::vector<std::string>& names, const std::unordered_set<uint64_t>* only) {
  TableTexts out;
  std::shared_ptr<arrow::Array> id_column = batch->GetColumnByName("_id");
  if (!id_column || batch->num_rows() == 0) return out;
  if (id_column->type_id() != arrow::Type::INT64 && id_column->type_id() != arrow::Type::UINT64) return out;
  const auto* raw_ids = reinterpret_cast<const uint64_t*>(id_column->data()->buffers[1]->data()) + id_column->offset();

  std::vector<int64_t> rows;
  for (int64_t r = 0; r < batch->num_rows(); ++r) {
    if (only == nullptr || only->contains(raw_ids[r])) {
      rows.push_back(r);
      out.ids.push_back(raw_ids[r]);
    }
  }
  for (const std::string& name : names) {
    std::shared_ptr<arrow::Array> column = batch->GetColumnByName(name);
    if (!column) continue;
    ZARN_ASSIGN_OR_RETURN(std::shared_ptr<arrow::StringArray> text, as_text(column));
    if (!text) continue;
    TextColumn tc{name, {}};
    tc.texts.reserve(rows.size());
    for (int64_t r : rows) tc.texts.push_back(text->IsNull(r) ? std::string_view() : text->GetView(r));
    out.columns.push_back(std::move(tc));
    out.arrays.push_back(std::move(text));
  }
  if (out.columns.empty()) out.ids.clear();
  return out;
}

// Appends the pending-row log's rows: its text cells, the empty text where a
// record lacked the column or its cell is NULL. Not applicable when the log
// keeps a named column as other than text (the general read casts it).
FastPath<bool> append_log_rows(const storage::PendingRows& log, const std::vector<std::string>& names,
                               TableTexts& out) {
  for (size_t k = 0; k < names.size(); ++k) {
    auto it = log.columns.find(names[k]);
    if (it != log.columns.end() && !it->second.is<storage::ColumnData::String>()) return not_applicable;
  }
  out.ids.insert(out.ids.end(), log.ids.begin(), log.ids.end());
  for (size_t k = 0; k < names.size(); ++k) {
    std::vector<std::string_view>& texts = out.columns[k].texts;
    auto it = log.columns.find(names[k]);
    for (uint64_t r = 0; r < log.ids.size(); ++r) {
      std::optional<std::string_view> text;
      if (it != log.columns.end() && r < it->second.len() && !log.is_absent(names[k], r)) text = it->second.str_at(r);
      texts.push_back(text.value_or(std::string_view()));
    }
  }
  return true;
}

// Every live row's texts with the stored rows' texts taken from the mapped
// row groups, then the pending-row log's rows and the rows held in memory,
// the pending soft deletes left out: the general read's rows in its order.
// Not applicable where the general read merges what this read does not: the
// table held whole in memory, a pending cell update of a named column, or a
// named column the file does not store as text.
FastPath<TableTexts> read_texts_mapped(storage::TableStorage& table, const std::vector<std::string>& names) {
  storage::OnDemandStorage& t = table.file_object();
  if (t.is_memory() || t.rows_live_in_memory()) return not_applicable;
  for (const std::string& name : names)
    if (table.column_has_pending_updates(name)) return not_applicable;
  FastPath<storage::StoredTexts> read = storage::mmap_read_texts(t, names);
  if (!read.ok()) return std::move(read).without_value<TableTexts>();
  auto stored = std::make_shared<storage::StoredTexts>(std::move(read).value());
  TableTexts out;
  out.ids = std::move(stored->ids);
  for (size_t k = 0; k < names.size(); ++k) out.columns.push_back(TextColumn{names[k], std::move(stored->texts[k])});
  out.owners.push_back(stored);

  if (storage::has_delta_file(t.path())) {
    ZARN_ASSIGN_OR_RETURN(std::optional<storage::PendingRows> log, storage::load_delta_file(t.path()));
    if (log) {
      auto held = std::make_shared<storage::PendingRows>(std::move(*log));
      FastPath<bool> appended = append_log_rows(*held, names, out);
      if (!appended.ok()) return std::move(appended).without_value<TableTexts>();
      out.owners.push_back(held);
    }
  }
  if (t.holds_rows_in_memory()) {
    ZARN_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> memory,
                          storage::in_memory_rows_to_batch(t, names, true));
    std::shared_ptr<arrow::Array> id_column = memory->GetColumnByName("_id");
    if (!id_column || id_column->type_id() != arrow::Type::INT64) return not_applicable;
    const auto& ids = static_cast<const arrow::Int64Array&>(*id_column);
    for (int64_t r = 0; r < ids.length(); ++r) out.ids.push_back(static_cast<uint64_t>(ids.Value(r)));
    for (size_t k = 0; k < names.size(); ++k) {
      std::shared_ptr<arrow::Array> column = memory->GetColumnByName(names[k]);
      std::shared_ptr<arrow::StringArray> text;
      if (column) {
        ZARN_ASSIGN_OR_RETURN(text, as_text(column));
        if (!text) return not_applicable;
      }
      for (int64_t r = 0; r < ids.length(); ++r)
        out.columns[k].texts.push_back(!text || text->IsNull(r) ? std::string_view() : text->GetView(r));
      if (text) out.arrays.push_back(std::move(text));
    }
  }

  // Rows deleted since they were stored are left out, as the general read
  // leaves them out.
  auto store = t.read_delta_store();
  const storage::RowIdSet& deleted = store->deleted();
  if (!deleted.empty()) {
    size_t kept = 0;
    for (size_t r = 0; r < out.ids.size(); ++r) {
      if (deleted.contains(out.ids[r])) continue;
      out.ids[kept] = out.ids[r];
      for (TextColumn& c : out.columns) c.texts[kept] = c.texts[r];
      ++kept;
    }
    out.ids.resize(kept);
    for (TextColumn& c : out.columns) c.texts.resize(kept);
  }
  return out;
}

}  // namespace

Result<TableTexts> read_all_table_texts(const fs::path& table_path, const FieldList& fields, bool general_only,
                                        TextRoad* road) {
  if (road) *road = TextRoad::General;
  TableTexts out;
  if (!storage::table_exists(table_path)) return out;
  ZARN_ASSIGN_OR_RETURN(storage::SharedTable table, storage::open_table_shared(table_path, storage::Durability::Fast));
  const std::vector<std::string> names = fields ? *fields : text_columns_of(*table);
  if (names.empty()) return out;
  if (!general_only) {
    // The file, the log and memory are read one after another: a save that
    // moved rows between them meanwhile has the read done again.
    FastPath<TableTexts> mapped =
        table->file_object().row_moves.read_stable([&] { return read_texts_mapped(*table, names); });
    if (mapped.is_error()) return std::move(mapped).error();
    if (mapped.ok()) {
      if (road) *road = TextRoad::Mapped;
      return std::move(mapped).value();
    }
  }
  std::vector<std::string> projection = {"_id"};
  projection.insert(projection.end(), names.begin(), names.end());
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch,
                        storage::read_rows_to_arrow(*table, projection, 0, std::nullopt));
  return texts_of_batch(batch, names, nullptr);
}

Result<TableTexts> read_table_texts(const fs::path& table_path, const FieldList& fields,
                                    const std::unordered_set<uint64_t>* only, RowsHint hint) {
  if (only == nullptr) return read_all_table_texts(table_path, fields, false);
  TableTexts out;
  if (!storage::table_exists(table_path)) return out;
  ZARN_ASSIGN_OR_RETURN(storage::SharedTable table, storage::open_table_shared(table_path, storage::Durability::Fast));
  const std::vector<std::string> names = fields ? *fields : text_columns_of(*table);
  if (names.empty()) return out;
  std::vector<std::string> projection = {"_id"};
  projection.insert(projection.end(), names.begin(), names.end());
  // New rows come last in table order: a read of the last rows finds them
  // unless the read shows another id set, when the whole table is read.
  std::shared_ptr<arrow::RecordBatch> batch;
  if (hint == RowsHint::NewRows && !only->empty()) {
    const uint64_t count = table->active_row_count();
    const uint64_t k = only->size();
    if (count >= k) {
      ZARN_ASSIGN_OR_RETURN(batch, storage::read_rows_to_arrow(*table, projection, count - k, k));
      std::shared_ptr<arrow::Array> ids = batch->GetColumnByName("_id");
      bool all = ids && ids->type_id() == arrow::Type::INT64 && uint64_t(batch->num_rows()) == k;
      for (int64_t r = 0; all && r < batch->num_rows(); ++r) {
        all = only->contains(uint64_t(static_cast<const arrow::Int64Array&>(*ids).Value(r)));
      }
      if (!all) batch.reset();
    }
  }
  // A few changed rows are read one by one.
  if (hint == RowsHint::ChangedRows && !only->empty() && only->size() <= kRowsReadById) {
    batch = rows_by_id(*table, projection, *only);
  }
  if (!batch) {
    ZARN_ASSIGN_OR_RETURN(batch, storage::read_rows_to_arrow(*table, projection, 0, std::nullopt));
  }
  return texts_of_batch(batch, names, only);
}

Result<uint64_t> fts_backfill_table(const fs::path& table_path, const FieldList& fields, FtsEngine& engine) {
  ZARN_ASSIGN_OR_RETURN(TableTexts texts, read_table_texts(table_path, fields));
  if (texts.ids.empty()) return uint64_t{0};
  ZARN_TRY(fts_engine_index_columns(engine, texts.ids, texts.columns));
  return uint64_t(texts.ids.size());
}

}  // namespace zarn::fts
