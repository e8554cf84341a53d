#include "fts/upkeep/backfill.h"

#include <arrow/compute/api.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>

#include <algorithm>

#include "storage/engine/storage_engine.h"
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

Result<TableTexts> read_table_texts(const fs::path& table_path, const FieldList& fields,
                                    const std::unordered_set<uint64_t>* only, RowsHint hint) {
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
  if (hint == RowsHint::NewRows && only != nullptr && !only->empty()) {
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
  if (hint == RowsHint::ChangedRows && only != nullptr && !only->empty() && only->size() <= kRowsReadById) {
    batch = rows_by_id(*table, projection, *only);
  }
  if (!batch) {
    ZARN_ASSIGN_OR_RETURN(batch, storage::read_rows_to_arrow(*table, projection, 0, std::nullopt));
  }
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

Result<uint64_t> fts_backfill_table(const fs::path& table_path, const FieldList& fields, FtsEngine& engine) {
  ZARN_ASSIGN_OR_RETURN(TableTexts texts, read_table_texts(table_path, fields));
  if (texts.ids.empty()) return uint64_t{0};
  ZARN_TRY(fts_engine_index_columns(engine, texts.ids, texts.columns));
  return uint64_t(texts.ids.size());
}

}  // namespace zarn::fts
