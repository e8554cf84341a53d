// Whole-column reads of a table into record batches.
#include <algorithm>
#include <numeric>

#include <arrow/api.h>
#include <arrow/array/concatenate.h>

#include "common/tasks/parallel.h"
#include "storage/cell_updates/batch_overlay.h"
#include "storage/file/read/arrow_io.h"
#include "storage/file/read/arrow_io_support.h"
#include "storage/file/mmap_scan/column_reads.h"
#include "storage/file/mmap_scan/unwritten_count.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;
using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
using NameList = std::optional<std::vector<std::string>>;

// Batches of at least this many rows convert their columns in parallel.
constexpr uint64_t kParallelConversionRows = 50000;

// The positions of the live in-memory rows, or none when no row is deleted
// (a row past the deletion bitmap is live).
std::optional<std::vector<uint64_t>> live_rows(const std::vector<uint8_t>& deleted, uint64_t row_count) {
  // An absent list differs from an empty one: none means every row is selected and nothing is
  // allocated, while an empty list means every row is deleted.
  if (std::none_of(deleted.begin(), deleted.end(), [](uint8_t b) { return b != 0; })) return std::nullopt;
  std::vector<uint64_t> live;
  live.reserve(row_count);
  // Row r is bit r % 8 of byte r / 8, lowest bit first. With 10 rows and the single byte 0x05,
  // rows 0 and 2 drop out, and rows 8 and 9 stay because the bitmap has no byte for them. Counting
  // upwards gives the ascending order that ArrowConversion::selection requires.
  for (uint64_t r = 0; r < row_count; ++r)
    if (r / 8 >= deleted.size() || !((deleted[r / 8] >> (r % 8)) & 1)) live.push_back(r);
  return live;
}

std::vector<uint64_t> all_rows(uint64_t row_count) {
  std::vector<uint64_t> rows(row_count);
  std::iota(rows.begin(), rows.end(), uint64_t{0});
  return rows;
}

// The "_id" column of the selected rows (ids are stored as their 64-bit pattern).
Result<ArrowColumn> id_column(const std::vector<uint64_t>& ids, const std::vector<uint64_t>* selection) {
  const uint64_t n = selection ? selection->size() : ids.size();
  ZARN_ASSIGN_OR_RETURN(auto buf, allocate_arrow_buffer(n * sizeof(int64_t)));
  // Writing through an unsigned pointer keeps the bit pattern, so an id of 2^63 or more shows up
  // as a negative Int64.
  auto* out = reinterpret_cast<uint64_t*>(buf->mutable_data());
  // The selection holds row positions, not ids: ids {7, 9, 12} with selection {0, 2} give 7 and
  // 12.
  for (uint64_t k = 0; k < n; ++k) out[k] = ids[selection ? (*selection)[k] : k];
  // The null validity buffer and the null count of 0 declare every id present, which matches the
  // non-nullable field below.
  auto array = arrow::MakeArray(arrow::ArrayData::Make(arrow::int64(), static_cast<int64_t>(n), {nullptr, buf}, 0));
  return ArrowColumn{arrow::field("_id", arrow::int64(), false), std::move(array)};
}

bool is_vector_without_dimension(const ColumnData& c) {
  return std::visit(
      [](const auto& v) {
        using K = std::decay_t<decltype(v)>;
        // The branch must be resolved at compile time, because the other alternatives need not
        // have a dim member.
        if constexpr (std::is_same_v<K, ColumnData::FixedList> || std::is_same_v<K, ColumnData::Float16List> ||
                      std::is_same_v<K, ColumnData::QuantizedList>) {
          return v.dim == 0;
        } else {
          return false;
        }
      },
      c.variant());
}

// A vector column that never received a vector has no dimension and no rows;
// its rows come out as nulls so that the batch keeps one length.
Result<ArrowColumn> null_text_column(const std::string& name, uint64_t rows) {
  // The type is utf8 whatever the schema declares for the column, so the field built below has to
  // say utf8 too.
  auto array = arrow::MakeArrayOfNull(arrow::utf8(), static_cast<int64_t>(rows), memory::arrow_pool());
  if (!array.ok()) return arrow_invalid_data(array.status());
  return ArrowColumn{arrow::field(name, arrow::utf8(), true), std::move(array).ValueUnsafe()};
}

Result<BatchPtr> make_batch(std::vector<ArrowColumn> columns) {
  // The row count comes from the first array, so a request that resolves to no column and leaves
  // out the ids ends here as an error.
  if (columns.empty()) return invalid_data("a record batch needs at least one column");
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (ArrowColumn& c : columns) {
    fields.push_back(std::move(c.field));
    arrays.push_back(std::move(c.array));
  }
  const int64_t rows = arrays.front()->length();
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), rows, std::move(arrays));
  // Make does not check its input. Validate catches a column whose length differs from the first
  // one's or whose type differs from its field.
  ZARN_TRY_ARROW(batch->Validate());
  return batch;
}

// The read locks of the in-memory rows, taken in the order every reader uses.
struct InMemoryRows {
  explicit InMemoryRows(const OnDemandStorage& t)
      : schema(t.read_schema()),
        ids(t.read_ids()),
        columns(t.read_columns()),
        null_bitmaps(t.read_null_bitmaps()),
        deleted(t.read_deleted()) {}

  // Members are initialized in declaration order, whatever the constructor's list says, so the
  // order of these five fields is the locking order. Reordering them changes it and could deadlock
  // against other readers.
  RwLocked<TableSchema>::ReadGuard schema;
  RwLocked<std::vector<uint64_t>>::ReadGuard ids;
  RwLocked<std::vector<ColumnData>>::ReadGuard columns;
  RwLocked<std::vector<std::vector<uint8_t>>>::ReadGuard null_bitmaps;
  RwLocked<std::vector<uint8_t>>::ReadGuard deleted;

  ArrowConversion conversion(const OnDemandStorage& t, const std::vector<uint64_t>* selection,
                             bool dictionary_strings) const {
    // The context borrows from the guards and from the selection, so it must not outlive this
    // object or the caller's list.
    return ArrowConversion{&*schema,  *columns,          *null_bitmaps, selection,
                           selection ? selection->size() : ids->size(), dictionary_strings, t.path()};
  }
};

// How a column converts when it has no in-memory data.
enum class MissingColumn { Zeros, NullText };

// Converts the resolved positions, serially or one task per column; the
// first failed column in column order decides the error.
Status convert_columns(const InMemoryRows& rows, const ArrowConversion& ctx, const std::vector<size_t>& positions,
                       MissingColumn missing, bool parallel, std::vector<ArrowColumn>& out) {
  auto convert = [&](size_t i) -> Result<ArrowColumn> {
    const size_t p = positions[i];
    // This tests whether the column exists, not whether it has rows. A column missing here still
    // goes to column_data_to_arrow under Zeros, whereas a vector column without a dimension
    // becomes null text in both modes.
    const bool has_data = p < rows.columns->size();
    if ((!has_data && missing == MissingColumn::NullText) ||
        (has_data && is_vector_without_dimension((*rows.columns)[p])))
      return null_text_column(rows.schema->columns[p].first, ctx.row_count);
    return column_data_to_arrow(ctx, p);
  };
  // One slot per column lets parallel tasks write without a lock and keeps the output in the
  // requested order, whichever task finishes first.
  std::vector<std::optional<Result<ArrowColumn>>> converted(positions.size());
  if (parallel) {
    parallel::for_each(positions.size(), [&](size_t i) { converted[i].emplace(convert(i)); });
  } else {
    for (size_t i = 0; i < positions.size(); ++i) {
      converted[i].emplace(convert(i));
      // Later slots stay unset after this break. The loop below is still safe to dereference them
      // in order, because it returns at the failed slot before reaching an unset one.
      if (!converted[i]->ok()) break;
    }
  }
  for (auto& c : converted) {
    if (!c->ok()) return std::move(*c).error();
    out.push_back(std::move(*c).value());
  }
  return ok_status();
}

// Every live row held in memory, as the table's columns convert them.
Result<BatchPtr> read_in_memory_path(const OnDemandStorage& t, const NameList& names, bool include_id,
                                     bool dictionary_strings) {
  // These guards stay held until the batch is built, since the conversion, including its parallel
  // tasks, reads the columns through them.
  InMemoryRows rows(t);
  const std::optional<std::vector<uint64_t>> live = live_rows(*rows.deleted, rows.ids->size());
  const std::vector<uint64_t>* selection = live ? &*live : nullptr;
  const std::vector<size_t> positions = rows.schema->positions_of(names);
  std::vector<ArrowColumn> out;
  if (include_id) {
    ZARN_ASSIGN_OR_RETURN(ArrowColumn id, id_column(*rows.ids, selection));
    out.push_back(std::move(id));
  }
  const ArrowConversion ctx = rows.conversion(t, selection, dictionary_strings);
  // Both conditions must hold: 50000 rows of a single column still convert serially, as there is
  // nothing to split.
  const bool parallel = ctx.row_count >= kParallelConversionRows && positions.size() >= 2;
  ZARN_TRY(convert_columns(rows, ctx, positions, MissingColumn::Zeros, parallel, out));
  return make_batch(std::move(out));
}

// Stored rows through the map followed by the rows held in memory, which carry
// the pending cell updates themselves.
Result<BatchPtr> read_concatenated(OnDemandStorage& t, const NameList& names, bool include_id) {
  // Dictionary encoding is off because the in-memory batch has plain strings, and Concatenate
  // accepts only arrays of one type.
  FastPath<BatchPtr> stored = mmap_read_columns(t, names, include_id, std::nullopt, false);
  if (stored.is_error()) return std::move(stored).error();
  ZARN_ASSIGN_OR_RETURN(BatchPtr memory, in_memory_rows_to_batch(t, names, include_id));
  if (!stored.applicable() || stored.value()->num_rows() == 0) return memory;
  if (memory->num_rows() == 0) return std::move(stored).value();
  const BatchPtr& d = stored.value();
  if (memory->num_columns() != d->num_columns())
    return invalid_data("cannot concatenate batches of {} and {} columns", d->num_columns(), memory->num_columns());
  arrow::ArrayVector joined;
  // Columns are paired by position, not by name, which relies on both reads resolving the same
  // list in the same order. With 1000 stored rows and 20 in memory, each joined array has 1020
  // entries, stored rows first.
  for (int i = 0; i < d->num_columns(); ++i) {
    auto both = arrow::Concatenate({d->column(i), memory->column(i)}, memory::arrow_pool());
    if (!both.ok()) return arrow_invalid_data(both.status());
    joined.push_back(std::move(both).ValueUnsafe());
  }
  auto batch = arrow::RecordBatch::Make(d->schema(), d->num_rows() + memory->num_rows(), std::move(joined));
  ZARN_TRY_ARROW(batch->Validate());
  return batch;
}

}  // namespace

Result<BatchPtr> read_columns_to_batch(OnDemandStorage& t, const NameList& names, bool include_id,
                                       bool dictionary_strings) {
  if (t.footer_offset() == 0) return read_in_memory_path(t, names, include_id, dictionary_strings);
  const bool memory_rows = has_in_memory_rows(t);
  const uint64_t loaded = t.loaded_rows();
  const bool fully_loaded = t.fully_loaded();
  // With no rows in memory the mapped reader gets the first try. Its errors are returned, but when
  // it merely does not apply, the in-memory path takes over.
  if (!memory_rows) {
    FastPath<BatchPtr> stored = mmap_read_columns(t, names, include_id, std::nullopt, dictionary_strings);
    if (stored.is_error()) return std::move(stored).error();
    if (stored.ok()) return std::move(stored).value();
    return read_in_memory_path(t, names, include_id, dictionary_strings);
  }
  // Joining needs a partly loaded table with some loaded rows and some pending ones. This route
  // does not pass dictionary_strings on, so its strings come out plain.
  if (!fully_loaded && loaded != 0 && pending_row_count(t) > 0) return read_concatenated(t, names, include_id);
  return read_in_memory_path(t, names, include_id, dictionary_strings);
}

namespace {

// The live rows held in memory (only those whose ids `only` holds, when
// given), pending cell updates overlaid.
Result<BatchPtr> memory_rows_to_batch(OnDemandStorage& t, const NameList& names, bool include_id,
                                      const std::unordered_set<uint64_t>* only) {
  // Declared outside the block because the overlay needs the ids after the row locks are gone.
  std::vector<uint64_t> live_ids;
  BatchPtr batch;
  {
    InMemoryRows rows(t);
    const std::optional<std::vector<uint64_t>> live = live_rows(*rows.deleted, rows.ids->size());
    // Unlike read_in_memory_path, this always builds an explicit list, since the id filter and
    // live_ids both work from it.
    std::vector<uint64_t> selection = live ? *live : all_rows(rows.ids->size());
    // Erasing keeps the remaining rows in buffer order. With ids {5, 6, 7}, row 1 deleted and
    // `only` holding {6, 7}, the selection goes from {0, 2} to {2}, which is id 7. Requested ids
    // not held here are passed over.
    if (only) std::erase_if(selection, [&](uint64_t r) { return !only->contains((*rows.ids)[r]); });
    live_ids.reserve(selection.size());
    // Entry k must be the id of batch row k, so that the overlay can match updates to rows. It is
    // therefore filled from the final selection.
    for (uint64_t r : selection) live_ids.push_back((*rows.ids)[r]);

    const std::vector<size_t> positions = rows.schema->positions_of(names);
    std::vector<ArrowColumn> out;
    if (include_id) {
      ZARN_ASSIGN_OR_RETURN(ArrowColumn id, id_column(*rows.ids, &selection));
      out.push_back(std::move(id));
    }
    const ArrowConversion ctx = rows.conversion(t, &selection, false);
    // A schema column with no in-memory data becomes nulls here, where read_in_memory_path asks
    // for Zeros.
    ZARN_TRY(convert_columns(rows, ctx, positions, MissingColumn::NullText, false, out));
    ZARN_ASSIGN_OR_RETURN(batch, make_batch(std::move(out)));
  }
  // The delta store is locked after the block above has released the row locks, so the two are not
  // held together.
  auto store = t.read_delta_store();
  if (store->empty()) return batch;
  return apply_delta_to_batch(batch, *store, live_ids);
}

}  // namespace

Result<BatchPtr> in_memory_rows_to_batch(OnDemandStorage& t, const NameList& names, bool include_id) {
  return memory_rows_to_batch(t, names, include_id, nullptr);
}

Result<BatchPtr> in_memory_rows_with_ids(OnDemandStorage& t, const NameList& names, bool include_id,
                                         const std::unordered_set<uint64_t>& ids) {
  return memory_rows_to_batch(t, names, include_id, &ids);
}

bool has_in_memory_rows(const OnDemandStorage& t) {
  // A false result does not mean that memory is empty: a table without a footer returns false even
  // when it holds rows.
  if (t.footer_offset() == 0) return false;
  auto columns = t.read_columns();
  // One column with a row is enough, as columns may differ in length. Deleted rows count too,
  // because the deletion bitmap is not consulted.
  return std::any_of(columns->begin(), columns->end(), [](const ColumnData& c) { return c.len() > 0; });
}

}  // namespace zarn::storage
