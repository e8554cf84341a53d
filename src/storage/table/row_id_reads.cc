#include "storage/table/row_id_reads.h"

#include <arrow/api.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "common/arrow_support.h"
#include "common/memory.h"
#include "data/utf8.h"
#include "storage/cell_updates/batch_overlay.h"
#include "storage/table/merging_reader.h"
#include "storage/file/log/row_log.h"
#include "storage/file/read/id_reads.h"
#include "storage/table/vector_output.h"

namespace zarn::storage {

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;
using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
using TypePtr = std::shared_ptr<arrow::DataType>;
using data::Value;
using data::ValueKind;

struct OneColumn {
  std::string name;
  ArrayPtr array;
  bool nullable = true;
};

ArrayPtr null_of(const TypePtr& type) {
  auto array = arrow::MakeArrayOfNull(type, 1, memory::arrow_pool());
  return array.ok() ? *array : nullptr;
}

// One value through a builder of its kind; a failed append gives NULL.
template <class Builder, class V>
ArrayPtr one(const V& v) {
  Builder b(memory::arrow_pool());
  ArrayPtr out;
  if (!b.Append(v).ok() || !b.Finish(&out).ok()) return null_of(b.type());
  return out;
}

// One fixed-width value in a single buffer, without a builder: a point read
// makes one such array per cell.
template <class ArrowType, class V>
ArrayPtr one_fixed(V v) {
  using C = typename ArrowType::c_type;
  auto buffer = arrow::AllocateBuffer(sizeof(C), memory::arrow_pool());
  if (!buffer.ok()) return one<typename arrow::TypeTraits<ArrowType>::BuilderType>(v);
  const C value = static_cast<C>(v);
  std::memcpy((*buffer)->mutable_data(), &value, sizeof(C));
  std::shared_ptr<arrow::Buffer> data = std::move(buffer).ValueUnsafe();
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::TypeTraits<ArrowType>::type_singleton(), 1,
                                                 {nullptr, std::move(data)}, 0));
}

ArrayPtr one_text(std::string_view text) {
  if (!data::is_valid_utf8(text)) return null_of(arrow::utf8());
  if (text.size() > size_t(INT32_MAX)) return one<arrow::StringBuilder>(text);
  // Offsets and bytes in two buffers of their own, without a builder.
  auto offsets = arrow::AllocateBuffer(2 * sizeof(int32_t), memory::arrow_pool());
  auto bytes = arrow::AllocateBuffer(int64_t(text.size()), memory::arrow_pool());
  if (!offsets.ok() || !bytes.ok()) return one<arrow::StringBuilder>(text);
  const int32_t ends[2] = {0, int32_t(text.size())};
  std::memcpy((*offsets)->mutable_data(), ends, sizeof(ends));
  if (!text.empty()) std::memcpy((*bytes)->mutable_data(), text.data(), text.size());
  std::shared_ptr<arrow::Buffer> offset_buffer = std::move(offsets).ValueUnsafe();
  std::shared_ptr<arrow::Buffer> byte_buffer = std::move(bytes).ValueUnsafe();
  return arrow::MakeArray(
      arrow::ArrayData::Make(arrow::utf8(), 1, {nullptr, std::move(offset_buffer), std::move(byte_buffer)}, 0));
}

// One vector of float32 values, in the form every table read gives vectors.
ArrayPtr one_vector(const Value::Bytes& bytes) {
  if (bytes.empty() || bytes.size() % sizeof(float) != 0) return nullptr;
  const auto dim = static_cast<uint32_t>(bytes.size() / sizeof(float));
  std::vector<float> floats(dim);
  std::memcpy(floats.data(), bytes.data(), bytes.size());
  return vector_values_to_arrow(std::move(floats), dim);
}

ArrayPtr one_id(uint64_t id) { return one_fixed<arrow::Int64Type>(static_cast<int64_t>(id)); }

// A value the stored-row reader gave; none for kinds without an array form.
ArrayPtr value_array(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Bool: return one<arrow::BooleanBuilder>(v.as_bool());
    case ValueKind::Int64: return one_fixed<arrow::Int64Type>(v.as_int64());
    case ValueKind::UInt64: return one_fixed<arrow::UInt64Type>(v.as_uint64());
    case ValueKind::Float64: return one_fixed<arrow::DoubleType>(v.as_float64());
    case ValueKind::String: return one_text(v.as_string());
    case ValueKind::Binary: {
      const auto& bytes = v.as_bytes();
      return one<arrow::BinaryBuilder>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    case ValueKind::Blob: {
      // As the column reads among others: large binary, the bytes resolved.
      const auto& bytes = v.as_bytes();
      return one<arrow::LargeBinaryBuilder>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    case ValueKind::FixedList: return one_vector(v.as_bytes());
    default: return nullptr;
  }
}

// A cell's array as its column reads: the row readers give dates,
// timestamps and uint64 values as 64-bit integers (days fit 32 bits; a
// uint64 cell holds the value's bits).
ArrayPtr typed_cell(ArrayPtr a, DataType type) {
  if (!a || a->type_id() != arrow::Type::INT64) return a;
  const auto& ints = static_cast<const arrow::Int64Array&>(*a);
  if (type == DataType::Date) {
    if (ints.IsNull(0)) return null_of(arrow::date32());
    return one<arrow::Date32Builder>(static_cast<int32_t>(ints.Value(0)));
  }
  if (type != DataType::Timestamp && type != DataType::UInt64) return a;
  auto view = a->View(empty_read_type(type));
  return view.ok() ? *view : nullptr;
}

Result<BatchPtr> assemble(std::vector<OneColumn> columns) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (OneColumn& c : columns) {
    if (!c.array) return invalid_data("one-row column '{}' could not be built", c.name);
    fields.push_back(arrow::field(c.name, c.array->type(), c.nullable));
    arrays.push_back(std::move(c.array));
  }
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), 1, std::move(arrays));
  ZARN_TRY_ARROW(batch->Validate());
  return batch;
}

const Value* value_in(const Row& row, const std::string& name) {
  for (const auto& [n, v] : row)
    if (n == name) return &v;
  return nullptr;
}

std::optional<DataType> type_in(const ColumnTypes& types, const std::string& name) {
  for (const auto& [n, t] : types)
    if (n == name) return t;
  return std::nullopt;
}

// The row's pending cell updates written over it.
Result<OneRowBatch> with_updates(const OnDemandStorage& t, BatchPtr batch, uint64_t id) {
  auto store = t.read_delta_store();
  if (!store->updates().contains(id)) return OneRowBatch(std::move(batch));
  const std::vector<uint64_t> ids{id};
  ZARN_ASSIGN_OR_RETURN(BatchPtr merged, apply_delta_to_batch(batch, *store, ids));
  return OneRowBatch(std::move(merged));
}

// What the rows held in memory say of an id: absent, deleted, or the row's
// cells by column name (NULL cells as Null values).
struct MemoryRow {
  bool held = false;
  bool deleted = false;
  std::unordered_map<std::string, Value> cells;
};

// Looks the id up in the in-memory id list itself: the position it finds
// there indexes the buffers, the null bitmaps and the deleted-row bitmap.
Result<MemoryRow> memory_row(const OnDemandStorage& t, uint64_t id) {
  auto view = t.read_rows(row_field::kWholeRows);
  const auto& schema = view.schema();
  const auto& ids = view.ids();
  const auto& buffers = view.columns();
  const auto& bitmaps = view.null_bitmaps();
  const auto& deleted = view.deleted();
  MemoryRow out;
  auto bit_at = [](const std::vector<uint8_t>& bits, uint64_t i) {
    return i / 8 < bits.size() && ((bits[i / 8] >> (i % 8)) & 1);
  };
  // A replaced row is held twice: the old one deleted, the new one later.
  std::optional<uint64_t> live;
  for (uint64_t i = 0; i < ids.size() && !live; ++i) {
    if (ids[i] != id) continue;
    out.held = true;
    if (!bit_at(deleted, i)) live = i;
  }
  out.deleted = out.held && !live;
  if (!live) return out;
  const uint64_t p = *live;
  auto bit = [&](const std::vector<uint8_t>& bits) { return bit_at(bits, p); };
  for (size_t j = 0; j < schema.columns.size() && j < buffers.size(); ++j) {
    const auto& [name, code] = schema.columns[j];
    if (j < bitmaps.size() && bit(bitmaps[j])) {
      out.cells[name] = Value::null();
      continue;
    }
    ZARN_ASSIGN_OR_RETURN(out.cells[name], memory_cell_value(buffers[j], code, p, t.path()));
  }
  return out;
}

// A memory-road cell: its value, or NULL of the column's type.
ArrayPtr memory_cell(const MemoryRow& row, const std::string& name, DataType type) {
  auto it = row.cells.find(name);
  ArrayPtr a = it == row.cells.end() ? nullptr : typed_cell(value_array(it->second), type);
  return a ? a : single_null_array(type).second;
}

// Whether a vector column of the row did not come out as its values: a NULL
// vector has no dimension to type it by, so such a row is left to the merged
// read, which types the column.
bool has_untyped_vector(const OnDemandStorage& t, const std::vector<OneColumn>& columns) {
  auto schema = t.read_schema();
  for (const OneColumn& c : columns) {
    auto j = schema->column_index(c.name);
    if (j && vector_codec_of_type(schema->columns[*j].second) != kNoCodec &&
        (!c.array || c.array->type_id() != arrow::Type::FIXED_SIZE_LIST || c.array->null_count() != 0)) {
      return true;
    }
  }
  return false;
}

bool soft_deleted(const OnDemandStorage& t, uint64_t id) { return t.read_delta_store()->deleted().contains(id); }

// The stored-row reader serves tables whose rows are all in the file.
bool disk_road(const OnDemandStorage& t) {
  if (t.footer_offset() == 0) return false;
  auto buffers = t.read_columns();
  return std::all_of(buffers->begin(), buffers->end(), [](const ColumnData& c) { return c.len() == 0; });
}

// The pending-row log keeps these kinds in a group whose read form is the
// one the file's reads give them (64-bit integers, doubles, booleans, UTF-8
// text); dates, timestamps and uint64 values read otherwise from the log.
std::optional<PendingGroup> plain_group(StorageTypeCode code) {
  if (code == type_code::kUntyped || code == type_code::kUInt64 || code == type_code::kDate ||
      code == type_code::kTimestamp)
    return std::nullopt;
  return pending_group_of(code);
}

bool holds_kind(const ColumnData& column, PendingGroup group) {
  switch (group) {
    case PendingGroup::Int: return column.is<ColumnData::Int64>();
    case PendingGroup::Float: return column.is<ColumnData::Float64>();
    case PendingGroup::String: return column.is<ColumnData::String>();
    case PendingGroup::Bool: return column.is<ColumnData::Bool>();
  }
  return false;
}

// The one logged row's cell of a column as the merged read types it.
ArrayPtr logged_cell(const PendingRows& row, const std::string& name, DataType type) {
  auto it = row.columns.find(name);
  if (it == row.columns.end() || row.is_absent(name, 0) || it->second.len() == 0)
    return single_null_array(type).second;
  const ColumnData& c = it->second;
  if (const auto* ints = c.get_if<ColumnData::Int64>()) return one_fixed<arrow::Int64Type>(ints->values[0]);
  if (const auto* reals = c.get_if<ColumnData::Float64>()) return one_fixed<arrow::DoubleType>(reals->values[0]);
  if (const auto* bits = c.get_if<ColumnData::Bool>())
    return one<arrow::BooleanBuilder>(!bits->data.empty() && (bits->data[0] & 1) != 0);
  const std::optional<std::string_view> text = c.str_at(0);
  return text ? one<arrow::StringBuilder>(*text) : single_null_array(type).second;
}

// A row of the pending-row log read where it lies (load_delta_rows) rather
// than found in a merged read of the whole table: only while that read
// would type every column as its plain kind, whichever part it came from:
// each of the table's columns one of the plain kinds above and each column
// of the log one of the table's in its own kind. None otherwise, and for an
// id the log lacks. `names`: the columns wanted, every column when none.
Result<std::optional<std::vector<OneColumn>>> logged_row(TableStorage& storage, uint64_t id,
                                                         const std::vector<std::string>* names, bool want_id) {
  using Out = std::optional<std::vector<OneColumn>>;
  OnDemandStorage& t = storage.file_object();
  if (t.is_memory()) return Out();
  std::map<std::string, PendingGroup> groups;
  {
    auto schema = t.read_schema();
    for (const auto& [name, code] : schema->columns) {
      std::optional<PendingGroup> g = plain_group(code);
      if (!g) return Out();
      groups.emplace(name, *g);
    }
  }
  const uint64_t ids[1] = {id};
  ZARN_ASSIGN_OR_RETURN(std::optional<PendingRows> row, load_delta_rows(t.path(), ids));
  if (!row || row->ids.size() != 1) return Out();
  for (const auto& [name, column] : row->columns) {
    auto g = groups.find(name);
    if (g == groups.end() || !holds_kind(column, g->second)) return Out();
  }
  const ColumnTypes types = storage.column_schema();
  std::vector<OneColumn> out;
  if (want_id) out.push_back({"_id", one_id(id), false});
  auto add = [&](const std::string& name, DataType type) { out.push_back({name, logged_cell(*row, name, type)}); };
  if (!names) {
    for (const auto& [name, type] : types) add(name, type);
  } else {
    for (const std::string& name : *names)
      if (std::optional<DataType> type = type_in(types, name)) add(name, *type);
  }
  return Out(std::move(out));
}

// Whether a merged read of the table's ids holds the id. The row readers
// above do not see every row (rows of the pending-row log, stored rows while
// rows wait in memory, and rows of groups whose ids are not in ascending
// order), so a miss is settled here; ids never handed out are not looked for.
Result<bool> live_in_merged_read(TableStorage& storage, uint64_t id) {
  if (id >= storage.file_object().next_id()) return false;
  ZARN_ASSIGN_OR_RETURN(BatchPtr ids, read_rows_to_arrow(storage, std::vector<std::string>{"_id"}, 0, std::nullopt));
  if (ids->num_columns() != 1 || ids->column(0)->type_id() != arrow::Type::INT64) return false;
  const auto& values = static_cast<const arrow::Int64Array&>(*ids->column(0));
  for (int64_t r = 0; r < values.length(); ++r)
    if (static_cast<uint64_t>(values.Value(r)) == id) return true;
  return false;
}

// The row found in a merged read of the whole table.
Result<OneRowBatch> from_merged_read(TableStorage& storage, uint64_t id, const ColumnNames& names, bool want_id) {
  ColumnNames with_id = names;
  if (with_id) with_id->insert(with_id->begin(), "_id");
  ZARN_ASSIGN_OR_RETURN(BatchPtr all, read_rows_to_arrow(storage, with_id, 0, std::nullopt));
  ArrayPtr ids = all->GetColumnByName("_id");
  if (!ids || ids->type_id() != arrow::Type::INT64) return OneRowBatch();
  const auto& values = static_cast<const arrow::Int64Array&>(*ids);
  for (int64_t r = 0; r < values.length(); ++r) {
    if (static_cast<uint64_t>(values.Value(r)) != id) continue;
    BatchPtr row = all->Slice(r, 1);
    if (!want_id) {
      auto without = row->RemoveColumn(row->schema()->GetFieldIndex("_id"));
      if (!without.ok()) return arrow_invalid_data(without.status());
      row = *without;
    }
    return OneRowBatch(std::move(row));
  }
  return OneRowBatch();
}

}  // namespace

std::pair<TypePtr, ArrayPtr> single_null_array(DataType type) {
  // A binary column reads from the file as bytes; a NULL cell of one keeps
  // that type, or a row read alone would disagree with the same row read
  // among others.
  TypePtr t = type == DataType::Binary ? arrow::binary() : type == DataType::Blob ? arrow::large_binary() : empty_read_type(type);
  return {t, null_of(t)};
}

namespace {

// With `merged`, a row found neither in memory nor in the file is looked for
// in the merged read of the whole table (the pending-row log's rows are).
Result<OneRowBatch> read_row_once(TableStorage& storage, uint64_t id, bool merged = true) {
  OnDemandStorage& t = storage.file_object();
  if (soft_deleted(t, id)) return OneRowBatch();
  const bool disk = disk_road(t);
  std::optional<std::vector<OneColumn>> found;
  if (disk) {
    ZARN_ASSIGN_OR_RETURN(std::optional<Row> row, read_stored_row(t, id));
    if (row) {
      // A NULL takes its column's type, so that a pending update of the
      // cell can be written over it; columns added since the file was
      // written read NULL. Fields are nullable, as in every other read.
      found.emplace();
      found->push_back({"_id", one_id(id), false});
      for (const auto& [name, type] : storage.column_schema()) {
        const Value* value = value_in(*row, name);
        ArrayPtr a = value ? typed_cell(value_array(*value), type) : nullptr;
        found->push_back({name, a ? a : single_null_array(type).second});
      }
    }
  } else {
    ZARN_ASSIGN_OR_RETURN(MemoryRow row, memory_row(t, id));
    if (row.deleted) return OneRowBatch();
    if (row.held) {
      found.emplace();
      found->push_back({"_id", one_id(id), false});
      for (const auto& [name, type] : storage.column_schema()) found->push_back({name, memory_cell(row, name, type)});
    }
  }
  if (found && has_untyped_vector(t, *found)) found.reset();
  if (found) {
    ZARN_ASSIGN_OR_RETURN(BatchPtr batch, assemble(std::move(*found)));
    return with_updates(t, std::move(batch), id);
  }
  if (!merged) return OneRowBatch();
  ZARN_ASSIGN_OR_RETURN(found, logged_row(storage, id, nullptr, true));
  if (found) {
    ZARN_ASSIGN_OR_RETURN(BatchPtr batch, assemble(std::move(*found)));
    return with_updates(t, std::move(batch), id);
  }
  ZARN_ASSIGN_OR_RETURN(bool live, live_in_merged_read(storage, id));
  if (!live) return OneRowBatch();
  return from_merged_read(storage, id, std::nullopt, true);
}

Result<OneRowBatch> read_projected_once(TableStorage& storage, uint64_t id, const std::vector<std::string>& names) {
  if (names.empty()) return OneRowBatch(arrow::RecordBatch::Make(arrow::schema({}), 0, arrow::ArrayVector{}));
  if (names.size() == 1 && names[0] == "_id") {
    // The id alone still answers only for a row that exists.
    ZARN_ASSIGN_OR_RETURN(OneRowBatch row, read_row_once(storage, id));
    if (!row) return OneRowBatch();
    ZARN_ASSIGN_OR_RETURN(BatchPtr batch, assemble({{"_id", one_id(id), false}}));
    return OneRowBatch(std::move(batch));
  }
  OnDemandStorage& t = storage.file_object();
  if (soft_deleted(t, id)) return OneRowBatch();
  const bool want_id = std::find(names.begin(), names.end(), "_id") != names.end();
  std::vector<std::string> projection;
  for (const std::string& n : names)
    if (n != "_id") projection.push_back(n);

  const bool disk = disk_road(t);
  const ColumnTypes types = storage.column_schema();
  std::optional<std::vector<OneColumn>> found;
  if (disk) {
    ZARN_ASSIGN_OR_RETURN(std::optional<Row> row, read_row_projected(t, id, names));
    if (row) {
      found.emplace();
      if (want_id) found->push_back({"_id", one_id(id), false});
      for (const std::string& name : projection) {
        std::optional<DataType> type = type_in(types, name);
        if (!type) continue;
        const Value* value = value_in(*row, name);
        ArrayPtr a = value ? typed_cell(value_array(*value), *type) : nullptr;
        found->push_back({name, a ? a : single_null_array(*type).second});
      }
    }
  } else {
    ZARN_ASSIGN_OR_RETURN(MemoryRow row, memory_row(t, id));
    if (row.deleted) return OneRowBatch();
    if (row.held) {
      found.emplace();
      if (want_id) found->push_back({"_id", one_id(id), false});
      for (const std::string& name : projection)
        if (std::optional<DataType> type = type_in(types, name)) found->push_back({name, memory_cell(row, name, *type)});
    }
  }
  if (found && has_untyped_vector(t, *found)) found.reset();
  if (!found) {
    ZARN_ASSIGN_OR_RETURN(found, logged_row(storage, id, &projection, want_id));
  }
  if (found) {
    ZARN_ASSIGN_OR_RETURN(BatchPtr batch, assemble(std::move(*found)));
    return with_updates(t, std::move(batch), id);
  }
  ZARN_ASSIGN_OR_RETURN(bool live, live_in_merged_read(storage, id));
  if (!live) return OneRowBatch();
  return from_merged_read(storage, id, projection, want_id);
}

}  // namespace

// A save moving rows between memory, the log and the file while a read looks
// at each would hide a live row: both reads go again until no move
// overlapped them.
Result<OneRowBatch> read_rows_by_ids(TableStorage& storage, uint64_t id) {
  return storage.file_object().row_moves.read_stable([&] { return read_row_once(storage, id); });
}

Result<OneRowBatch> read_held_or_stored_row_by_id(TableStorage& storage, uint64_t id) {
  return read_row_once(storage, id, /*merged=*/false);
}

Result<OneRowBatch> read_row_projected_by_id(TableStorage& storage, uint64_t id,
                                             const std::vector<std::string>& names) {
  return storage.file_object().row_moves.read_stable([&] { return read_projected_once(storage, id, names); });
}

}  // namespace zarn::storage
