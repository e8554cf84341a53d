#include "storage/table/merging_reader.h"

#include <arrow/api.h>
#include <arrow/array/concatenate.h>
#include <arrow/compute/api.h>

#include <algorithm>

#include "common/arrow_support.h"
#include "common/memory.h"
#include "storage/cell_updates/batch_overlay.h"
#include "storage/file/read/arrow_io.h"
#include "storage/file/read/limited_reads.h"
#include "storage/file/mmap_scan/column_reads.h"
#include "storage/file/log/row_log.h"
#include "storage/file/write/typed_insert.h"

namespace zarn::storage {

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;
using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
using TypePtr = std::shared_ptr<arrow::DataType>;


bool wants_id(const ColumnNames& names) {
  return !names || std::find(names->begin(), names->end(), "_id") != names->end();
}

bool has_rows_or_columns(const BatchPtr& b) { return b && (b->num_rows() > 0 || b->num_columns() > 0); }

// Rows [offset, offset + limit) of the batch, zero-copy.
BatchPtr cut(const BatchPtr& batch, uint64_t offset, std::optional<uint64_t> limit) {
  const uint64_t rows = static_cast<uint64_t>(batch->num_rows());
  const uint64_t start = std::min(offset, rows);
  const uint64_t length = std::min(rows - start, limit.value_or(rows - start));
  if (start == 0 && length == rows) return batch;
  return batch->Slice(static_cast<int64_t>(start), static_cast<int64_t>(length));
}

// One source of rows: its columns by name and its ids.
struct Part {
  BatchPtr batch;
  std::vector<uint64_t> ids;

  ArrayPtr column(const std::string& name) const { return batch->GetColumnByName(name); }
};

Result<Part> part_of(BatchPtr batch) {
  Part part{std::move(batch), {}};
  ArrayPtr ids = part.column("_id");
  if (!ids || ids->type_id() != arrow::Type::INT64) return invalid_data("merged read part has no _id column");
  const auto& values = static_cast<const arrow::Int64Array&>(*ids);
  part.ids.reserve(values.length());
  for (int64_t i = 0; i < values.length(); ++i) part.ids.push_back(static_cast<uint64_t>(values.Value(i)));
  return part;
}

// A pending-row log column as an array, rows whose record lacked the
// column being NULL.
Result<ArrayPtr> log_column_to_arrow(const PendingRows& log, const std::string& name, const ColumnData& column) {
  const uint64_t rows = std::min<uint64_t>(column.len(), log.ids.size());
  auto finish = [](auto& builder) -> Result<ArrayPtr> {
    ArrayPtr out;
    auto st = builder.Finish(&out);
    if (!st.ok()) return arrow_invalid_data(st);
    return out;
  };
  // Appends row r through `append`, or a NULL for an absent row.
  auto fill = [&](auto& builder, auto append) -> Result<ArrayPtr> {
    for (uint64_t r = 0; r < rows; ++r) {
      auto st = log.is_absent(name, r) ? builder.AppendNull() : append(r);
      if (!st.ok()) return arrow_invalid_data(st);
    }
    return finish(builder);
  };
  if (const auto* ints = column.get_if<ColumnData::Int64>()) {
    arrow::Int64Builder b(memory::arrow_pool());
    return fill(b, [&](uint64_t r) { return b.Append(ints->values[r]); });
  }
  if (const auto* reals = column.get_if<ColumnData::Float64>()) {
    arrow::DoubleBuilder b(memory::arrow_pool());
    return fill(b, [&](uint64_t r) { return b.Append(reals->values[r]); });
  }
  if (const auto* bits = column.get_if<ColumnData::Bool>()) {
    arrow::BooleanBuilder b(memory::arrow_pool());
    return fill(b, [&](uint64_t r) { return b.Append(r / 8 < bits->data.size() && ((bits->data[r / 8] >> (r % 8)) & 1)); });
  }
  arrow::StringBuilder b(memory::arrow_pool());
  return fill(b, [&](uint64_t r) {
    std::optional<std::string_view> text = column.str_at(r);
    return text ? b.Append(*text) : b.AppendNull();
  });
}

// The pending-row log's rows with the named columns (and "_id").
Result<std::optional<Part>> log_part(const PendingRows& log, const std::vector<std::string>& names) {
  if (log.ids.empty()) return std::optional<Part>();
  const uint64_t rows = log.ids.size();
  arrow::FieldVector fields{arrow::field("_id", arrow::int64(), false)};
  arrow::Int64Builder ids(memory::arrow_pool());
  for (uint64_t id : log.ids) (void)ids.Append(static_cast<int64_t>(id));
  ArrayPtr id_array;
  ZARN_TRY_ARROW(ids.Finish(&id_array));
  arrow::ArrayVector arrays{id_array};
  for (const std::string& name : names) {
    auto it = log.columns.find(name);
    if (it == log.columns.end()) continue;
    ZARN_ASSIGN_OR_RETURN(ArrayPtr array, log_column_to_arrow(log, name, it->second));
    if (static_cast<uint64_t>(array->length()) != rows) return invalid_data("pending-row log column '{}' is short", name);
    fields.push_back(arrow::field(name, array->type(), true));
    arrays.push_back(std::move(array));
  }
  return Part{arrow::RecordBatch::Make(arrow::schema(fields), static_cast<int64_t>(rows), arrays), log.ids};
}

// The array as the output column's type: cast, or reinterpreted when only
// field names or nullability differ; an all-NULL array of another type
// becomes NULLs of the right one.
Result<ArrayPtr> conform(const ArrayPtr& array, const TypePtr& type) {
  if (array->type()->Equals(*type)) return array;
  if (array->null_count() == array->length())
    return arrow_value(arrow::MakeArrayOfNull(type, array->length(), memory::arrow_pool()));
  // The row log keeps a uint64 column's cells as the Int64 of the same bits.
  if (type->id() == arrow::Type::UINT64 && array->type_id() == arrow::Type::INT64) return arrow_value(array->View(type));
  arrow::compute::ExecContext context(memory::arrow_pool());
  auto cast = arrow::compute::Cast(*array, type, arrow::compute::CastOptions::Safe(), &context);
  if (cast.ok()) return std::move(cast).ValueUnsafe();
  auto view = array->View(type);
  if (view.ok()) return std::move(view).ValueUnsafe();
  // The row log keeps dates as 64-bit day counts; Arrow casts integers to a
  // temporal type only from the integer of its own width.
  if (arrow::is_temporal(type->id()) && arrow::is_integer(array->type()->id())) {
    const int width = type->byte_width();
    TypePtr storage_type = width == 4 ? arrow::int32() : arrow::int64();
    if (width == 4 || width == 8) {
      auto narrowed = arrow::compute::Cast(*array, storage_type, arrow::compute::CastOptions::Safe(), &context);
      if (narrowed.ok()) {
        auto as_type = (*narrowed)->View(type);
        if (as_type.ok()) return std::move(as_type).ValueUnsafe();
      }
    }
  }
  return arrow_invalid_data(cast.status());
}

// The type a column of the merged read takes over its parts.
struct TableColumnTypes {
  OnDemandStorage& t;
  const TableSchema& schema;
  ColumnTypes types;

  // The first part whose column holds a value decides (a uint64 column's is
  // always UInt64: the row log reads its cells as Int64); a column that is
  // NULL everywhere takes the type its table column reads as.
  Result<TypePtr> of(const std::string& name, const std::vector<Part>& parts) const {
    const std::optional<size_t> position = schema.column_index(name);
    const StorageTypeCode code = position ? schema.columns[*position].second : type_code::kString;
    if (code == type_code::kUInt64) return arrow::uint64();
    for (const Part& p : parts) {
      ArrayPtr a = p.column(name);
      if (a && a->null_count() < a->length()) return a->type();
    }
    if (position && vector_codec_of_type(code) != kNoCodec) {
      // As the typed read gives vectors: float32 lists of the column's dimension.
      ZARN_ASSIGN_OR_RETURN(uint32_t dim, vector_column_dimension(t, *position));
      return arrow::fixed_size_list(arrow::field("item", arrow::float32(), false), static_cast<int32_t>(dim));
    }
    auto it = std::find_if(types.begin(), types.end(), [&](const auto& c) { return c.first == name; });
    return empty_read_type(it == types.end() ? DataType::String : it->second);
  }
};

struct JoinedParts {
  BatchPtr batch;
  std::vector<uint64_t> ids;
};

// The parts' rows one after another: "_id" first, then each named column in
// the type `type_of` gives it, the parts' arrays made to agree with it and
// NULLs where a part lacks the column.
template <typename TypeOf>
Result<JoinedParts> join_parts(const std::vector<Part>& parts, const std::vector<std::string>& out_names,
                               TypeOf&& type_of) {
  std::vector<uint64_t> ids;
  for (const Part& p : parts) ids.insert(ids.end(), p.ids.begin(), p.ids.end());
  const auto rows = static_cast<int64_t>(ids.size());
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  {
    arrow::Int64Builder b(memory::arrow_pool());
    for (uint64_t id : ids) (void)b.Append(static_cast<int64_t>(id));
    ArrayPtr a;
    ZARN_TRY_ARROW(b.Finish(&a));
    fields.push_back(arrow::field("_id", arrow::int64(), false));
    arrays.push_back(std::move(a));
  }
  for (const std::string& name : out_names) {
    ZARN_ASSIGN_OR_RETURN(TypePtr type, type_of(name));
    arrow::ArrayVector pieces;
    for (const Part& p : parts) {
      ArrayPtr a = p.column(name);
      if (!a) {
        ZARN_ASSIGN_OR_RETURN_ARROW(a, arrow::MakeArrayOfNull(type, p.batch->num_rows(), memory::arrow_pool()));
      }
      ZARN_ASSIGN_OR_RETURN(ArrayPtr fitted, conform(a, type));
      pieces.push_back(std::move(fitted));
    }
    ArrayPtr joined;
    if (pieces.empty()) {
      ZARN_ASSIGN_OR_RETURN_ARROW(joined, arrow::MakeArrayOfNull(type, 0, memory::arrow_pool()));
    } else if (pieces.size() == 1) {
      joined = pieces.front();
    } else {
      ZARN_ASSIGN_OR_RETURN_ARROW(joined, arrow::Concatenate(pieces, memory::arrow_pool()));
    }
    fields.push_back(arrow::field(name, type, true));
    arrays.push_back(std::move(joined));
  }
  return JoinedParts{arrow::RecordBatch::Make(arrow::schema(fields), rows, std::move(arrays)), std::move(ids)};
}

// The names the merged read returns: the list's names (once each, without
// "_id") that the schema or the log knows, or every schema column followed
// by the log's own columns.
std::vector<std::string> resolve_names(const ColumnNames& names, const TableSchema& schema, const PendingRows* log) {
  auto known = [&](const std::string& n) { return schema.column_index(n) || (log && log->columns.contains(n)); };
  std::vector<std::string> out;
  auto add = [&](const std::string& n) {
    if (n != "_id" && known(n) && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  };
  if (names) {
    for (const std::string& n : *names) add(n);
  } else {
    for (const auto& [n, code] : schema.columns) add(n);
    if (log)
      for (const auto& [n, column] : log->columns) add(n);
  }
  return out;
}

// Memory holds every row the table has outside the pending-row log: there is
// no file footer yet, the file was decoded whole, or no row waits in memory.
bool memory_is_complete(const OnDemandStorage& t) {
  return t.rows_live_in_memory() || !t.holds_rows_in_memory();
}

// One row standing for the log's rows in a read that keeps none: each of
// the log's columns in the kind its part takes, holding a value (every
// column of the log holds one in the rows of the record it first appears
// in). Its id is none a row can have, so no pending change meets it.
Result<std::optional<PendingRows>> log_shape(const std::string& table_path) {
  ZARN_ASSIGN_OR_RETURN(auto columns, delta_file_columns(table_path));
  if (!columns) return std::optional<PendingRows>();
  PendingRows out;
  out.ids.push_back(UINT64_MAX);
  for (const auto& [name, group] : *columns) {
    static constexpr StorageTypeCode kCode[4] = {type_code::kInt64, type_code::kFloat64, type_code::kString,
                                                 type_code::kBool};
    ColumnData column = ColumnData::new_empty(kCode[static_cast<int>(group)]);
    column.push_null();
    out.columns.emplace(name, std::move(column));
  }
  return std::optional<PendingRows>(std::move(out));
}

// The general road: stored rows, rows held in memory and log rows, each read
// whole with their ids, put together column by column, the pending changes
// merged over them and only then cut, so that offset and limit count live
// rows.
Result<BatchPtr> read_merged(TableStorage& storage, const ColumnNames& names, bool want_id, bool apply_deltas,
                             uint64_t offset, std::optional<uint64_t> limit) {
  OnDemandStorage& t = storage.file_object();
  // A read of no rows answers only the columns and their types, which the
  // log's part decides by its columns' kinds alone; pending deletes take rows
  // away, never a column or a type.
  const bool shape_only = limit && *limit == 0;
  std::optional<PendingRows> log;
  if (!t.is_memory() && has_delta_file(t.path())) {
    ZARN_ASSIGN_OR_RETURN(log, shape_only ? log_shape(t.path()) : load_delta_file(t.path()));
  }
  const TableSchema schema = t.schema_snapshot();
  const std::vector<std::string> out_names = resolve_names(names, schema, log ? &*log : nullptr);
  std::vector<std::string> schema_names;
  for (const std::string& n : out_names)
    if (schema.column_index(n)) schema_names.push_back(n);

  std::vector<Part> parts;
  const bool whole_in_memory = t.rows_live_in_memory();
  // Without pending deletes every stored row read belongs to the live rows,
  // so the stored rows may stop at the window's end, and the later sources
  // are read only when the stored rows fall short of it.
  std::optional<uint64_t> window_end;
  if (limit && (shape_only || !(apply_deltas && !t.read_delta_store()->deleted().empty())))
    window_end = *limit > UINT64_MAX - offset ? UINT64_MAX : offset + *limit;
  bool window_filled = false;
  if (!whole_in_memory) {
    FastPath<BatchPtr> stored = mmap_read_columns(t, schema_names, true, window_end, false);
    if (stored.is_error()) return std::move(stored).error();
    if (stored.ok()) {
      ZARN_ASSIGN_OR_RETURN(Part p, part_of(std::move(stored).value()));
      window_filled = window_end && p.ids.size() >= *window_end;
      parts.push_back(std::move(p));
    }
  }
  if (!window_filled) {
    // Log rows come before the rows held only in memory, which are newer.
    if (log) {
      ZARN_ASSIGN_OR_RETURN(std::optional<Part> p, log_part(*log, out_names));
      if (p) parts.push_back(std::move(*p));
    }
    if (whole_in_memory || t.holds_rows_in_memory()) {
      ZARN_ASSIGN_OR_RETURN(BatchPtr memory, in_memory_rows_to_batch(t, schema_names, true));
      ZARN_ASSIGN_OR_RETURN(Part p, part_of(std::move(memory)));
      parts.insert(whole_in_memory ? parts.begin() : parts.end(), std::move(p));
    }
  }

  const TableColumnTypes column_types{t, schema, storage.column_schema()};
  ZARN_ASSIGN_OR_RETURN(JoinedParts joined,
                        join_parts(parts, out_names, [&](const std::string& name) { return column_types.of(name, parts); }));
  BatchPtr batch = std::move(joined.batch);
  const std::vector<uint64_t>& ids = joined.ids;
  if (apply_deltas) {
    auto store = t.read_delta_store();
    ZARN_ASSIGN_OR_RETURN(batch, apply_delta_to_batch(batch, *store, ids));
  }
  if (!want_id) {
    ZARN_ASSIGN_OR_RETURN_ARROW(batch, batch->RemoveColumn(0));
  }
  if (batch->num_columns() == 0) return arrow::RecordBatch::Make(arrow::schema({}), 0, arrow::ArrayVector{});
  return cut(batch, offset, limit);
}

}  // namespace

std::shared_ptr<arrow::DataType> empty_read_type(DataType t) {
  switch (t) {
    case DataType::Bool: return arrow::boolean();
    case DataType::Int8:
    case DataType::Int16:
    case DataType::Int32:
    case DataType::Int64:
    case DataType::UInt8:
    case DataType::UInt16:
    case DataType::UInt32: return arrow::int64();
    case DataType::UInt64: return arrow::uint64();
    case DataType::Float32:
    case DataType::Float64: return arrow::float64();
    // As the reads of stored rows give them, so that a column that holds
    // only NULLs keeps its type.
    case DataType::Timestamp: return arrow::timestamp(arrow::TimeUnit::MICRO);
    case DataType::Date: return arrow::date32();
    default: return arrow::utf8();
  }
}

bool can_read_direct(const TableStorage& storage, uint64_t n) {
  const OnDemandStorage& t = storage.file_object();
  if (has_delta_file(t.path())) return false;
  if (storage.cached_row_count() > n) return false;
  const uint64_t total = t.active_count() + delta_file_row_count(t.path());
  const uint64_t deleted = t.read_delta_store()->deleted().size();
  return (total > deleted ? total - deleted : 0) <= n;
}

namespace {

Result<BatchPtr> merge_once(TableStorage& storage, const ColumnNames& names, uint64_t offset,
                            std::optional<uint64_t> limit, bool apply_deltas,
                            const std::optional<StoredDeletions>& deletions) {
  OnDemandStorage& t = storage.file_object();
  const bool want_id = wants_id(names);
  const uint64_t n = deletions ? deletions->stored_rows : t.active_count();
  const bool direct = can_read_direct(storage, n);
  // The direct roads read the file and the rows in memory as they are: only
  // while nothing is pending for them to miss.
  // Each lock is released before the next is taken (the store ranks last).
  const bool nothing_pending = !apply_deltas || t.read_delta_store()->empty();
  const bool plain = nothing_pending && memory_is_complete(t);
  // The file's own schema may still lack columns added since it was written;
  // a direct answer without them is passed over.
  auto complete = [&](const Result<BatchPtr>& b) {
    if (!b.ok() || !has_rows_or_columns(*b)) return false;
    const std::vector<std::string> wanted = resolve_names(names, t.schema_snapshot(), nullptr);
    return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& n) { return (*b)->GetColumnByName(n); });
  };
  if (plain && (t.is_memory() || (offset == 0 && !limit && direct))) {
    auto whole = read_columns_to_batch(t, names, want_id, false);
    if (complete(whole)) return cut(*whole, offset, limit);
  }
  if (plain && offset == 0 && limit && (direct || t.is_memory())) {
    auto head = read_columns_limited(t, names, want_id, *limit);
    if (complete(head)) return cut(*head, 0, limit);
  }
  return read_merged(storage, names, want_id, apply_deltas, offset, limit);
}

}  // namespace

// The log is read under the same guard as the merged read: a save that
// folds it into the file meanwhile has it read again (and then found gone).
Result<std::optional<BatchPtr>> read_log_rows_to_arrow(TableStorage& storage, const ColumnNames& names) {
  using Out = std::optional<BatchPtr>;
  OnDemandStorage& t = storage.file_object();
  return t.row_moves.read_stable([&]() -> Result<Out> {
    if (t.is_memory() || !has_delta_file(t.path())) return Out();
    ZARN_ASSIGN_OR_RETURN(std::optional<PendingRows> log, load_delta_file(t.path()));
    if (!log) return Out();
    const TableSchema schema = t.schema_snapshot();
    const std::vector<std::string> out_names = resolve_names(names, schema, &*log);
    ZARN_ASSIGN_OR_RETURN(std::optional<Part> part, log_part(*log, out_names));
    if (!part) return Out();
    std::vector<std::string> schema_names;
    for (const std::string& n : out_names)
      if (schema.column_index(n)) schema_names.push_back(n);
    // The types the stored rows read as, from a read of none of them.
    FastPath<BatchPtr> stored = mmap_read_columns(t, schema_names, false, 0, false);
    if (stored.is_error()) return std::move(stored).error();
    const BatchPtr stored_types = stored.ok() ? std::move(stored).value() : nullptr;

    const std::vector<Part> parts{std::move(*part)};
    const TableColumnTypes column_types{t, schema, storage.column_schema()};
    auto type_of = [&](const std::string& name) -> Result<TypePtr> {
      if (stored_types)
        if (auto field = stored_types->schema()->GetFieldByName(name)) return field->type();
      return column_types.of(name, parts);
    };
    ZARN_ASSIGN_OR_RETURN(JoinedParts joined, join_parts(parts, out_names, type_of));
    BatchPtr batch = std::move(joined.batch);
    if (!wants_id(names)) {
      ZARN_ASSIGN_OR_RETURN_ARROW(batch, batch->RemoveColumn(0));
    }
    return Out(std::move(batch));
  });
}

Result<BatchPtr> read_rows_to_arrow(TableStorage& storage, const ColumnNames& names, uint64_t offset,
                                    std::optional<uint64_t> limit) {
  OnDemandStorage& t = storage.file_object();
  return t.row_moves.read_stable([&]() -> Result<BatchPtr> {
    ZARN_ASSIGN_OR_RETURN(std::optional<uint64_t> stored, t.deleted_rows_summary());
    std::optional<StoredDeletions> deletions;
    if (stored) deletions = StoredDeletions{*stored};
    return merge_once(storage, names, offset, limit, true, deletions);
  });
}

}  // namespace zarn::storage
