/*
 * Merges pending cell updates and deletions into Arrow batches at read time, building new arrays
 * and leaving the input batch as it was. merge_scanned_batch takes ids from the batch and calls
 * apply_delta_to_batch when a row is touched. That function lists the surviving row positions
 * once, and each column then follows the list: merge_column picks a rebuild routine and converter
 * by Arrow type, or returns null so that take selects the rows instead. Both paths walk the same
 * list in the same order, which keeps the columns aligned.
 */
#include "storage/cell_updates/batch_overlay.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include "common/arrow_support.h"
#include "common/memory.h"

namespace zarn::storage {

namespace {

using data::Value;
using data::ValueKind;

// ---- conversion of pending values to the column's type ----

std::optional<uint64_t> to_uint64(const Value& v) {
  // The cast keeps the 64 bits and checks no range, so Int64 -1 comes out as 18446744073709551615.
  if (v.kind() == ValueKind::Int64) return static_cast<uint64_t>(v.as_int64());
  if (v.kind() == ValueKind::UInt64) return v.as_uint64();
  return std::nullopt;
}

// 64-bit integers beyond 2^53 round to the nearest double: 9007199254740993 becomes
// 9007199254740992.
std::optional<double> to_double(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Int8: return v.as_int8();
    case ValueKind::Int16: return v.as_int16();
    case ValueKind::Int32: return v.as_int32();
    case ValueKind::Int64: return static_cast<double>(v.as_int64());
    case ValueKind::UInt8: return v.as_uint8();
    case ValueKind::UInt16: return v.as_uint16();
    case ValueKind::UInt32: return v.as_uint32();
    case ValueKind::UInt64: return static_cast<double>(v.as_uint64());
    case ValueKind::Float32: return v.as_float32();
    case ValueKind::Float64: return v.as_float64();
    default: return std::nullopt;
  }
}

// The view copies no characters. It must be used while the pending value is still in the store;
// the builder's Append makes the copy.
std::optional<std::string_view> to_text(const Value& v) {
  if (v.kind() == ValueKind::String) return std::string_view(v.as_string());
  return std::nullopt;
}

std::optional<bool> to_bool(const Value& v) {
  if (v.kind() == ValueKind::Bool) return v.as_bool();
  return std::nullopt;
}

std::optional<int32_t> to_date(const Value& v) {
  if (v.kind() == ValueKind::Date) return v.as_date();
  // exact_int64 also serves timestamp columns, so this test comes first: a timestamp must not pass
  // as a day number.
  if (v.kind() == ValueKind::Timestamp) return std::nullopt;
  auto n = data::exact_int64(v);
  // The range test must precede the narrowing cast. 2147483647 passes, while 2147483648 gives no
  // value and so a null cell, not a wrapped negative number.
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*n);
}

std::optional<int32_t> to_int32(const Value& v) {
  // Dates and timestamps are refused before the numeric conversion, so a day count never shows up
  // as a plain integer.
  if (v.kind() == ValueKind::Date || v.kind() == ValueKind::Timestamp) return std::nullopt;
  auto n = data::exact_int64(v);
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*n);
}

// A Float32 is returned untouched. Other numeric kinds go through to_double and are then rounded
// to float, so a Float64 0.1 becomes the nearest float.
std::optional<float> to_float(const Value& v) {
  if (v.kind() == ValueKind::Float32) return v.as_float32();
  auto d = to_double(v);
  if (!d) return std::nullopt;
  return static_cast<float>(*d);
}

// Borrows the value's bytes, as to_text does. Text is accepted as its raw characters, which suits
// binary columns but not vectors, so rebuild_vectors rejects String itself.
std::optional<std::string_view> to_bytes(const Value& v) {
  if (v.kind() == ValueKind::Binary || v.kind() == ValueKind::Blob || v.kind() == ValueKind::FixedList) {
    const auto& b = v.as_bytes();
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  }
  if (v.kind() == ValueKind::String) return std::string_view(v.as_string());
  return std::nullopt;
}

// What one column merge needs to know about the rows.
struct Rows {
  // Borrowed, like the two members below: the struct must not outlive the call that built it.
  const DeltaStore& store;
  // Indexed by position in the original batch, not by position in the output.
  std::span<const uint64_t> ids;
  // Surviving positions in ascending order; each one indexes both ids and the stored column.
  const std::vector<uint32_t>& kept;
};

// Rebuilds a column of kept rows: a pending value (converted, null when it
// does not convert) or else the stored cell.
template <class ArrayT, class BuilderT, class Convert>
Result<std::shared_ptr<arrow::Array>> rebuild(const arrow::Array& column, const std::string& name, const Rows& rows,
                                              Convert convert) {
  // Unchecked cast: the caller must pair ArrayT with the column's real type, as the switch in
  // merge_column does.
  const auto& in = static_cast<const ArrayT&>(column);
  // Builders of parametric types (timestamps) take the column's type.
  BuilderT builder = [&] {
    // The test has to be made at compile time, because a builder that needs a type has no
    // constructor taking just a pool.
    if constexpr (std::is_constructible_v<BuilderT, arrow::MemoryPool*>) return BuilderT(memory::arrow_pool());
    else return BuilderT(column.type(), memory::arrow_pool());
  }();
  ZARN_TRY_ARROW(builder.Reserve(static_cast<int64_t>(rows.kept.size())));
  for (uint32_t i : rows.kept) {
    // The pending value is looked up before the stored null is tested, so an update can also fill
    // a cell that was null.
    if (const Value* pending = rows.store.pending_value(rows.ids[i], name)) {
      auto v = convert(*pending);
      // A failed conversion still hides the stored cell. In a Boolean column holding true, a
      // pending Int64 1 reads as null, not as true.
      ZARN_TRY_ARROW(v ? builder.Append(*v) : builder.AppendNull());
    } else if (in.IsNull(i)) {
      ZARN_TRY_ARROW(builder.AppendNull());
    } else {
      ZARN_TRY_ARROW(builder.Append(in.GetView(i)));
    }
  }
  std::shared_ptr<arrow::Array> out;
  ZARN_TRY_ARROW(builder.Finish(&out));
  return out;
}

// A dictionary column of strings turned into plain Utf8 with pending values.
Result<std::shared_ptr<arrow::Array>> rebuild_dictionary(const arrow::Array& column, const std::string& name,
                                                         const Rows& rows) {
  const auto& dict = static_cast<const arrow::DictionaryArray&>(column);
  // The casts below rely on these two checks, since a dictionary may use other index widths or
  // value types.
  if (dict.indices()->type_id() != arrow::Type::INT32) return invalid_data("expected dictionary array");
  if (dict.dictionary()->type_id() != arrow::Type::STRING) return invalid_data("expected string dictionary values");
  const auto& keys = static_cast<const arrow::Int32Array&>(*dict.indices());
  const auto& values = static_cast<const arrow::StringArray&>(*dict.dictionary());
  arrow::StringBuilder builder(memory::arrow_pool());
  ZARN_TRY_ARROW(builder.Reserve(static_cast<int64_t>(rows.kept.size())));
  for (uint32_t i : rows.kept) {
    std::optional<std::string_view> text;
    if (const Value* pending = rows.store.pending_value(rows.ids[i], name)) {
      text = to_text(*pending);
    } else if (keys.IsValid(i)) {
      int32_t k = keys.Value(i);
      // GetView does no bounds check, so the key is tested first. With values ["a", "b"], key 1
      // gives "b"; key 2, or a key to a null entry, leaves text unset and the cell null.
      if (k >= 0 && k < values.length() && values.IsValid(k)) text = values.GetView(k);
    }
    ZARN_TRY_ARROW(text ? builder.Append(*text) : builder.AppendNull());
  }
  std::shared_ptr<arrow::Array> out;
  ZARN_TRY_ARROW(builder.Finish(&out));
  return out;
}

// A vector column (fixed-size lists of float32) with pending vectors shown: a
// pending value holds the vector's little-endian float32 bytes; one of
// another length reads as NULL, as any value that does not convert.
Result<std::shared_ptr<arrow::Array>> rebuild_vectors(const arrow::Array& column, const std::string& name,
                                                      const Rows& rows) {
  const auto& in = static_cast<const arrow::FixedSizeListArray&>(column);
  const auto& type = static_cast<const arrow::FixedSizeListType&>(*column.type());
  const int32_t dim = type.list_size();
  const auto& values = static_cast<const arrow::FloatArray&>(*in.values());
  auto floats = std::make_shared<arrow::FloatBuilder>(memory::arrow_pool());
  // The list builder and this function share the floats builder: a list slot is opened on one and
  // its elements are written through the other.
  arrow::FixedSizeListBuilder builder(memory::arrow_pool(), floats, column.type());
  ZARN_TRY_ARROW(builder.Reserve(static_cast<int64_t>(rows.kept.size())));
  // Room for dim floats per kept row, which the UnsafeAppend calls below depend on because they
  // never grow the buffer. Three rows of dimension 4 reserve 12. The cast comes before the
  // product, so it is computed in 64 bits.
  ZARN_TRY_ARROW(floats->Reserve(static_cast<int64_t>(rows.kept.size()) * dim));
  for (uint32_t i : rows.kept) {
    if (const Value* pending = rows.store.pending_value(rows.ids[i], name)) {
      std::optional<std::string_view> bytes = to_bytes(*pending);
      // With dimension 3 exactly 12 bytes are accepted. Text is refused even at that length, since
      // its characters are not float data.
      if (!bytes || pending->kind() == ValueKind::String || bytes->size() != size_t(dim) * sizeof(float)) {
        // AppendNull also adds dim filler elements to the child, so null rows keep later lists in
        // place.
        ZARN_TRY_ARROW(builder.AppendNull());
        continue;
      }
      // Opens a valid list but adds no elements; exactly dim floats must follow.
      ZARN_TRY_ARROW(builder.Append());
      for (int32_t k = 0; k < dim; ++k) {
        float f;
        // Copied through memcpy because the byte buffer need not be aligned for float.
        std::memcpy(&f, bytes->data() + size_t(k) * sizeof(float), sizeof(float));
        floats->UnsafeAppend(f);
      }
    } else if (in.IsNull(i)) {
      ZARN_TRY_ARROW(builder.AppendNull());
    } else {
      ZARN_TRY_ARROW(builder.Append());
      // values is the whole child array, even for a sliced column, and value_offset adds the
      // slice's start. With dimension 3 and a slice starting at 2, row 1 begins at element 9.
      const int64_t start = in.value_offset(i);
      for (int32_t k = 0; k < dim; ++k) floats->UnsafeAppend(values.Value(start + k));
    }
  }
  std::shared_ptr<arrow::Array> out;
  ZARN_TRY_ARROW(builder.Finish(&out));
  return out;
}

Result<std::shared_ptr<arrow::Array>> take(const std::shared_ptr<arrow::Array>& column,
                                           const std::shared_ptr<arrow::Array>& indices) {
  arrow::compute::ExecContext ctx(memory::arrow_pool());
  // Skipping the bounds check requires indices below the column's length. They come from kept,
  // whose positions are all below the batch's row count.
  auto taken = arrow::compute::Take(column, indices, arrow::compute::TakeOptions::NoBoundsCheck(), &ctx);
  if (!taken.ok()) return arrow_invalid_data(taken.status());
  return taken->make_array();
}

// The column of kept rows with pending values shown, or null when the column
// only needs its kept rows selected. A dictionary column that becomes plain
// Utf8 gets a new nullable field.
Result<std::shared_ptr<arrow::Array>> merge_column(const arrow::Array& column, std::shared_ptr<arrow::Field>& field,
                                                   const Rows& rows) {
  // With deletions alone there is no value to overlay, so each column goes to take.
  if (rows.store.updates().empty()) return std::shared_ptr<arrow::Array>();
  const std::string name = field->name();
  switch (column.type_id()) {
    case arrow::Type::INT64: return rebuild<arrow::Int64Array, arrow::Int64Builder>(column, name, rows, data::exact_int64);
    case arrow::Type::UINT64: return rebuild<arrow::UInt64Array, arrow::UInt64Builder>(column, name, rows, to_uint64);
    case arrow::Type::TIMESTAMP:
      return rebuild<arrow::TimestampArray, arrow::TimestampBuilder>(column, name, rows, data::exact_int64);
    case arrow::Type::DOUBLE: return rebuild<arrow::DoubleArray, arrow::DoubleBuilder>(column, name, rows, to_double);
    case arrow::Type::FLOAT: return rebuild<arrow::FloatArray, arrow::FloatBuilder>(column, name, rows, to_float);
    case arrow::Type::INT32: return rebuild<arrow::Int32Array, arrow::Int32Builder>(column, name, rows, to_int32);
    case arrow::Type::DATE32: return rebuild<arrow::Date32Array, arrow::Date32Builder>(column, name, rows, to_date);
    case arrow::Type::BINARY: return rebuild<arrow::BinaryArray, arrow::BinaryBuilder>(column, name, rows, to_bytes);
    case arrow::Type::LARGE_BINARY:
      return rebuild<arrow::LargeBinaryArray, arrow::LargeBinaryBuilder>(column, name, rows, to_bytes);
    case arrow::Type::LARGE_STRING:
      return rebuild<arrow::LargeStringArray, arrow::LargeStringBuilder>(column, name, rows, to_text);
    case arrow::Type::STRING: return rebuild<arrow::StringArray, arrow::StringBuilder>(column, name, rows, to_text);
    case arrow::Type::BOOL: return rebuild<arrow::BooleanArray, arrow::BooleanBuilder>(column, name, rows, to_bool);
    case arrow::Type::FIXED_SIZE_LIST:
      // Lists of other element types leave the switch and are only filtered, since rebuild_vectors
      // casts the child to floats without checking.
      if (static_cast<const arrow::FixedSizeListType&>(*column.type()).value_type()->id() != arrow::Type::FLOAT) break;
      return rebuild_vectors(column, name, rows);
    case arrow::Type::DICTIONARY: {
      const auto& type = static_cast<const arrow::DictionaryType&>(*column.type());
      // One pending update of the column anywhere in the table turns it into
      // plain Utf8, so every merged batch of a scan has the same type.
      if (type.value_type()->id() != arrow::Type::STRING || !rows.store.has_updates_for_column(name)) break;
      ZARN_ASSIGN_OR_RETURN(auto plain, rebuild_dictionary(column, name, rows));
      // Replaces the caller's field, so that the new schema matches the plain array returned here.
      field = arrow::field(name, arrow::utf8(), /*nullable=*/true);
      return plain;
    }
    default: break;
  }
  return std::shared_ptr<arrow::Array>();
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> apply_delta_to_batch(
    const std::shared_ptr<arrow::RecordBatch>& batch, const DeltaStore& store, std::span<const uint64_t> row_ids) {
  if (store.empty()) return batch;
  const int64_t n = batch->num_rows();
  if (n == 0 || static_cast<int64_t>(row_ids.size()) != n) return batch;
  // Row positions are held as uint32 in kept and in the take indices.
  if (n > static_cast<int64_t>(UINT32_MAX)) return invalid_input("batch too large to merge: {} rows", n);

  std::vector<uint32_t> kept;
  kept.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    // Stores positions, not ids: for ids 10, 11, 12 with 11 deleted, kept is {0, 2}.
    if (!store.deleted().contains(row_ids[i])) kept.push_back(static_cast<uint32_t>(i));
  }
  if (kept.empty()) {
    auto empty = arrow::RecordBatch::MakeEmpty(batch->schema(), memory::arrow_pool());
    if (!empty.ok()) return arrow_invalid_data(empty.status());
    return *empty;
  }
  // Has to succeed before the column loop, where take calls into Arrow compute.
  ZARN_TRY(ensure_arrow_compute());

  std::shared_ptr<arrow::Array> indices;
  {
    arrow::UInt32Builder b(memory::arrow_pool());
    ZARN_TRY_ARROW(b.AppendValues(kept));
    ZARN_TRY_ARROW(b.Finish(&indices));
  }

  Rows rows{store, row_ids, kept};
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  for (int c = 0; c < batch->num_columns(); ++c) {
    // A copy of the pointer, so merge_column can swap the field without altering the input batch's
    // schema.
    auto field = batch->schema()->field(c);
    ZARN_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> merged, merge_column(*batch->column(c), field, rows));
    // Null means there was nothing to overlay, not a failure; errors have already returned above.
    if (!merged) {
      ZARN_ASSIGN_OR_RETURN(merged, take(batch->column(c), indices));
    }
    fields.push_back(std::move(field));
    columns.push_back(std::move(merged));
  }
  auto result = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), static_cast<int64_t>(kept.size()),
                                         std::move(columns));
  // Make does not verify its arguments. This catches a column whose length or type disagrees with
  // the row count or schema.
  auto valid = result->Validate();
  if (!valid.ok()) return arrow_invalid_data(valid);
  return result;
}

Result<std::shared_ptr<arrow::RecordBatch>> merge_scanned_batch(
    const DeltaStore* store, bool keep_row_id, const std::shared_ptr<arrow::RecordBatch>& batch) {
  std::shared_ptr<arrow::RecordBatch> out = batch;
  // GetFieldIndex gives -1 when the name is missing and also when it occurs more than once; either
  // way no merge takes place.
  const int id_index = batch->schema()->GetFieldIndex("_id");
  const bool has_ids = id_index >= 0 && batch->column(id_index)->type_id() == arrow::Type::INT64;
  if (store && !store->empty() && batch->num_rows() > 0 && has_ids) {
    const auto& id_column = static_cast<const arrow::Int64Array&>(*batch->column(id_index));
    std::vector<uint64_t> ids(static_cast<size_t>(batch->num_rows()));
    bool touched = false;
    for (int64_t i = 0; i < batch->num_rows(); ++i) {
      uint64_t id = id_column.IsNull(i) ? 0 : static_cast<uint64_t>(id_column.Value(i));
      ids[i] = id;
      // The lookups stop after the first hit, but the loop runs on because apply_delta_to_batch
      // needs the id of each row.
      touched = touched || store->deleted().contains(id) || store->updates().count(id) != 0;
    }
    // An untouched batch skips the rebuild and keeps its original arrays.
    if (touched) {
      ZARN_ASSIGN_OR_RETURN(out, apply_delta_to_batch(batch, *store, ids));
    }
  }
  if (!keep_row_id) {
    // Looked up in out, which may be the merged batch. Removal comes last because the merge needs
    // the ids, and it applies even when "_id" is not Int64.
    const int index = out->schema()->GetFieldIndex("_id");
    if (index >= 0) {
      auto removed = out->RemoveColumn(index);
      if (!removed.ok()) return arrow_invalid_data(removed.status());
      out = *removed;
    }
  }
  return out;
}

}  // namespace zarn::storage
