/*
 * Turns row ids into Arrow batches of whole rows, trying up to three roads in turn: the mapped
 * table file, reads id by id, and a merged read of the whole table. A road that cannot serve the
 * request answers an empty optional and the next one is tried. Rows taken from the file or the
 * pending-row log pass through apply_pending_deltas_to_batch before they are joined, so deletes
 * and cell updates show the same way in both. The ordering functions compute a permutation of row
 * numbers from the ids and let take_batch_rows move the columns once.
 */
#include "storage/reads/late_materialization.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <arrow/api.h>
#include <arrow/array/concatenate.h>
#include <arrow/compute/api.h>
#include <arrow/util/bit_util.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/arrow_support.h"
#include "common/memory.h"
#include "data/utf8.h"
#include "storage/cell_updates/batch_overlay.h"
#include "storage/table/merging_reader.h"
#include "storage/file/log/row_log.h"
#include "storage/file/mmap_scan/arrow_convert.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/table/row_id_reads.h"

namespace zarn::storage {

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;

// Has neither rows nor columns, so batch_row_ids finds no "_id" in it and it cannot be joined with
// a batch that has columns; callers test num_rows first.
BatchPtr empty_batch() { return arrow::RecordBatch::Make(arrow::schema({}), 0, arrow::ArrayVector{}); }

// The mapped reader's lists are laid into Arrow buffers directly: a key
// lookup converts a row or two, where a builder's growth and shrinking
// cost more than the copy itself.

template <class T>
int64_t absent_count(const std::vector<std::optional<T>>& values) {
  // The count becomes the array's null count, and zero lets validity_bits skip the bitmap, so it
  // must agree with the `present` test the caller passes there.
  return std::count_if(values.begin(), values.end(), [](const auto& v) { return !v; });
}

// Validity bits of n values, value i present where present(i); none when
// every value is (absent == 0).
template <class Present>
Result<std::shared_ptr<arrow::Buffer>> validity_bits(int64_t n, int64_t absent, Present present) {
  // Arrow reads a missing validity buffer as "all values valid", which is why a null pointer is a
  // proper answer here and not a failure.
  if (absent == 0) return std::shared_ptr<arrow::Buffer>();
  // The bitmap starts zeroed, so the loop only has to set the bits of the present values.
  auto bits = arrow::AllocateEmptyBitmap(n, memory::arrow_pool());
  if (!bits.ok()) return arrow_invalid_data(bits.status());
  uint8_t* out = (*bits)->mutable_data();
  for (int64_t i = 0; i < n; ++i)
    if (present(size_t(i))) arrow::bit_util::SetBit(out, i);
  return std::move(bits).ValueUnsafe();
}

// The bytes come back uninitialised: a caller has to write every byte it asked for, which is why
// absent values and the closing offset are written explicitly below.
Result<std::shared_ptr<arrow::Buffer>> allocated(int64_t bytes) {
  auto buffer = arrow::AllocateBuffer(bytes, memory::arrow_pool());
  if (!buffer.ok()) return arrow_invalid_data(buffer.status());
  return std::shared_ptr<arrow::Buffer>(std::move(buffer).ValueUnsafe());
}

// Eight-byte values, an absent one written as zero.
template <class T>
Result<ArrayPtr> fixed_width_array(const std::vector<std::optional<T>>& values,
                                   const std::shared_ptr<arrow::DataType>& type) {
  const int64_t n = static_cast<int64_t>(values.size());
  const int64_t absent = absent_count(values);
  ZARN_ASSIGN_OR_RETURN(auto validity, validity_bits(n, absent, [&](size_t i) { return values[i].has_value(); }));
  ZARN_ASSIGN_OR_RETURN(auto data, allocated(n * int64_t(sizeof(T))));
  T* out = reinterpret_cast<T*>(data->mutable_data());
  // An absent slot gets T{} because Arrow leaves the slot in the data buffer even for a null;
  // without the write it would expose uninitialised memory.
  for (int64_t i = 0; i < n; ++i) out[i] = values[size_t(i)] ? *values[size_t(i)] : T{};
  return arrow::MakeArray(arrow::ArrayData::Make(type, n, {std::move(validity), std::move(data)}, absent));
}

// Arrow packs booleans one bit each, so the array has two bitmaps. For {true, null, false} the
// validity bits are 0 and 2 (0b101), and the data bitmap has bit 0 alone (0b001); a null and a
// false differ only in validity.
Result<ArrayPtr> boolean_array(const std::vector<std::optional<bool>>& values) {
  const int64_t n = static_cast<int64_t>(values.size());
  const int64_t absent = absent_count(values);
  ZARN_ASSIGN_OR_RETURN(auto validity, validity_bits(n, absent, [&](size_t i) { return values[i].has_value(); }));
  // This bitmap is needed even when all values are false, unlike the validity bitmap, which may be
  // left out.
  auto bits = arrow::AllocateEmptyBitmap(n, memory::arrow_pool());
  if (!bits.ok()) return arrow_invalid_data(bits.status());
  for (int64_t i = 0; i < n; ++i)
    if (values[size_t(i)].value_or(false)) arrow::bit_util::SetBit((*bits)->mutable_data(), i);
  return arrow::MakeArray(
      arrow::ArrayData::Make(arrow::boolean(), n, {std::move(validity), std::move(bits).ValueUnsafe()}, absent));
}

// Texts (a value that is not UTF-8 reads as null) or bytes, with 32-bit
// offsets as the builders would give them.
template <class T>
Result<ArrayPtr> variable_width_array(const std::vector<std::optional<T>>& values,
                                      const std::shared_ptr<arrow::DataType>& type) {
  const bool text = type->id() == arrow::Type::STRING;
  const int64_t n = static_cast<int64_t>(values.size());
  // The decision to keep a value is made once and stored, since the size total, the validity bits
  // and the copy must all agree on it. A second, differing test would make the copied bytes and
  // `total` disagree.
  std::vector<uint8_t> kept(values.size());
  int64_t total = 0, absent = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const auto& v = values[i];
    kept[i] = v && (!text || data::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(v->data()), v->size())));
    if (kept[i]) total += static_cast<int64_t>(v->size());
    else ++absent;
  }
  // Checked before anything is narrowed: every offset up to the last must fit int32_t, and the
  // last offset equals `total`.
  if (total > std::numeric_limits<int32_t>::max())
    return invalid_data("{} bytes of values exceed one array's offsets", total);
  ZARN_ASSIGN_OR_RETURN(auto validity, validity_bits(n, absent, [&](size_t i) { return kept[i] != 0; }));
  // Value i spans offsets i to i + 1, so n values need n + 1 offsets; with no values there is
  // still one, holding 0.
  ZARN_ASSIGN_OR_RETURN(auto offsets, allocated((n + 1) * int64_t(sizeof(int32_t))));
  ZARN_ASSIGN_OR_RETURN(auto bytes, allocated(total));
  auto* at = reinterpret_cast<int32_t*>(offsets->mutable_data());
  uint8_t* out = bytes->mutable_data();
  int32_t filled = 0;
  for (int64_t i = 0; i < n; ++i) {
    // The offset is written for dropped values too, giving them zero length. For {"ab", null, "c"}
    // the offsets become 0, 2, 2, 3 and the bytes "abc".
    at[i] = filled;
    // Empty values are kept as valid but skip memcpy, because the data pointer of an empty
    // container may be null.
    if (const auto& v = values[size_t(i)]; kept[size_t(i)] && !v->empty()) {
      std::memcpy(out + filled, v->data(), v->size());
      filled += static_cast<int32_t>(v->size());
    }
  }
  at[n] = filled;
  return arrow::MakeArray(
      arrow::ArrayData::Make(type, n, {std::move(validity), std::move(offsets), std::move(bytes)}, absent));
}

// One column of the mapped reader as its Arrow array.
Result<ArrayPtr> projected_array(const ProjectedValues& values) {
  // Each alternative of the variant is a vector of optionals; T is the type inside the optional
  // and picks the Arrow type. The last branch takes any remaining alternative as raw bytes, so a
  // new alternative with other contents needs a branch of its own above it.
  return std::visit(
      [&](const auto& list) -> Result<ArrayPtr> {
        using T = typename std::decay_t<decltype(list)>::value_type::value_type;
        if constexpr (std::is_same_v<T, int64_t>) return fixed_width_array(list, arrow::int64());
        else if constexpr (std::is_same_v<T, double>) return fixed_width_array(list, arrow::float64());
        else if constexpr (std::is_same_v<T, bool>) return boolean_array(list);
        else if constexpr (std::is_same_v<T, std::string>) return variable_width_array(list, arrow::utf8());
        else return variable_width_array(list, arrow::binary());
      },
      values);
}

// Dates, timestamps and uint64 values are stored as 64-bit integers: their
// arrays take the column's type again (days fit 32 bits; a uint64 cell holds
// the value's bits).
Result<ArrayPtr> as_declared_type(ArrayPtr array, StorageTypeCode code) {
  // Only 64-bit integer arrays can stand for another type here; text, floats, booleans and bytes
  // already have their final type and pass through.
  if (array->type_id() != arrow::Type::INT64) return array;
  if (code == type_code::kTimestamp || code == type_code::kUInt64) {
    // ArrayData::Copy is shallow: the value and validity buffers stay shared and only the type
    // label changes. That works because the new type is also eight bytes wide.
    auto data = array->data()->Copy();
    data->type = integer_cells_arrow_type(code);
    return arrow::MakeArray(std::move(data));
  }
  // Dates cannot be relabelled like the types above, since date32 slots are four bytes wide; the
  // values are rebuilt one by one.
  if (code != type_code::kDate) return array;
  const auto& ints = static_cast<const arrow::Int64Array&>(*array);
  arrow::Date32Builder days(memory::arrow_pool());
  // Reserving the full length first is what permits the unchecked UnsafeAppend calls in the loop.
  ZARN_TRY_ARROW(days.Reserve(ints.length()));
  for (int64_t i = 0; i < ints.length(); ++i) {
    if (ints.IsNull(i)) {
      days.UnsafeAppendNull();
    } else {
      days.UnsafeAppend(static_cast<int32_t>(ints.Value(i)));
    }
  }
  ArrayPtr out;
  ZARN_TRY_ARROW(days.Finish(&out));
  return out;
}

// The rows the mapped reader finds in the table file; none when it cannot
// serve the request (the next road then does).
std::optional<BatchPtr> mapped_rows(OnDemandStorage& t, std::span<const uint64_t> ids) {
  // Both a refusal and an error of the mapped reader, and a failed conversion, end as "none", so a
  // problem here sends the request to another road instead of failing it.
  auto found = mmap_project_rows_by_ids(t, ids, std::nullopt);
  if (!found.ok()) return std::nullopt;
  auto batch = projected_rows_to_batch(found.value());
  if (!batch.ok()) return std::nullopt;
  return *batch;
}

// The Arrow type of a logged column, by its storage code.
std::shared_ptr<arrow::DataType> log_type(StorageTypeCode code) {
  // log_column casts its builder according to this mapping, so the two must change together. Codes
  // not listed fall to int64, and as_declared_type gives dates, timestamps and uint64 their own
  // type afterwards.
  switch (code) {
    case type_code::kBool: return arrow::boolean();
    case 10:
    case 11: return arrow::float64();
    case 0:
    case 12:
    case 14: return arrow::utf8();
    case 13:
    case 17:
    case 18: return arrow::binary();
    default: return arrow::int64();
  }
}

// The logged values of one column at the log positions; a missing column,
// a column of another kind or a position it lacks reads NULL.
Result<ArrayPtr> log_column(const ColumnData* data, StorageTypeCode code, std::span<const uint64_t> at) {
  std::unique_ptr<arrow::ArrayBuilder> builder;
  if (auto st = arrow::MakeBuilder(memory::arrow_pool(), log_type(code), &builder); !st.ok())
    return arrow_invalid_data(st);
  // Each position appends exactly one slot, a value or a NULL, so the array always has as many
  // entries as `at` and lines up with the "_id" column.
  for (uint64_t p : at) {
    arrow::Status st = arrow::Status::OK();
    bool appended = false;
    if (data) {
      // Each branch tests the column's code as well as how the log stored it, because the
      // static_cast must match the builder chosen from the code. Booleans are packed low bit
      // first: position 10 is bit 2 of byte 1.
      if (auto* b = data->get_if<ColumnData::Bool>(); b && code == type_code::kBool && p < b->len &&
                                                      p / 8 < b->data.size()) {
        st = static_cast<arrow::BooleanBuilder&>(*builder).Append(((b->data[p / 8] >> (p % 8)) & 1) != 0);
        appended = true;
      } else if (auto* f = data->get_if<ColumnData::Float64>(); f && is_float_code(code) &&
                                                                p < f->values.size()) {
        st = static_cast<arrow::DoubleBuilder&>(*builder).Append(f->values[p]);
        appended = true;
      } else if (code == 0 || code == 12 || code == 14) {
        // str_at answers nothing when it has no text for the position; `appended` then stays false
        // and the slot becomes NULL below.
        if (auto text = data->str_at(p)) {
          st = static_cast<arrow::StringBuilder&>(*builder).Append(*text);
          appended = true;
        }
      } else if (auto* bin = data->get_if<ColumnData::Binary>(); bin && (code == 13 || code == 17 || code == 18)) {
        // The offsets are checked for presence, order and the end of the data before they are used
        // as a pointer and a length; a position failing any of these reads NULL.
        if (p + 1 < bin->offsets.size() && bin->offsets[p] <= bin->offsets[p + 1] &&
            bin->offsets[p + 1] <= bin->data.size()) {
          st = static_cast<arrow::BinaryBuilder&>(*builder)
                   .Append(bin->data.data() + bin->offsets[p], static_cast<int32_t>(bin->offsets[p + 1] - bin->offsets[p]));
          appended = true;
        }
      } else if (auto* i = data->get_if<ColumnData::Int64>(); i && log_type(code)->id() == arrow::Type::INT64 &&
                                                              p < i->values.size()) {
        st = static_cast<arrow::Int64Builder&>(*builder).Append(i->values[p]);
        appended = true;
      }
    }
    if (!appended) st = builder->AppendNull();
    if (!st.ok()) return arrow_invalid_data(st);
  }
  ArrayPtr out;
  ZARN_TRY_ARROW(builder->Finish(&out));
  return as_declared_type(std::move(out), code);
}

// The rows of the pending-row log for the ids the table file lacked, with
// the pending soft deletes and cell updates applied as to every other row.
// None when the log holds none of them.
Result<std::optional<BatchPtr>> log_rows(TableStorage& storage, const std::vector<uint64_t>& missing) {
  // The column list is copied out, so what read_schema returns is let go at the end of this
  // statement and not held while the log is read.
  const auto columns = storage.file_object().read_schema()->columns;
  ZARN_ASSIGN_OR_RETURN(std::optional<PendingRows> log, load_delta_rows(storage.path(), missing));
  if (!log) return std::optional<BatchPtr>();
  const std::vector<uint64_t>& found_ids = log->ids;
  std::vector<uint64_t> at(found_ids.size());
  // The loaded log rows are used in full and in order, so the positions are simply 0, 1, 2 and so
  // on, one for each id found.
  for (uint64_t p = 0; p < at.size(); ++p) at[p] = p;

  arrow::FieldVector fields{arrow::field("_id", arrow::int64(), false)};
  arrow::Int64Builder id_builder(memory::arrow_pool());
  for (uint64_t id : found_ids)
    ZARN_TRY_ARROW(id_builder.Append(static_cast<int64_t>(id)));
  ArrayPtr id_array;
  ZARN_TRY_ARROW(id_builder.Finish(&id_array));
  arrow::ArrayVector arrays{id_array};
  for (const auto& [name, code] : columns) {
    auto it = log->columns.find(name);
    // Walking the table's schema and not the log's columns gives the batch every table column in
    // schema order; a column the log never saw is passed as null and comes out all NULL.
    ZARN_ASSIGN_OR_RETURN(ArrayPtr array, log_column(it == log->columns.end() ? nullptr : &it->second, code, at));
    fields.push_back(arrow::field(name, array->type(), true));
    arrays.push_back(std::move(array));
  }
  BatchPtr batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), static_cast<int64_t>(found_ids.size()),
                                            std::move(arrays));
  ZARN_TRY_ARROW(batch->Validate());
  // This can drop rows, so the result may hold fewer rows than the log had ids, down to none;
  // callers compare row counts after this step.
  ZARN_ASSIGN_OR_RETURN(batch, apply_pending_deltas_to_batch(storage, std::move(batch)));
  return std::optional<BatchPtr>(std::move(batch));
}

// `first`'s rows, then `second`'s, under `first`'s schema.
Result<BatchPtr> concatenate(const BatchPtr& first, const BatchPtr& second) {
  // Columns are paired by position, so both batches must list them in the same order. The count is
  // checked here, and Arrow's Concatenate refuses a pair of columns whose types differ.
  if (first->num_columns() != second->num_columns())
    return invalid_data("cannot join batches of {} and {} columns", first->num_columns(), second->num_columns());
  arrow::ArrayVector arrays;
  for (int c = 0; c < first->num_columns(); ++c) {
    auto joined = arrow::Concatenate({first->column(c), second->column(c)}, memory::arrow_pool());
    if (!joined.ok()) return arrow_invalid_data(joined.status());
    arrays.push_back(std::move(*joined));
  }
  BatchPtr out = arrow::RecordBatch::Make(first->schema(), first->num_rows() + second->num_rows(), std::move(arrays));
  ZARN_TRY_ARROW(out->Validate());
  return out;
}

// Road 1: the mapped file rows, then the log's rows for the ids they lack.
Result<std::optional<BatchPtr>> from_table_file(TableStorage& storage, std::span<const uint64_t> ids) {
  // An empty optional means the mapped reader could not serve the request. A batch with no rows is
  // a different answer: the file was read and holds none of the ids.
  std::optional<BatchPtr> mapped = mapped_rows(storage.file_object(), ids);
  if (!mapped) return std::optional<BatchPtr>();
  ZARN_ASSIGN_OR_RETURN(BatchPtr batch, apply_pending_deltas_to_batch(storage, std::move(*mapped)));
  const auto rows = static_cast<uint64_t>(batch->num_rows());
  // The log is skipped when each id asked for has given a row, or when the file gave some rows and
  // there is no log that could hold the others.
  if (rows == ids.size() || (rows > 0 && !has_delta_file(storage.path()))) return std::optional<BatchPtr>(batch);

  std::unordered_set<uint64_t> present;
  if (auto got = batch_row_ids(*batch)) present.insert(got->begin(), got->end());
  std::vector<uint64_t> missing;
  // For ids {5, 7, 9} with 5 and 9 in the file, `missing` is {7} and the joined rows come out as
  // 5, 9, 7. An id whose file row was just dropped by a pending delete counts as missing too,
  // which is why log_rows has to apply the deletes as well.
  for (uint64_t id : ids)
    if (!present.contains(id)) missing.push_back(id);
  if (missing.empty()) return std::optional<BatchPtr>(batch);
  ZARN_ASSIGN_OR_RETURN(std::optional<BatchPtr> logged, log_rows(storage, missing));
  if (!logged || (*logged)->num_rows() == 0) return std::optional<BatchPtr>(batch);
  // A batch without rows may be the one without columns, which concatenate would refuse, so the
  // log's rows are returned alone.
  if (batch->num_rows() == 0) return logged;
  ZARN_ASSIGN_OR_RETURN(BatchPtr joined, concatenate(batch, *logged));
  return std::optional<BatchPtr>(std::move(joined));
}

// Road 2: the rows held in memory or stored, one read by id per id, and the
// rest from the pending-row log in one read of it (a read by id of a logged
// row would read the whole table, for each id); none as soon as an id has no
// row or the rows' schemas differ. All of it under one stable view of where
// the rows are, joined once at the end.
Result<std::optional<BatchPtr>> one_by_one(TableStorage& storage, std::span<const uint64_t> ids) {
  // The lists are local to the lambda, so each run of it starts from empty ones.
  return storage.file_object().row_moves.read_stable([&]() -> Result<std::optional<BatchPtr>> {
    arrow::RecordBatchVector parts;
    std::vector<uint32_t> at(ids.size());
    std::vector<uint64_t> elsewhere;
    std::vector<size_t> elsewhere_at;
    for (size_t i = 0; i < ids.size(); ++i) {
      ZARN_ASSIGN_OR_RETURN(OneRowBatch row, read_held_or_stored_row_by_id(storage, ids[i]));
      if (!row) {
        elsewhere.push_back(ids[i]);
        elsewhere_at.push_back(i);
        continue;
      }
      // Every part so far holds one row, so the number of parts is the row's number in the joined
      // batch. This stops being true once the log's batch is added, which is why that comes last.
      at[i] = static_cast<uint32_t>(parts.size());
      parts.push_back(std::move(*row));
    }
    if (!elsewhere.empty()) {
      if (!has_delta_file(storage.path())) return std::optional<BatchPtr>();
      ZARN_ASSIGN_OR_RETURN(std::optional<BatchPtr> logged, log_rows(storage, elsewhere));
      // log_rows keeps the order of the ids it finds: all of them, or an id
      // has no live row.
      if (!logged || static_cast<size_t>((*logged)->num_rows()) != elsewhere.size()) return std::optional<BatchPtr>();
      // Must run before the log's batch is pushed, as parts.size() is its first row's number. For
      // ids {4, 9, 6} with 9 only in the log, the joined rows are 4, 6, 9 and `at` is {0, 2, 1},
      // which puts them back in the order 4, 9, 6.
      for (size_t k = 0; k < elsewhere_at.size(); ++k) at[elsewhere_at[k]] = static_cast<uint32_t>(parts.size() + k);
      parts.push_back(std::move(*logged));
    }
    // Rows held in memory and stored rows may read back with different
    // types; the whole-table read gives them one.
    for (const BatchPtr& part : parts)
      if (!part->schema()->Equals(*parts.front()->schema(), false)) return std::optional<BatchPtr>();
    // At least one part exists here: take_rows_by_ids has already answered an empty id list, and
    // each id either adds a part or leads to the log's batch.
    auto joined = arrow::ConcatenateRecordBatches(parts, memory::arrow_pool());
    if (!joined.ok()) return arrow_invalid_data(joined.status());
    // With nothing taken from the log the parts were added in the order of the ids, so no
    // reordering is needed.
    if (elsewhere.empty()) return std::optional<BatchPtr>(std::move(*joined));
    ZARN_ASSIGN_OR_RETURN(BatchPtr ordered, take_batch_rows(*joined, at));
    return std::optional<BatchPtr>(std::move(ordered));
  });
}

// Road 3: the merged read of the whole table, taken at the ids' rows.
Result<BatchPtr> from_whole_table(TableStorage& storage, std::span<const uint64_t> ids) {
  ZARN_ASSIGN_OR_RETURN(BatchPtr all, read_rows_to_arrow(storage, std::nullopt, 0, std::nullopt));
  std::unordered_map<uint64_t, uint32_t> row_of;
  if (auto all_ids = batch_row_ids(*all)) {
    row_of.reserve(all_ids->size());
    // Should an id occur on several rows, the last one read wins.
    for (uint32_t r = 0; r < all_ids->size(); ++r) row_of[(*all_ids)[r]] = r;
  }
  std::vector<uint32_t> rows;
  rows.reserve(ids.size());
  // Walking the ids and not the table keeps the caller's order and repeats. With ids 3 and 8 on
  // rows 0 and 1, asking for {8, 3, 8} takes rows {1, 0, 1}; an id not in the map is left out.
  for (uint64_t id : ids)
    if (auto it = row_of.find(id); it != row_of.end()) rows.push_back(it->second);
  return take_batch_rows(all, rows);
}

}  // namespace

// Shared by the reordering and the lookup code: `rows` may repeat or skip row numbers. Arrow's
// Take checks bounds by default, so a number past the batch's end gives an error and not a stray
// read.
Result<BatchPtr> take_batch_rows(const BatchPtr& batch, std::span<const uint32_t> rows) {
  arrow::UInt32Builder take(memory::arrow_pool());
  if (auto st = take.AppendValues(rows.data(), static_cast<int64_t>(rows.size())); !st.ok())
    return arrow_invalid_data(st);
  ArrayPtr indices;
  ZARN_TRY_ARROW(take.Finish(&indices));
  // Has to come before Take, which looks its kernel up in Arrow's compute registry.
  ZARN_TRY(ensure_arrow_compute());
  auto taken = arrow::compute::Take(batch, indices);
  if (!taken.ok()) return arrow_invalid_data(taken.status());
  return taken->record_batch();
}

Result<BatchPtr> projected_rows_to_batch(const ProjectedRows& rows) {
  if (rows.found == 0 || rows.columns.empty()) return empty_batch();
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const ProjectedColumn& c : rows.columns) {
    ZARN_ASSIGN_OR_RETURN(ArrayPtr array, projected_array(c.values));
    // The retyping comes before the field is made, because the field takes its type from the
    // finished array.
    ZARN_ASSIGN_OR_RETURN(array, as_declared_type(std::move(array), c.code));
    fields.push_back(arrow::field(c.name, array->type(), true));
    arrays.push_back(std::move(array));
  }
  BatchPtr batch =
      arrow::RecordBatch::Make(arrow::schema(std::move(fields)), static_cast<int64_t>(rows.found), std::move(arrays));
  // Catches a column whose number of values differs from `found`, which would otherwise surface
  // only when the batch is read.
  ZARN_TRY_ARROW(batch->Validate());
  return batch;
}

Result<BatchPtr> take_log_rows_by_ids(TableStorage& storage, const std::vector<uint64_t>& ids) {
  if (ids.empty() || !has_delta_file(storage.path())) return empty_batch();
  ZARN_ASSIGN_OR_RETURN(std::optional<BatchPtr> rows, log_rows(storage, ids));
  return rows ? *rows : empty_batch();
}



std::optional<std::vector<uint64_t>> batch_row_ids(const arrow::RecordBatch& batch) {
  // Arrow answers null both when no column has this name and when several do, so either case gives
  // "none".
  ArrayPtr ids = batch.GetColumnByName("_id");
  if (!ids) return std::nullopt;
  std::vector<uint64_t> out(static_cast<size_t>(ids->length()));
  if (ids->type_id() == arrow::Type::INT64) {
    const auto& a = static_cast<const arrow::Int64Array&>(*ids);
    // The cast keeps the bits: a stored -1 becomes 18446744073709551615 and so sorts after every
    // other id.
    for (int64_t r = 0; r < a.length(); ++r) out[r] = static_cast<uint64_t>(a.Value(r));
  } else if (ids->type_id() == arrow::Type::UINT64) {
    const auto& a = static_cast<const arrow::UInt64Array&>(*ids);
    for (int64_t r = 0; r < a.length(); ++r) out[r] = a.Value(r);
  } else {
    return std::nullopt;
  }
  return out;
}

Result<BatchPtr> in_row_id_order(BatchPtr batch) {
  std::optional<std::vector<uint64_t>> ids = batch_row_ids(*batch);
  if (!ids || std::is_sorted(ids->begin(), ids->end())) return batch;
  std::vector<uint32_t> order(ids->size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Row numbers are sorted, not rows: ids {7, 3, 5} turn {0, 1, 2} into {1, 2, 0}, and one take
  // then moves all columns.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return (*ids)[a] < (*ids)[b]; });
  return take_batch_rows(batch, order);
}

namespace {

// (0, place in the file) for a stored row, (1, id) for any other.
Result<std::vector<std::pair<uint64_t, uint64_t>>> table_order_keys(TableStorage& storage,
                                                                     const std::vector<uint64_t>& ids) {
  std::vector<std::pair<uint64_t, uint64_t>> keys(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    // One lookup per id. An error ends the call, while "not applicable" is treated like a row that
    // is not stored. Pairs compare by their first member, so a row at place 40, (0, 40), comes
    // before an unstored row with id 2, (1, 2).
    FastPath<std::optional<StoredRow>> stored = find_row_by_id(storage.file_object(), ids[i]);
    if (stored.is_error()) return std::move(stored).error();
    keys[i] = stored.ok() && stored.value() ? std::pair{uint64_t{0}, stored.value()->position}
                                            : std::pair{uint64_t{1}, ids[i]};
  }
  return keys;
}

}  // namespace

Result<BatchPtr> in_table_order(TableStorage& storage, BatchPtr batch) {
  std::optional<std::vector<uint64_t>> ids = batch_row_ids(*batch);
  // Fewer than two rows are in order already, which saves the lookups in the file.
  if (!ids || ids->size() < 2) return batch;
  ZARN_ASSIGN_OR_RETURN(auto keys, table_order_keys(storage, *ids));
  if (std::is_sorted(keys.begin(), keys.end())) return batch;
  std::vector<uint32_t> order(ids->size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  return take_batch_rows(batch, order);
}

// Uses the same keys and stable sort as in_table_order, so ids ordered here match a batch ordered
// there.
Result<std::vector<uint64_t>> ids_in_table_order(TableStorage& storage, std::vector<uint64_t> ids) {
  ZARN_ASSIGN_OR_RETURN(auto keys, table_order_keys(storage, ids));
  if (std::is_sorted(keys.begin(), keys.end())) return ids;
  std::vector<size_t> order(ids.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<uint64_t> out;
  out.reserve(ids.size());
  for (size_t i : order) out.push_back(ids[i]);
  return out;
}

Result<BatchPtr> apply_pending_deltas_to_batch(TableStorage& storage, BatchPtr batch) {
  if (batch->num_rows() == 0 || !storage.has_pending_writes()) return batch;
  std::optional<std::vector<uint64_t>> ids = batch_row_ids(*batch);
  // Changes are matched to rows by id, so a batch without ids cannot be overlaid and is returned
  // as it came.
  if (!ids) return batch;
  // `store` stays alive through the overlay below, which reads from it.
  auto store = storage.file_object().read_delta_store();
  return apply_delta_to_batch(batch, *store, *ids);
}

Result<BatchPtr> take_rows_by_ids(TableStorage& storage, std::span<const uint64_t> ids) {
  if (ids.empty()) return empty_batch();
  // The first road looks only at the table file and the log, so with rows still in the buffer it
  // could miss some; it is skipped then.
  if (storage.buffer_is_empty()) {
    ZARN_ASSIGN_OR_RETURN(std::optional<BatchPtr> rows, from_table_file(storage, ids));
    if (rows) return *rows;
  }
  ZARN_ASSIGN_OR_RETURN(std::optional<BatchPtr> rows, one_by_one(storage, ids));
  if (rows) return *rows;
  return from_whole_table(storage, ids);
}

namespace {

// The rows taken, under the whole read's fields once they match; `general`
// is asked only after the take.
template <class General>
FastPath<BatchPtr> taken_as_read(TableStorage& storage, std::span<const uint64_t> ids, General&& general) {
  Result<BatchPtr> rows = take_rows_by_ids(storage, ids);
  if (!rows.ok()) return std::move(rows).error();
  // Fewer rows than ids means some id has no live row. Reported as not applicable, so the caller
  // can take its general road, while errors of the take itself are passed on.
  if (static_cast<uint64_t>((*rows)->num_rows()) != ids.size()) return not_applicable;
  Result<BatchPtr> whole = general();
  if (!whole.ok()) return not_applicable;
  const auto& want = *(*whole)->schema();
  const auto& got = *(*rows)->schema();
  if (want.num_fields() != got.num_fields()) return not_applicable;
  // Names and types must match column by column, but nullability is not compared; the rows are
  // then put under the whole read's schema without copying their columns.
  for (int c = 0; c < want.num_fields(); ++c)
    if (want.field(c)->name() != got.field(c)->name() || !want.field(c)->type()->Equals(*got.field(c)->type()))
      return not_applicable;
  return arrow::RecordBatch::Make((*whole)->schema(), (*rows)->num_rows(), (*rows)->columns());
}

}  // namespace

FastPath<BatchPtr> take_rows_by_ids_as_read(TableStorage& storage, std::span<const uint64_t> ids) {
  // The last argument of zero asks for no rows, as only the schema of the whole read is needed.
  return taken_as_read(storage, ids, [&] { return read_rows_to_arrow(storage, std::nullopt, 0, 0); });
}

FastPath<BatchPtr> take_rows_by_ids_as_read(TableStorage& storage, std::span<const uint64_t> ids,
                                            const BatchPtr& general) {
  return taken_as_read(storage, ids, [&] { return Result<BatchPtr>(general); });
}

}  // namespace zarn::storage
