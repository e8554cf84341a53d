#include "storage/file/write/replace_rows.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "compute/vector_quantization.h"
#include "storage/file/blob/blob.h"
#include "storage/file/log/row_log.h"
#include "storage/file/write/row_log_fold.h"
#include "storage/file/read/id_reads.h"
#include "storage/file/delete/soft_deletes.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/on_demand_storage.h"
#include "storage/file/write/typed_insert.h"
#include "storage/file/write/whole_decode.h"

namespace zarn::storage {

namespace {

// The new values sorted by kind, in the order their columns are added.
struct KindMaps {
  std::map<std::string, int64_t> ints;
  std::map<std::string, double> floats;
  std::map<std::string, std::string> strings;
  std::map<std::string, std::string> binaries;
  std::map<std::string, std::string> vectors;
  std::map<std::string, std::string> blobs;  // stored descriptors
  std::map<std::string, bool> bools;
};

Result<KindMaps> sort_by_kind(OnDemandStorage& t, const std::unordered_map<std::string, FieldValue>& values) {
  KindMaps m;
  for (const auto& [name, v] : values) {
    switch (v.kind()) {
      case FieldKind::Null: break;
      case FieldKind::Bool: m.bools[name] = v.as_bool(); break;
      case FieldKind::Int: m.ints[name] = v.as_int(); break;
      case FieldKind::Float: m.floats[name] = v.as_float(); break;
      case FieldKind::String: m.strings[name] = v.bytes(); break;
      case FieldKind::Binary: m.binaries[name] = v.bytes(); break;
      case FieldKind::Vector: m.vectors[name] = v.bytes(); break;
      case FieldKind::Blob: {
        const std::string& payload = v.bytes();
        ZARN_ASSIGN_OR_RETURN(BlobBytes descriptor,
                              blob_store_value(blob_table_of(t), BlobView(reinterpret_cast<const uint8_t*>(payload.data()),
                                                                          payload.size())));
        m.blobs[name] = std::string(descriptor.begin(), descriptor.end());
        break;
      }
    }
  }
  return m;
}

void append_bytes(ColumnData::Binary& b, const std::string& v) {
  if (b.offsets.empty()) b.offsets.push_back(0);
  b.data.insert(b.data.end(), v.begin(), v.end());
  b.offsets.push_back(b.data.size());
}

// Appends one float32 vector to a vector column of any encoding.
Status append_vector(ColumnData& column, const std::string& name, const std::string& bytes) {
  const uint64_t elements = bytes.size() / 4;
  auto check_dim = [&](uint32_t& dim) -> Status {
    if (dim == 0 && bytes.size() % 4 == 0 && elements != 0) dim = static_cast<uint32_t>(elements);
    // Another length would shift every later row of the column.
    if (bytes.size() % 4 != 0 || elements != dim) {
      return invalid_input("Vector column '{}' dimension mismatch: expected {}, got {}", name, dim, elements);
    }
    return ok_status();
  };
  if (auto* f = column.get_if<ColumnData::FixedList>()) {
    ZARN_TRY(check_dim(f->dim));
    f->data.insert(f->data.end(), bytes.begin(), bytes.end());
    return ok_status();
  }
  if (auto* h = column.get_if<ColumnData::Float16List>()) {
    ZARN_TRY(check_dim(h->dim));
    for (uint64_t i = 0; i < elements; ++i) {
      float v;
      std::memcpy(&v, bytes.data() + 4 * i, 4);
      const uint16_t bits = compute::f32_to_f16_truncate(v);
      h->data.push_back(static_cast<uint8_t>(bits));
      h->data.push_back(static_cast<uint8_t>(bits >> 8));
    }
    return ok_status();
  }
  if (column.is<ColumnData::QuantizedList>()) {
    return quantize_vector_value(column, Bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  return invalid_input("column '{}' is not a vector column", name);
}

// Whether the id waits in the table's pending-row log. The log's cached
// index answers for ids below its least one (rows saved before the log
// began, the usual replace) without reading it; others read the records'
// ids, never their values.
Result<bool> id_in_pending_log(const std::string& table_path, uint64_t id) {
  const std::string log = delta_file_path(table_path);
  ZARN_ASSIGN_OR_RETURN(DeltaRecordIndex index, delta_file_record_index(log));
  if (!index.least_id || id < *index.least_id) return false;
  ZARN_ASSIGN_OR_RETURN(auto records, delta_file_record_ids(log, index));
  return std::any_of(records.begin(), records.end(),
                     [&](const std::vector<uint64_t>& ids) { return std::find(ids.begin(), ids.end(), id) != ids.end(); });
}

}  // namespace

Result<bool> replace_row(OnDemandStorage& t, uint64_t id, const std::unordered_map<std::string, FieldValue>& values) {
  // A row a save moved into the pending-row log would stay there beside its
  // new version in memory, read twice and counted twice: the log is folded
  // into the file first, where the row can be marked deleted.
  if (!t.is_memory() && has_delta_file(t.path())) {
    ZARN_ASSIGN_OR_RETURN(bool waits, id_in_pending_log(t.path(), id));
    if (waits) ZARN_TRY(merge_delta_file(t));
  }
  // Rows stored in the file but not in memory would be padded with nulls and
  // persisted that way: bring them into memory first.
  if (t.footer_offset() != 0 && !t.fully_loaded() && t.read_header()->row_count > 0) {
    const bool pending = [&] {
      auto columns = t.read_columns();
      return std::any_of(columns->begin(), columns->end(), [](const ColumnData& c) { return c.len() > 0; });
    }();
    if (pending && t.loaded_rows() == 0) {
      return unsupported("replace needs the pending rows of '{}' persisted first", t.path());
    }
    ZARN_TRY(read_file_into_memory(t));
  }
  if (!id_exists(t, id)) return false;
  ZARN_ASSIGN_OR_RETURN(KindMaps m, sort_by_kind(t, values));
  // The old row goes and the new one comes under one hold of every part of
  // the rows, in the lock order: no reader sees the id missing or twice.
  const bool deleted_by_updates = t.read_delta_store()->deleted().contains(id);
  build_id_position_index(t);
  Status failure;
  auto rows = t.write_rows(row_field::kAll);
  auto& schema = rows.schema();
  auto& ids = rows.ids();
  auto& columns = rows.columns();
  auto& nulls = rows.null_bitmaps();
  auto& deleted = rows.deleted();
  auto& index = rows.id_to_row();
  if (!deleted_by_updates && index.has_value()) {
    auto old = index->find(id);
    if (old != index->end()) {
      const uint64_t r = old->second;
      if (deleted.size() <= r / 8) deleted.resize(r / 8 + 1, 0);
      const uint8_t mask = static_cast<uint8_t>(1u << (r % 8));
      if ((deleted[r / 8] & mask) == 0) {
        deleted[r / 8] |= mask;
        t.active_count_fetch_sub(1);
      }
    }
  }
  const uint64_t n = ids.size();
  {
    auto add = [&](const auto& map, StorageTypeCode code) {
      for (const auto& entry : map) schema.add_column(entry.first, code);
    };
    add(m.ints, type_code::kInt64);
    add(m.floats, type_code::kFloat64);
    add(m.strings, type_code::kString);
    add(m.binaries, type_code::kBinary);
    add(m.vectors, type_code::kFloat32Vector);
    add(m.blobs, type_code::kBlob);
    add(m.bools, type_code::kBool);
    if (nulls.size() < schema.columns.size()) nulls.resize(schema.columns.size());
    while (columns.size() < schema.columns.size()) {
      const size_t c = columns.size();
      columns.push_back(ColumnData::new_zeroed(schema.columns[c].second, n));
      nulls[c].assign((n + 7) / 8, 0);
      for (uint64_t i = 0; i < n; ++i) nulls[c][i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
  }
  ids.push_back(id);
  {
    auto column_of = [&](const std::string& name) -> ColumnData* {
      auto c = schema.column_index(name);
      return c && *c < columns.size() ? &columns[*c] : nullptr;
    };
    for (const auto& [name, v] : m.ints) {
      if (ColumnData* c = column_of(name)) c->extend_numbers(std::span<const int64_t>(&v, 1));
    }
    for (const auto& [name, v] : m.floats) {
      if (ColumnData* c = column_of(name); c && c->is<ColumnData::Float64>()) c->get_if<ColumnData::Float64>()->values.push_back(v);
    }
    for (const auto& [name, v] : m.strings) {
      if (ColumnData* c = column_of(name); c && c->is<ColumnData::String>()) c->extend_strings(std::span<const std::string>(&v, 1));
    }
    for (const auto* map : {&m.binaries, &m.blobs}) {
      for (const auto& [name, v] : *map) {
        if (ColumnData* c = column_of(name); c && c->is<ColumnData::Binary>()) append_bytes(*c->get_if<ColumnData::Binary>(), v);
      }
    }
    for (const auto& [name, v] : m.bools) {
      ColumnData* c = column_of(name);
      auto* b = c ? c->get_if<ColumnData::Bool>() : nullptr;
      if (!b) continue;
      if (b->data.size() * 8 <= b->len) b->data.push_back(0);
      if (v) b->data[b->len / 8] |= static_cast<uint8_t>(1u << (b->len % 8));
      ++b->len;
    }
    for (const auto& [name, v] : m.vectors) {
      ColumnData* c = column_of(name);
      if (!c) continue;
      Status appended = append_vector(*c, name, v);
      if (!appended.ok() && failure.ok()) failure = std::move(appended);
    }
  }
  // A failed value leaves its cell Null: the row is still completed, so that
  // every column keeps one value per id.
  if (nulls.size() < columns.size()) nulls.resize(columns.size());
  for (size_t c = 0; c < columns.size(); ++c) pad_with_nulls(columns[c], nulls[c], n + 1);
  if (deleted.size() < (n + 1 + 7) / 8) deleted.resize((n + 1 + 7) / 8, 0);
  if (index.has_value()) (*index)[id] = n;
  {
    auto header = t.edit_header();
    header->row_count = n + 1;
    header->column_count = static_cast<uint32_t>(schema.columns.size());
  }
  t.active_count_fetch_add(1);
  t.unflushed_rows_fetch_add(1);
  if (!failure.ok()) return std::move(failure).error();
  return true;
}

}  // namespace zarn::storage
