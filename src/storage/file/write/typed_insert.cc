#include "storage/file/write/typed_insert.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <optional>

#include "common/tasks/parallel.h"
#include "compute/vector_quantization.h"
#include "storage/file/mmap_scan/column_scan.h"
#include "storage/file/log/row_log.h"
#include "storage/file/write/persist.h"
#include "storage/file/write/row_group_writer.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

namespace {

enum class BatchKind { Integers, Floats, Strings, Binaries, Vectors, Blobs, Booleans };

struct Target {
  BatchKind kind;
  size_t index;  // schema position
  const std::string* name;
};

void set_bit(std::vector<uint8_t>& bits, uint64_t i) {
  if (bits.size() <= i / 8) bits.resize(i / 8 + 1, 0);
  bits[i / 8] |= uint8_t(1u << (i % 8));
}

std::vector<uint8_t> first_bits_set(uint64_t n) {
  std::vector<uint8_t> b(bitmap_bytes(n), 0xFF);
  if (n % 8) b.back() = uint8_t((1u << (n % 8)) - 1);
  return b;
}

void set_vector_dim(ColumnData& c, uint32_t dim) {
  if (auto* f = c.get_if<ColumnData::FixedList>()) f->dim = dim;
  if (auto* h = c.get_if<ColumnData::Float16List>()) h->dim = dim;
  if (auto* q = c.get_if<ColumnData::QuantizedList>()) q->dim = dim;
}

bool flagged_null(const TypedColumnBatch& b, const std::string& name, size_t row) {
  auto it = b.nulls.find(name);
  return it != b.nulls.end() && row < it->second.size() && it->second[row];
}

// The dimension each of the batch's vector columns already has; columns
// without one are left out.
Result<std::unordered_map<std::string, uint32_t>> known_dimensions(OnDemandStorage& t, const TypedColumnBatch& b) {
  std::unordered_map<std::string, uint32_t> known;
  for (const auto& [name, rows] : b.vectors) {
    const std::optional<size_t> position = t.read_schema()->column_index(name);
    if (!position) continue;
    ZARN_ASSIGN_OR_RETURN(uint32_t dim, vector_column_dimension(t, *position));
    if (dim) known[name] = dim;
  }
  return known;
}

// Checks every non-NULL vector row and answers the dimension of each vector
// column (0 when none is known).
Result<std::unordered_map<std::string, uint32_t>> check_vectors(OnDemandStorage& t, const TypedColumnBatch& b) {
  ZARN_ASSIGN_OR_RETURN(auto known, known_dimensions(t, b));
  std::unordered_map<std::string, uint32_t> dims;
  for (const auto& [name, rows] : b.vectors) {
    std::optional<uint64_t> expected;
    if (auto k = known.find(name); k != known.end()) expected = k->second;
    for (size_t r = 0; r < rows.size(); ++r) {
      if (flagged_null(b, name, r)) continue;
      if (rows[r].empty() || rows[r].size() % 4) {
        return invalid_input("Vector column '{}' requires non-empty float32 vectors", name);
      }
      const uint64_t dim = rows[r].size() / 4;
      if (!expected) expected = dim;
      if (dim != *expected) {
        return invalid_input("Vector column '{}' dimension mismatch: expected {}, got {} at row {}", name,
                             *expected, dim, r);
      }
    }
    dims[name] = static_cast<uint32_t>(expected.value_or(0));
  }
  return dims;
}

template <class Lists>
size_t longest(const Lists& m) {
  size_t n = 0;
  for (const auto& [name, values] : m) n = std::max(n, values.size());
  return n;
}

// Adds the batch's columns to the schema and creates the in-memory columns
// up to each one, by the schema's type code, holding E NULL rows.
std::vector<Target> add_columns(TableSchema* schema, std::vector<ColumnData>* columns,
                                std::vector<std::vector<uint8_t>>* bitmaps, const TypedColumnBatch& b,
                                const std::unordered_map<std::string, uint32_t>& dims, uint64_t existing) {
  std::vector<Target> targets;
  auto add = [&](BatchKind kind, StorageTypeCode code, const std::string& name) {
    const size_t index = schema->add_column(name, code);
    targets.push_back({kind, index, &name});
    if (index < columns->size()) {
      ColumnData& column = (*columns)[index];
      // A vector column whose rows so far are all NULL has no dimension and
      // so holds no values for them: once the batch gives the dimension,
      // those rows get zero vectors (still NULL), or every new vector would
      // land on an earlier row.
      auto d = dims.find(name);
      if (kind == BatchKind::Vectors && d != dims.end() && d->second && column.vector_dim() == 0 &&
          column.len() == 0) {
        set_vector_dim(column, d->second);
        if (bitmaps->size() <= index) bitmaps->resize(index + 1);
        for (uint64_t r = 0; r < existing; ++r) {
          column.push_null();
          set_bit((*bitmaps)[index], r);
        }
      }
    }
    while (columns->size() <= index) {
      const size_t pos = columns->size();
      const auto& [column_name, column_code] = schema->columns[pos];
      // Pending rows are kept plain; the dictionary form is chosen when written.
      ColumnData column = ColumnData::new_empty(column_code == type_code::kStringDict ? type_code::kString
                                                                                      : column_code);
      if (auto d = dims.find(column_name); d != dims.end()) set_vector_dim(column, d->second);
      for (uint64_t r = 0; r < existing; ++r) column.push_null();
      columns->push_back(std::move(column));
      if (bitmaps->size() <= pos) bitmaps->resize(pos + 1);
      (*bitmaps)[pos] = first_bits_set(existing);
    }
  };
  for (const auto& [name, v] : b.integers) add(BatchKind::Integers, type_code::kInt64, name);
  for (const auto& [name, v] : b.floats) add(BatchKind::Floats, type_code::kFloat64, name);
  for (const auto& [name, v] : b.strings) add(BatchKind::Strings, type_code::kString, name);
  for (const auto& [name, v] : b.binaries) add(BatchKind::Binaries, type_code::kBinary, name);
  for (const auto& [name, v] : b.vectors) add(BatchKind::Vectors, type_code::kFloat32Vector, name);
  for (const auto& [name, v] : b.blobs) add(BatchKind::Blobs, type_code::kBlob, name);
  for (const auto& [name, v] : b.booleans) add(BatchKind::Booleans, type_code::kBool, name);
  return targets;
}

void append_bytes(ColumnData::Binary& c, const std::vector<uint8_t>& v) {
  if (c.offsets.empty()) c.offsets.push_back(c.data.size());
  c.data.insert(c.data.end(), v.begin(), v.end());
  c.offsets.push_back(c.data.size());
}

template <class Lists>
const auto& values_of(const Lists& m, size_t& cursor) {
  return m[cursor++].second;
}

// Appends one vector row. NULL rows, and rows a column of unknown dimension
// cannot take, become zero vectors so that every row keeps its width.
Status append_vector(ColumnData& column, std::span<const uint8_t> row, bool is_null) {
  const uint64_t count = row.size() / 4;
  if (auto* q = column.get_if<ColumnData::QuantizedList>()) {
    if (is_null) {
      column.push_null();
      return ok_status();
    }
    (void)q;
    return quantize_vector_value(column, row);
  }
  auto* f32 = column.get_if<ColumnData::FixedList>();
  auto* f16 = column.get_if<ColumnData::Float16List>();
  if (!f32 && !f16) return ok_status();
  uint32_t& dim = f32 ? f32->dim : f16->dim;
  if (dim == 0 && !is_null && count > 0 && row.size() % 4 == 0) dim = static_cast<uint32_t>(count);
  if (is_null || row.size() % 4 || count != dim) {
    column.push_null();
    return ok_status();
  }
  if (f32) {
    f32->data.insert(f32->data.end(), row.begin(), row.end());
    return ok_status();
  }
  for (uint64_t i = 0; i < count; ++i) {
    float v;
    std::memcpy(&v, row.data() + 4 * i, 4);
    const uint16_t h = compute::f32_to_f16_truncate(v);
    f16->data.push_back(static_cast<uint8_t>(h));
    f16->data.push_back(static_cast<uint8_t>(h >> 8));
  }
  return ok_status();
}

// Writes the batch's values into their columns, whose rows start at
// `existing`; values of another kind than the column's are dropped (the
// padding marks those cells NULL).
Status append_values(std::vector<ColumnData>* columns, TypedColumnBatch& b, const std::vector<Target>& targets,
                     uint64_t existing) {
  size_t cursor[7] = {};
  // An empty column of the batch's own kind takes the batch's values whole
  // (the batch is the caller's to give up): no copy of a large import.
  auto take_or_append = [](auto* held, auto& values) {
    if (held->values.empty()) held->values = std::move(values);
    else held->values.insert(held->values.end(), values.begin(), values.end());
  };
  for (const Target& target : targets) {
    ColumnData& column = (*columns)[target.index];
    switch (target.kind) {
      case BatchKind::Integers: {
        auto& values = b.integers[cursor[0]++].second;
        if (auto* i = column.get_if<ColumnData::Int64>()) take_or_append(i, values);
        else column.extend_numbers(values);
        break;
      }
      case BatchKind::Floats: {
        auto& values = b.floats[cursor[1]++].second;
        if (auto* f = column.get_if<ColumnData::Float64>()) take_or_append(f, values);
        break;
      }
      case BatchKind::Strings: {
        const auto& values = values_of(b.strings, cursor[2]);
        // A dictionary column turns plain with its rows kept, so that the new
        // strings land on their own rows.
        if (column.is<ColumnData::StringDict>()) column = std::move(column).string_dict_to_string();
        column.extend_strings(values);
        break;
      }
      case BatchKind::Binaries:
      case BatchKind::Blobs: {
        const auto& values = values_of(target.kind == BatchKind::Binaries ? b.binaries : b.blobs,
                                       cursor[target.kind == BatchKind::Binaries ? 3 : 5]);
        if (auto* bin = column.get_if<ColumnData::Binary>()) {
          for (const auto& v : values) append_bytes(*bin, v);
        }
        break;
      }
      case BatchKind::Vectors: {
        VectorRows& rows = b.vectors[cursor[4]++].second;
        // Rows all of the column's width and none NULL go in whole; an empty
        // column takes the batch's buffer itself.
        auto* f32 = column.get_if<ColumnData::FixedList>();
        auto flags = b.nulls.find(*target.name);
        const bool any_null = flags != b.nulls.end() &&
                              std::find(flags->second.begin(), flags->second.end(), true) != flags->second.end();
        if (f32 && !any_null && f32->dim != 0 && column.len() == existing &&
            rows.uniform_width() == uint64_t{f32->dim} * 4) {
          if (f32->data.empty()) f32->data = std::move(rows).take_bytes();
          else f32->data.insert(f32->data.end(), rows.bytes().begin(), rows.bytes().end());
          break;
        }
        for (size_t r = 0; r < rows.size(); ++r) {
          ZARN_TRY(append_vector(column, rows[r], flagged_null(b, *target.name, r)));
          // NULL rows before the first vector of unknown width took no bytes.
          column.fill_leading_nulls(existing + r + 1);
        }
        break;
      }
      case BatchKind::Booleans: {
        const auto& values = values_of(b.booleans, cursor[6]);
        if (auto* bits = column.get_if<ColumnData::Bool>()) {
          for (bool v : values) {
            if (bits->data.size() <= bits->len / 8) bits->data.resize(bits->len / 8 + 1, 0);
            if (v) bits->data[bits->len / 8] |= uint8_t(1u << (bits->len % 8));
            ++bits->len;
          }
        }
        break;
      }
    }
  }
  return ok_status();
}

// Fills every column shorter than the row count with NULL rows, then marks
// the cells the batch flagged NULL.
void pad_and_mark_nulls(std::vector<ColumnData>* columns, std::vector<std::vector<uint8_t>>* bitmaps,
                        const TypedColumnBatch& b, const std::vector<Target>& targets, uint64_t existing,
                        uint64_t total) {
  for (size_t j = 0; j < columns->size(); ++j) {
    ColumnData& column = (*columns)[j];
    if (bitmaps->size() <= j) bitmaps->resize(j + 1);
    for (uint64_t r = column.len(); r < total; ++r) {
      const uint64_t before = column.len();
      column.push_null();
      if (column.len() == before) break;  // a vector column of unknown dimension
      set_bit((*bitmaps)[j], r);
    }
  }
  for (const Target& target : targets) {
    auto flags = b.nulls.find(*target.name);
    if (flags == b.nulls.end()) continue;
    if (bitmaps->size() <= target.index) bitmaps->resize(target.index + 1);
    for (size_t r = 0; r < flags->second.size() && existing + r < total; ++r) {
      if (flags->second[r]) set_bit((*bitmaps)[target.index], existing + r);
    }
  }
}

// The id list and deleted-row bitmap that a positional reader loaded from
// the row groups describe the stored rows; new rows held in memory must not
// line up behind them, or their ids would name other rows' cells. With no
// row in memory they make way (the readers load them again when needed).
void forget_loaded_file_ids(OnDemandStorage& t) {
  if (t.footer_offset() == 0 || t.fully_loaded(std::memory_order_acquire)) return;
  auto held = t.write_rows(row_field::kRowData);
  if (held.ids().empty()) return;
  const auto& columns = held.columns();
  if (std::any_of(columns.begin(), columns.end(), [](const ColumnData& c) { return c.len() > 0; })) return;
  held.ids().clear();
  held.deleted().clear();
  held.id_to_row() = std::nullopt;
}

// Rows appended behind the `existing` ones under the rows' write hold: their
// ids listed and indexed, the deletion bits grown to cover them, and the
// header counting them.
void note_appended_rows(OnDemandStorage& t, auto& ids, auto& deleted, auto& index, std::span<const uint64_t> new_ids,
                        uint64_t existing, size_t column_count) {
  const uint64_t n = new_ids.size();
  const uint64_t total = existing + n;
  ids.insert(ids.end(), new_ids.begin(), new_ids.end());
  if (deleted.size() < bitmap_bytes(total)) deleted.resize(bitmap_bytes(total), 0);
  if (index.has_value()) {
    for (uint64_t j = 0; j < n; ++j) (*index)[new_ids[j]] = existing + j;
  }
  auto header = t.edit_header();
  header->row_count += n;
  header->column_count = static_cast<uint32_t>(column_count);
  header->modified_at =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Adding one to an exponent of all ones carries into the sign bit and to no
// other exponent does, so each element costs an and, an add and an or, into
// one of eight lanes: a loop the compiler turns into vector code with the
// lanes in registers. One pass over rows read once, while the host streams
// them in, is what bulk stores of vectors spend here.
bool float32_all_finite(std::span<const uint8_t> bytes) {
  constexpr uint32_t kExponent = 0x7f800000u, kCarry = 0x00800000u, kSign = 0x80000000u;
  constexpr size_t kLanes = 8;
  const size_t n = bytes.size() / 4;
  const uint8_t* p = bytes.data();
  uint32_t carried[kLanes] = {};
  size_t j = 0;
  for (; j + kLanes <= n; j += kLanes) {
    for (size_t k = 0; k < kLanes; ++k) {
      uint32_t bits;
      std::memcpy(&bits, p + (j + k) * 4, 4);
      carried[k] |= (bits & kExponent) + kCarry;
    }
  }
  for (; j < n; ++j) {
    uint32_t bits;
    std::memcpy(&bits, p + j * 4, 4);
    carried[0] |= (bits & kExponent) + kCarry;
  }
  uint32_t any = 0;
  for (uint32_t c : carried) any |= c;
  return (any & kSign) == 0;
}

bool VectorRows::push_back_finite(std::span<const uint8_t> row) {
  if (!float32_all_finite(row)) return false;
  push_back(row);
  return true;
}

VectorRows VectorRows::uniform(size_t n, size_t width) {
  VectorRows out;
  out.bytes_.resize(n * width);
  out.ends_.resize(n);
  for (size_t i = 0; i < n; ++i) out.ends_[i] = (i + 1) * width;
  return out;
}

std::optional<size_t> VectorRows::uniform_width() const {
  if (ends_.empty()) return std::nullopt;
  const uint64_t width = ends_[0];
  for (size_t i = 1; i < ends_.size(); ++i)
    if (ends_[i] - ends_[i - 1] != width) return std::nullopt;
  return static_cast<size_t>(width);
}

Result<uint32_t> vector_column_dimension(OnDemandStorage& t, size_t position) {
  {
    auto columns = t.read_columns();
    if (position < columns->size() && (*columns)[position].vector_dim()) return (*columns)[position].vector_dim();
  }
  // Rows moved out of memory keep fixing it. The file's locks rank before
  // the rows', so the file is read with those released.
  if (t.footer_offset() == 0) return uint32_t{0};
  return stored_vector_dimension(t, position);
}

Result<std::vector<uint64_t>> insert_typed_columns(OnDemandStorage& t, TypedColumnBatch batch,
                                                   std::optional<uint64_t> first_id) {
  ZARN_ASSIGN_OR_RETURN(auto dims, check_vectors(t, batch));
  forget_loaded_file_ids(t);
  const uint64_t n = std::max({longest(batch.integers), longest(batch.floats), longest(batch.strings),
                               longest(batch.binaries), longest(batch.vectors), longest(batch.blobs),
                               longest(batch.booleans)});
  if (n == 0) return std::vector<uint64_t>{};
  const uint64_t start = first_id ? *first_id : t.next_id_fetch_add(n);
  std::vector<uint64_t> new_ids(n);
  for (uint64_t j = 0; j < n; ++j) new_ids[j] = start + j;

  {
    // Every part of the rows at once, so that no reader sees ids without
    // their cells.
    auto rows = t.write_rows(row_field::kAll);
    auto& schema = rows.schema();
    auto& ids = rows.ids();
    auto& columns = rows.columns();
    auto& bitmaps = rows.null_bitmaps();
    auto& deleted = rows.deleted();
    auto& index = rows.id_to_row();
    const uint64_t existing = ids.size();
    const uint64_t total = existing + n;
    const std::vector<Target> targets = add_columns(&schema, &columns, &bitmaps, batch, dims, existing);
    ZARN_TRY(append_values(&columns, batch, targets, existing));
    pad_and_mark_nulls(&columns, &bitmaps, batch, targets, existing, total);
    note_appended_rows(t, ids, deleted, index, new_ids, existing, schema.columns.size());
  }
  t.active_count_fetch_add(n);
  t.unflushed_rows_fetch_add(n);
  return new_ids;
}

std::optional<StorageTypeCode> stored_column_code(const ColumnData& column) {
  switch (column.kind()) {
    case ColumnData::Kind::Int64: return type_code::kInt64;
    case ColumnData::Kind::Float64: return type_code::kFloat64;
    case ColumnData::Kind::String: return type_code::kString;
    case ColumnData::Kind::Bool: return type_code::kBool;
    default: return std::nullopt;
  }
}

Result<std::vector<uint64_t>> insert_stored_columns(OnDemandStorage& t, StoredColumns batch) {
  const uint64_t n = batch.rows;
  if (n == 0) return std::vector<uint64_t>{};
  for (size_t k = 0; k < batch.columns.size(); ++k) {
    if (!stored_column_code(batch.columns[k]) || batch.columns[k].len() != n)
      return invalid_input("Column '{}' cannot take the imported values", batch.names[k]);
  }
  forget_loaded_file_ids(t);
  auto rows = t.write_rows(row_field::kAll);
  auto& schema = rows.schema();
  auto& columns = rows.columns();
  // Every column checked before any changes: a held column of another kind
  // would silently drop the rows appended to it.
  for (size_t k = 0; k < batch.columns.size(); ++k) {
    const std::optional<size_t> at = schema.column_index(batch.names[k]);
    if (!at || *at >= columns.size()) continue;
    ColumnData::Kind held = columns[*at].kind();
    if (held == ColumnData::Kind::StringDict) held = ColumnData::Kind::String;
    if (held != batch.columns[k].kind())
      return invalid_input("Column '{}' cannot take the imported values", batch.names[k]);
  }
  const uint64_t start = t.next_id_fetch_add(n);
  std::vector<uint64_t> new_ids(n);
  for (uint64_t j = 0; j < n; ++j) new_ids[j] = start + j;
  auto& ids = rows.ids();
  auto& bitmaps = rows.null_bitmaps();
  auto& deleted = rows.deleted();
  auto& index = rows.id_to_row();
  const uint64_t existing = ids.size();
  const uint64_t total = existing + n;
  for (size_t k = 0; k < batch.columns.size(); ++k) {
    const size_t at = schema.add_column(batch.names[k], *stored_column_code(batch.columns[k]));
    while (columns.size() <= at) {
      const size_t pos = columns.size();
      const StorageTypeCode code = schema.columns[pos].second;
      ColumnData column = ColumnData::new_empty(code == type_code::kStringDict ? type_code::kString : code);
      for (uint64_t r = 0; r < existing; ++r) column.push_null();
      columns.push_back(std::move(column));
      if (bitmaps.size() <= pos) bitmaps.resize(pos + 1);
      bitmaps[pos] = first_bits_set(existing);
    }
    ColumnData& column = columns[at];
    if (column.is<ColumnData::StringDict>()) column = std::move(column).string_dict_to_string();
    if (column.len() == 0) column = std::move(batch.columns[k]);
    else column.append(batch.columns[k]);
    if (bitmaps.size() <= at) bitmaps.resize(at + 1);
    std::vector<uint8_t>& nulls = batch.nulls[k];
    if (existing == 0) {
      // Nothing held before: the batch's bitmap is the column's.
      if (nulls.size() > bitmap_bytes(n)) nulls.resize(bitmap_bytes(n));
      bitmaps[at] = std::move(nulls);
      continue;
    }
    for (uint64_t r = 0; r < n && r / 8 < nulls.size(); ++r)
      if (nulls[r / 8] & (1u << (r % 8))) set_bit(bitmaps[at], existing + r);
  }
  // Columns the batch does not name: NULL in the new rows.
  for (size_t j = 0; j < columns.size(); ++j) {
    ColumnData& column = columns[j];
    if (bitmaps.size() <= j) bitmaps.resize(j + 1);
    for (uint64_t r = column.len(); r < total; ++r) {
      const uint64_t before = column.len();
      column.push_null();
      if (column.len() == before) break;  // a vector column of unknown dimension
      set_bit(bitmaps[j], r);
    }
  }
  note_appended_rows(t, ids, deleted, index, new_ids, existing, schema.columns.size());
  t.active_count_fetch_add(n);
  t.unflushed_rows_fetch_add(n);
  return new_ids;
}

FastPath<std::vector<uint64_t>> write_stored_columns_as_file(OnDemandStorage& t, StoredColumns& batch) {
  const uint64_t n = batch.rows;
  if (n == 0 || t.is_memory() || t.total_row_count() != 0 || !t.row_ids().empty() || t.has_pending_delta_store())
    return not_applicable;
  auto logged = delta_file_row_count_checked(t.path());
  if (!logged.ok() || *logged != 0) return not_applicable;
  WholeTableRows rows;
  rows.schema = t.schema_snapshot();
  rows.header = t.header_snapshot();
  if (rows.schema.columns.size() != batch.names.size()) return not_applicable;
  std::vector<size_t> order;
  for (const auto& [name, code] : rows.schema.columns) {
    auto it = std::find(batch.names.begin(), batch.names.end(), name);
    if (it == batch.names.end()) return not_applicable;
    const size_t k = size_t(it - batch.names.begin());
    const std::optional<StorageTypeCode> own = stored_column_code(batch.columns[k]);
    const bool text = code == type_code::kString || code == type_code::kStringDict;
    if (!own || batch.columns[k].len() != n || !(*own == code || (text && *own == type_code::kString)))
      return not_applicable;
    order.push_back(k);
  }
  for (size_t k : order) {
    rows.columns.push_back(std::move(batch.columns[k]));
    std::vector<uint8_t>& nulls = batch.nulls[k];
    if (nulls.size() > bitmap_bytes(n)) nulls.resize(bitmap_bytes(n));
    rows.null_bitmaps.push_back(std::move(nulls));
  }
  const uint64_t start = t.next_id_fetch_add(n);
  // The table's ids and the caller's copy, each written once (no zeroing
  // first), side by side: a large import's fresh pages are the cost.
  std::vector<uint64_t> ids;
  parallel::for_each(2, [&](size_t k) {
    std::vector<uint64_t>& out = k == 0 ? rows.ids : ids;
    out.reserve(n);
    for (uint64_t j = 0; j < n; ++j) out.push_back(start + j);
  });
  t.set_unflushed_rows(0);
  ZARN_TRY(write_table_from_rows(t, std::move(rows)));
  // As after any whole rewrite: the file holds every row the log held.
  reset_wal(t);
  return ids;
}

Status append_row_group(OnDemandStorage& t, std::span<const uint64_t> ids, std::span<const ColumnData> columns,
                        std::span<const std::vector<uint8_t>> null_bitmaps) {
  ZARN_TRY(write_row_group_to_disk(t, ids, columns, null_bitmaps, /*with_deletions=*/false, 0));
  const uint64_t next = ids.empty() ? 1 : *std::max_element(ids.begin(), ids.end()) + 1;
  uint64_t current = t.next_id();
  while (current < next && !t.next_id_compare_exchange_weak(current, next)) {
  }
  t.active_count_fetch_add(ids.size());
  {
    // An `_id` list of the stored rows alone (loaded for reads by position
    // or by id, no row held in memory) takes the new group's rows at their
    // positions, after the file's: left as it was, a later look-up by id
    // through this object would miss them (a kept table object answered
    // "no such row" for a row just stored).
    auto held = t.write_rows(row_field::kRowData);
    const bool rows_held = std::any_of(held.columns().begin(), held.columns().end(),
                                       [](const ColumnData& c) { return c.len() > 0; });
    if (!held.ids().empty() && !rows_held) held.ids().insert(held.ids().end(), ids.begin(), ids.end());
    held.id_to_row() = std::nullopt;
  }
  return ok_status();
}

}  // namespace zarn::storage
