#include "storage/engine/engine_writes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "compute/vector_quantization.h"
#include "storage/engine/columnar_writes.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/table_owner_registry.h"
#include "storage/durability/change_counter.h"
#include "storage/engine/row_change_hooks.h"
#include "storage/index/index_maintenance.h"
#include "storage/index/index_stale_marker.h"
#include "storage/index/index_rows.h"
#include "storage/file/blob/blob.h"
#include "storage/file/write/pending_patches.h"
#include "storage/durability/path_registry.h"
#include "storage/durability/table_lock.h"
#include "storage/table/table_writes.h"
#include "storage/table/table_row_log.h"

namespace zarn::storage {

namespace {

// The owner's side of rows a write put straight into its file object: the
// columns they brought, the row count and the caches that knew the old rows.
void note_rows_in_file_object(TableStorage& table, ColumnTypes given, uint64_t rows) {
  table.add_missing_columns(std::move(given));
  table.add_cached_rows(rows);
  clear_storage_caches(table);
}

using data::Value;
using data::ValueKind;

// Files of this size or less hold no row group worth appending to.
constexpr uint64_t kSmallestAppendableFile = 256;

std::optional<uint64_t> stat_size(const std::filesystem::path& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return std::nullopt;
  return static_cast<uint64_t>(sb.st_size);
}

// Ends the write's deferral scope with its one increment and stamps the kept
// writer.
void finish_write(const std::filesystem::path& path, std::optional<EpochDeferralGuard>& scope) {
  mark_epoch_dirty(path);
  scope.reset();
  stamp_kept_writer(path);
}

bool rows_name_exactly(std::span<const ValueRow> rows, const std::unordered_set<std::string>& columns) {
  for (const ValueRow& row : rows) {
    if (row.size() != columns.size()) return false;
    for (const auto& cell : row) {
      if (!columns.contains(cell.first)) return false;
    }
  }
  return true;
}

enum class Route { Log, Writer, Shared };

TableMetadata metadata_of(const TableStorage& table, FileTime mtime, uint64_t epoch) {
  TableMetadata m;
  m.mtime = mtime;
  for (const auto& column : table.column_schema()) m.columns.insert(column.first);
  m.row_count = table.cached_row_count();
  m.epoch = epoch;
  return m;
}

// Chooses how rows reach the table, from the metadata cache when it is
// current, else from the file.
Route choose_route(const std::filesystem::path& path, std::span<const ValueRow> rows) {
  if (is_memory_table_path(path)) return Route::Shared;
  // The owner kept from the last write, current by the change counter and
  // the file's time, knows the file has a footer without reading it.
  OwnerNeeds current;
  current.check_file_time = true;
  if (SharedTable owner = current_table_owner(path, current)) {
    const FileHeader header = owner->file_object().header_snapshot();
    if (header.version == kFormatVersion && header.footer_offset != 0) return Route::Writer;
  }
  const std::optional<uint64_t> size = stat_size(path);
  if (!size || *size < kSmallestAppendableFile) return Route::Shared;

  StorageEngine& engine = StorageEngine::get();
  const std::string key = path_key(path);
  const FileTime mtime = file_modification_time(path);
  const uint64_t epoch = table_epoch(path);
  {
    std::shared_lock lock(engine.metadata_cache.lock);
    auto it = engine.metadata_cache.entries.find(key);
    if (it != engine.metadata_cache.entries.end() && it->second.epoch == epoch &&
        it->second.mtime.not_older_than(mtime)) {
      const TableMetadata& m = it->second;
      if (m.has_footer) return Route::Writer;
      return m.row_count != 0 && rows_name_exactly(rows, m.columns) ? Route::Log : Route::Shared;
    }
  }
  if (is_current_format_file(path)) {
    TableMetadata m;
    m.mtime = mtime;
    m.epoch = epoch;
    m.has_footer = true;
    std::unique_lock lock(engine.metadata_cache.lock);
    engine.metadata_cache.entries[key] = std::move(m);
    return Route::Writer;
  }
  auto probe = open_table_cached(path);
  if (!probe.ok() || (*probe)->cached_row_count() == 0) return Route::Shared;
  TableMetadata m = metadata_of(**probe, mtime, epoch);
  const bool exact = rows_name_exactly(rows, m.columns);
  {
    std::unique_lock lock(engine.metadata_cache.lock);
    engine.metadata_cache.entries[key] = std::move(m);
  }
  return exact ? Route::Log : Route::Shared;
}

// Appends through a table object and saves it. A failure takes back the
// records the append put in the write-ahead log, which the next open would
// otherwise replay.
Result<std::vector<uint64_t>> append_and_save(TableStorage& table, std::span<const ValueRow> rows) {
  std::shared_ptr<TableWal> wal = table.file_object().wal_writer_snapshot();
  std::optional<uint64_t> wal_end;
  if (wal) {
    ZARN_ASSIGN_OR_RETURN(uint64_t end, wal->end());
    wal_end = end;
  }
  Result<std::vector<uint64_t>> ids = append_rows(table, rows);
  Status saved = ids.ok() ? table.save() : Status(ids.error());
  if (saved.ok()) return ids;
  // The caller is told the rows were not stored and may store them again:
  // the copies held in memory must never reach the file beside the retry.
  if (ids.ok()) mark_rows_deleted(table, *ids);
  if (wal_end) {
    Status undone = wal->truncate_to(*wal_end);
    if (!undone.ok()) return other_error("{}; and its logged rows could not be taken back: {}", saved.error().message,
                                         undone.error().message);
  }
  return saved.error();
}

Result<std::vector<uint64_t>> store_on_route(const std::filesystem::path& path, std::span<const ValueRow> rows,
                                             Route route, Durability durability) {
  switch (route) {
    case Route::Log: {
      ZARN_ASSIGN_OR_RETURN(SharedTable table, open_table_for_write(path, durability));
      ZARN_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, append_delta_rows(*table, rows));
      invalidate_read_caches(path);
      return ids;
    }
    case Route::Writer: {
      ZARN_ASSIGN_OR_RETURN(SharedTable table, open_table_for_write(path, durability));
      auto saved = append_and_save(*table, rows);
      if (!saved.ok()) {
        // The owner may hold rows the file never got: they must not reach
        // the file with a later save.
        invalidate_read_caches(path);
        forget_table_owner(path);
        return saved;
      }
      // An object that now holds every row would write the whole file anew
      // at each later store of rows the pending-row log cannot carry; a
      // fresh one appends them.
      if (table->file_object().fully_loaded()) {
        invalidate_engine_caches(path);
        return saved;
      }
      // The owner wrote the rows itself and so matches the file: it stays
      // and is stamped with the write's counter in finish_write.
      invalidate_read_caches(path);
      return saved;
    }
    case Route::Shared:
      break;
  }
  ZARN_ASSIGN_OR_RETURN(SharedTable table, open_table_for_read(path, durability));
  ZARN_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, append_and_save(*table, rows));
  invalidate_engine_caches(path);
  return ids;
}

// ---- column-wise writes ----------------------------------------------------

template <class Lists>
const typename Lists::value_type::second_type* find_values(const Lists& values, std::string_view name) {
  for (const auto& [column, list] : values) {
    if (column == name) return &list;
  }
  return nullptr;
}

template <class Lists>
std::optional<uint64_t> first_length(const Lists& values) {
  if (values.empty()) return std::nullopt;
  return values.front().second.size();
}

uint64_t batch_rows(const TypedColumnBatch& b) {
  for (auto n : {first_length(b.integers), first_length(b.floats), first_length(b.strings), first_length(b.booleans),
                 first_length(b.binaries), first_length(b.vectors)}) {
    if (n) return *n;
  }
  return 0;
}

// Every column of a batch is named once and holds the batch's rows: a
// column of another length would leave the row group's columns apart.
Status check_batch_shape(const TypedColumnBatch& b) {
  const uint64_t n = batch_rows(b);
  std::unordered_set<std::string_view> seen;
  Status out = ok_status();
  auto check = [&](const auto& values) {
    for (const auto& [name, rows] : values) {
      if (!out.ok()) return;
      if (!seen.insert(name).second) out = invalid_input("column '{}' is given twice", name);
      else if (rows.size() != n) out = invalid_input("column '{}' has {} rows, expected {}", name, rows.size(), n);
    }
  };
  check(b.integers);
  check(b.floats);
  check(b.strings);
  check(b.booleans);
  check(b.binaries);
  check(b.vectors);
  check(b.blobs);
  return out;
}

std::unordered_set<std::string> given_columns(const TypedColumnBatch& b) {
  std::unordered_set<std::string> names;
  auto add = [&](const auto& values) {
    for (const auto& entry : values) names.insert(entry.first);
  };
  add(b.integers);
  add(b.floats);
  add(b.strings);
  add(b.binaries);
  add(b.vectors);
  add(b.blobs);
  add(b.booleans);
  return names;
}

template <bool Utf8, class Bytes>
ColumnData byte_rows(const std::vector<Bytes>& values) {
  ColumnData::ByteRows<Utf8> out;
  out.offsets.reserve(values.size() + 1);
  out.offsets.push_back(0);
  for (const Bytes& v : values) {
    out.data.insert(out.data.end(), v.begin(), v.end());
    out.offsets.push_back(out.data.size());
  }
  return ColumnData(std::move(out));
}

template <bool Utf8>
ColumnData empty_byte_rows(uint64_t n) {
  ColumnData::ByteRows<Utf8> out;
  out.offsets.assign(n + 1, 0);
  return ColumnData(std::move(out));
}

// The dimension of a vector column: the first non-empty row's floats.
uint32_t vector_dimension(const VectorRows& rows) {
  for (std::span<const uint8_t> row : rows) {
    if (!row.empty()) return static_cast<uint32_t>(row.size() / 4);
  }
  return 0;
}

std::vector<float> floats_of(std::span<const uint8_t> row) {
  std::vector<float> out(row.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), row.data(), out.size() * 4);
  return out;
}

// Every row of a vector column must have the column's dimension for the row
// group to be laid out; a batch that does not is left to the general path,
// which reports the mismatch.
bool uniform_dimension(const VectorRows& rows, uint32_t dim) {
  return rows.empty() || rows.uniform_width() == uint64_t{dim} * 4;
}

// One column of the direct append, or not applicable when the batch's
// values do not fit a row group of the column's type.
FastPath<ColumnData> direct_column(const OnDemandStorage& t, const std::string& name, StorageTypeCode code,
                                   const TypedColumnBatch& b, uint64_t n, std::vector<uint8_t>& nulls) {
  switch (code) {
    case type_code::kUntyped:
    case type_code::kString:
    case type_code::kStringDict:
      if (const auto* v = find_values(b.strings, name)) return byte_rows<true>(*v);
      set_all_null_bits(nulls, n);
      return empty_byte_rows<true>(n);
    case type_code::kBool: {
      ColumnData::Bool out;
      if (const auto* v = find_values(b.booleans, name)) {
        out.len = v->size();
        out.data.assign((v->size() + 7) / 8, 0);
        for (size_t i = 0; i < v->size(); ++i) {
          if ((*v)[i]) out.data[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        }
      } else {
        set_all_null_bits(nulls, n);
        out.len = n;
        out.data.assign((n + 7) / 8, 0);
      }
      return ColumnData(std::move(out));
    }
    case type_code::kFloat32:
    case type_code::kFloat64: {
      ColumnData::Float64 out;
      if (const auto* v = find_values(b.floats, name)) {
        out.values = *v;
      } else if (const auto* ints = find_values(b.integers, name)) {
        out.values.assign(ints->begin(), ints->end());
      } else {
        set_all_null_bits(nulls, n);
        out.values.assign(n, 0.0);
      }
      return ColumnData(std::move(out));
    }
    case type_code::kBinary:
      if (const auto* v = find_values(b.binaries, name)) return byte_rows<false>(*v);
      set_all_null_bits(nulls, n);
      return empty_byte_rows<false>(n);
    case type_code::kBlob: {
      const auto* v = find_values(b.binaries, name);
      if (!v) {
        set_all_null_bits(nulls, n);
        return empty_byte_rows<false>(n);
      }
      std::vector<BlobView> payloads(v->begin(), v->end());
      ZARN_ASSIGN_OR_RETURN(std::vector<BlobBytes> descriptors, blob_store_values(blob_table_of(t), payloads));
      return byte_rows<false>(descriptors);
    }
    case type_code::kFloat32Vector:
    case type_code::kFloat16Vector: {
      const auto* v = find_values(b.vectors, name);
      const uint32_t dim = v ? vector_dimension(*v) : 0;
      if (v && !uniform_dimension(*v, dim)) return not_applicable;
      if (code == type_code::kFloat32Vector) {
        ColumnData::FixedList out;
        out.dim = dim;
        // Every row holds dim floats (NULL rows zeros), row after row:
        // append_direct moves the batch's buffer in once every column fits.
        return ColumnData(std::move(out));
      }
      ColumnData::Float16List out;
      out.dim = dim;
      if (v) {
        for (std::span<const uint8_t> row : *v) {
          for (float f : floats_of(row)) {
            const uint16_t h = compute::f32_to_f16_truncate(f);
            out.data.push_back(static_cast<uint8_t>(h & 0xFF));
            out.data.push_back(static_cast<uint8_t>(h >> 8));
          }
        }
      }
      return ColumnData(std::move(out));
    }
    default:
      break;
  }
  const uint8_t codec = vector_codec_of_type(code);
  if (codec != kNoCodec) {
    ColumnData::QuantizedList out;
    out.codec = static_cast<VectorCodec>(codec);
    const auto* v = find_values(b.vectors, name);
    out.dim = v ? vector_dimension(*v) : 0;
    // Rows that are all NULL have no width: the column stays empty.
    if (v && out.dim != 0) {
      if (!uniform_dimension(*v, out.dim)) return not_applicable;
      ZARN_ASSIGN_OR_RETURN(uint64_t width, vector_row_byte_width(codec, out.dim));
      out.data.reserve(width * v->size());
      for (std::span<const uint8_t> row : *v) {
        ZARN_TRY(compute::encode_vector_payload(out.codec, floats_of(row), out.data));
      }
    }
    return ColumnData(std::move(out));
  }
  // Integers: codes 2 to 9, timestamps and dates.
  ColumnData::Int64 out;
  if (const auto* v = find_values(b.integers, name)) {
    out.values = *v;
  } else {
    set_all_null_bits(nulls, n);
    out.values.assign(n, 0);
  }
  return ColumnData(std::move(out));
}

// Writes the batch as one row group straight into the table file, when the
// table has stored rows and the batch names exactly its columns. Not
// applicable otherwise; errors of storing blobs, encoding vectors and of the
// append itself are returned.
FastPath<std::vector<uint64_t>> append_direct(const std::filesystem::path& path, TypedColumnBatch& b,
                                              uint64_t n, Durability durability) {
  const std::optional<uint64_t> size = stat_size(path);
  if (!table_exists(path) || !size || *size < kSmallestAppendableFile) return not_applicable;
  auto opened = open_table_for_write(path, durability);
  if (!opened.ok()) return not_applicable;
  OnDemandStorage& t = (*opened)->file_object();
  const ColumnCodes columns = t.read_schema()->columns;
  std::unordered_set<std::string> names;
  for (const auto& column : columns) names.insert(column.first);
  const bool has_footer = t.read_header()->footer_offset != 0;
  if (!has_footer || columns.empty() || t.total_row_count() == 0 ||
      !column_sets_equal(names, given_columns(b))) {
    return not_applicable;
  }

  std::vector<ColumnData> data;
  std::vector<std::vector<uint8_t>> bitmaps;
  for (const auto& [name, code] : columns) {
    std::vector<uint8_t> nulls;
    if (auto flags = b.nulls.find(name); flags != b.nulls.end()) {
      bool any = false;
      nulls.assign((n + 7) / 8, 0);
      for (uint64_t j = 0; j < n && j < flags->second.size(); ++j) {
        if (!flags->second[j]) continue;
        nulls[j / 8] |= static_cast<uint8_t>(1u << (j % 8));
        any = true;
      }
      if (!any) nulls.clear();
    }
    FastPath<ColumnData> column = direct_column(t, name, code, b, n, nulls);
    if (!column.applicable()) return not_applicable;
    if (column.is_error()) return std::move(column).error();
    data.push_back(std::move(column).value());
    bitmaps.push_back(std::move(nulls));
  }
  // Every column fits: float32 vector columns take the batch's buffers whole
  // (the batch is not read again once the direct append is taken).
  for (size_t j = 0; j < columns.size(); ++j) {
    auto* f32 = data[j].get_if<ColumnData::FixedList>();
    if (!f32) continue;
    for (auto& [name, rows] : b.vectors) {
      if (name != columns[j].first) continue;
      f32->data = std::move(rows).take_bytes();
      break;
    }
  }
  const uint64_t first = t.next_id();
  std::vector<uint64_t> ids(n);
  for (uint64_t i = 0; i < n; ++i) ids[i] = first + i;
  // A failed append may have named the rows in the header already: storing
  // them again on the general road would give them second ids.
  if (Status appended = append_row_group(t, ids, data, bitmaps); !appended.ok()) {
    invalidate_engine_caches(path);
    return std::move(appended).error();
  }
  return ids;
}

// Whether a row group of a column of `code` holds the stored column as it is.
bool kind_fits_code(const ColumnData& column, StorageTypeCode code) {
  switch (column.kind()) {
    case ColumnData::Kind::String:
      return code == type_code::kString || code == type_code::kStringDict || code == type_code::kUntyped;
    case ColumnData::Kind::Bool: return code == type_code::kBool;
    case ColumnData::Kind::Float64: return is_float_code(code);
    case ColumnData::Kind::Int64: return is_int64_code(code);
    default: return false;
  }
}

// append_direct for whole stored columns.
// The batch's columns are moved out once every check has passed.
FastPath<std::vector<uint64_t>> append_stored_direct(const std::filesystem::path& path, StoredColumns& b,
                                                     Durability durability) {
  const std::optional<uint64_t> size = stat_size(path);
  if (!table_exists(path) || !size || *size < kSmallestAppendableFile) return not_applicable;
  auto opened = open_table_for_write(path, durability);
  if (!opened.ok()) return not_applicable;
  OnDemandStorage& t = (*opened)->file_object();
  const ColumnCodes columns = t.read_schema()->columns;
  const bool has_footer = t.read_header()->footer_offset != 0;
  if (!has_footer || columns.empty() || t.total_row_count() == 0 || columns.size() != b.names.size())
    return not_applicable;
  std::vector<size_t> order;
  for (const auto& [name, code] : columns) {
    auto it = std::find(b.names.begin(), b.names.end(), name);
    if (it == b.names.end()) return not_applicable;
    const size_t k = size_t(it - b.names.begin());
    if (!kind_fits_code(b.columns[k], code)) return not_applicable;
    order.push_back(k);
  }
  std::vector<ColumnData> data;
  std::vector<std::vector<uint8_t>> bitmaps;
  for (size_t k : order) {
    data.push_back(std::move(b.columns[k]));
    bitmaps.push_back(std::move(b.nulls[k]));
  }
  const uint64_t first = t.next_id();
  std::vector<uint64_t> ids(b.rows);
  for (uint64_t i = 0; i < b.rows; ++i) ids[i] = first + i;
  if (Status appended = append_row_group(t, ids, data, bitmaps); !appended.ok()) {
    invalidate_engine_caches(path);
    return std::move(appended).error();
  }
  return ids;
}

// Adds the batch through the owner with every row in memory, which takes new
// columns.
Result<std::vector<uint64_t>> append_general(const std::filesystem::path& path, TypedColumnBatch b,
                                             Durability durability) {
  invalidate_engine_caches(path);
  ZARN_ASSIGN_OR_RETURN(SharedTable table, open_table_for_read(path, durability));
  OnDemandStorage& t = table->file_object();
  const ColumnCodes columns = t.read_schema()->columns;
  for (const auto& [name, code] : columns) {
    if (code != type_code::kBlob) continue;
    auto it = std::find_if(b.binaries.begin(), b.binaries.end(), [&](const auto& e) { return e.first == name; });
    if (it == b.binaries.end()) continue;
    std::vector<BlobView> payloads(it->second.begin(), it->second.end());
    ZARN_ASSIGN_OR_RETURN(std::vector<BlobBytes> descriptors, blob_store_values(blob_table_of(t), payloads));
    b.blobs.emplace_back(name, std::move(descriptors));
    b.binaries.erase(it);
  }
  ColumnTypes given;
  auto note = [&](const auto& values, DataType type) {
    for (const auto& entry : values) given.emplace_back(entry.first, type);
  };
  note(b.integers, DataType::Int64);
  note(b.floats, DataType::Float64);
  note(b.strings, DataType::String);
  note(b.binaries, DataType::Binary);
  note(b.vectors, DataType::Binary);
  note(b.blobs, DataType::Blob);
  note(b.booleans, DataType::Bool);

  ZARN_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, insert_typed_columns(t, std::move(b)));
  note_rows_in_file_object(*table, std::move(given), ids.size());
  table->mark_dirty();
  ZARN_TRY(table->save());
  invalidate_engine_caches(path);
  return ids;
}

}  // namespace

Status fill_derived_vectors(const std::filesystem::path& path, std::vector<ValueRow>& rows) {
  std::vector<VectorDerivation> derivations;
  {
    // The owner knows the schema; reopening the table for it on every write
    // would cost a read of the whole file's layout.
    SharedTable table = current_writer(path);
    if (!table) {
      ZARN_ASSIGN_OR_RETURN(table, open_table_cached(path));
    }
    derivations = table->file_object().read_schema()->vector_derivations;
  }
  if (derivations.empty()) return ok_status();
  for (ValueRow& row : rows) {
    for (const VectorDerivation& d : derivations) {
      if (row.contains(d.target)) {
        return invalid_input("quantized vector column '{}' is system-maintained and cannot be written directly",
                             d.target);
      }
      auto source = row.find(d.source);
      if (source == row.end()) {
        return invalid_input("write must include source vector column '{}' required by '{}'", d.source, d.target);
      }
      if (source->second.is_null()) {
        row.emplace(d.target, Value::null());
      } else if (source->second.kind() == ValueKind::FixedList) {
        row.emplace(d.target, source->second);
      } else {
        return invalid_input("source vector column '{}' must be a Float32 vector", d.source);
      }
    }
  }
  return ok_status();
}


void stamp_kept_writer(const std::filesystem::path& path) { restamp_table_owner(path); }

bool column_sets_equal(const std::unordered_set<std::string>& a, const std::unordered_set<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (const std::string& name : a) {
    if (!b.contains(name)) return false;
  }
  return true;
}

void set_all_null_bits(std::vector<uint8_t>& bitmap, uint64_t n) {
  bitmap.assign((n + 7) / 8, 0xFF);
  if (n % 8 != 0) bitmap.back() = static_cast<uint8_t>((1u << (n % 8)) - 1);
}

Result<std::vector<uint64_t>> store_rows(const std::filesystem::path& path, std::vector<ValueRow> rows,
                                         Durability durability) {
  if (rows.empty()) return std::vector<uint64_t>{};
  std::unique_lock write_lock(table_write_lock(path));
  // A delete staged by an earlier failed write lands before these rows.
  (void)replay_pending_patches_held(path.string());
  std::optional<EpochDeferralGuard> scope(defer_epoch_bumps(path));
  if (table_exists(path)) ZARN_TRY(fill_derived_vectors(path, rows));
  ZARN_ASSIGN_OR_RETURN(IndexedWrite indexed, IndexedWrite::begin(path, durability == Durability::Max));
  // A row a unique index refuses is never stored.
  if (Status unique = check_unique_index_keys(path, rows); !unique.ok()) {
    indexed.abandon();
    return std::move(unique).error();
  }
  const Route route = choose_route(path, rows);
  notify_rows_changing(path);
  Result<std::vector<uint64_t>> stored = store_on_route(path, rows, route, durability);
  // A failed store leaves nothing of itself in the owner.
  if (!stored.ok()) forget_table_owner(path);
  ZARN_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, std::move(stored));
  finish_write(path, scope);
  // The rows stand either way: an index that cannot take them is marked stale.
  (void)indexed.finish(maintain_indexes_after_store(path, ids, rows));
  notify_rows_changed(path, RowChangeKind::Stored, ids, rows);
  return ids;
}

Result<std::vector<uint64_t>> store_rows_locked(const std::filesystem::path& path, TypedColumnBatch columns,
                                                Durability durability) {
  ZARN_TRY(check_batch_shape(columns));
  std::unique_lock write_lock(table_write_lock(path));
  if (table_exists(path)) ZARN_TRY(derive_quantized_columns(path, columns, durability));
  return write_typed_columns(path, std::move(columns), durability);
}

Result<std::vector<uint64_t>> store_stored_columns_locked(const std::filesystem::path& path, StoredColumns b,
                                                          Durability durability) {
  std::unique_lock write_lock(table_write_lock(path));
  std::optional<EpochDeferralGuard> scope(defer_epoch_bumps(path));
  if (b.rows == 0) return std::vector<uint64_t>{};
  (void)replay_pending_patches_held(path.string());
  notify_rows_changing(path);
  FastPath<std::vector<uint64_t>> direct = append_stored_direct(path, b, durability);
  if (direct.is_error()) return std::move(direct).error();
  if (direct.ok()) {
    invalidate_read_caches(path);
    finish_write(path, scope);
    notify_rows_changed(path, RowChangeKind::Stored, direct.value());
    return std::move(direct).value();
  }
  Result<std::vector<uint64_t>> appended = [&]() -> Result<std::vector<uint64_t>> {
    invalidate_engine_caches(path);
    ZARN_ASSIGN_OR_RETURN(SharedTable table, open_table_for_read(path, durability));
    ColumnTypes given;
    for (size_t k = 0; k < b.names.size(); ++k) {
      DataType type = DataType::String;
      switch (b.columns[k].kind()) {
        case ColumnData::Kind::Int64: type = DataType::Int64; break;
        case ColumnData::Kind::Float64: type = DataType::Float64; break;
        case ColumnData::Kind::Bool: type = DataType::Bool; break;
        default: break;
      }
      given.emplace_back(b.names[k], type);
    }
    // A table holding no row yet takes the columns as its whole file.
    FastPath<std::vector<uint64_t>> whole = write_stored_columns_as_file(table->file_object(), b);
    if (whole.is_error()) return std::move(whole).error();
    if (whole.ok()) {
      note_rows_in_file_object(*table, std::move(given), whole.value().size());
      invalidate_engine_caches(path);
      return std::move(whole).value();
    }
    ZARN_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, insert_stored_columns(table->file_object(), std::move(b)));
    note_rows_in_file_object(*table, std::move(given), ids.size());
    table->mark_dirty();
    ZARN_TRY(table->save());
    invalidate_engine_caches(path);
    return ids;
  }();
  if (!appended.ok()) forget_table_owner(path);
  ZARN_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, std::move(appended));
  finish_write(path, scope);
  notify_rows_changed(path, RowChangeKind::Stored, ids);
  return ids;
}

Result<std::vector<uint64_t>> write_typed_columns(const std::filesystem::path& path, TypedColumnBatch columns,
                                                  Durability durability) {
  std::optional<EpochDeferralGuard> scope(defer_epoch_bumps(path));
  const uint64_t n = batch_rows(columns);
  if (n == 0) return std::vector<uint64_t>{};
  (void)replay_pending_patches_held(path.string());
  ZARN_ASSIGN_OR_RETURN(std::vector<RowValues> indexed, indexed_rows_of_batch(path, columns));
  ZARN_ASSIGN_OR_RETURN(IndexedWrite marker, IndexedWrite::begin(path, durability == Durability::Max));
  if (Status unique = check_unique_index_keys(path, indexed); !unique.ok()) {
    marker.abandon();
    return std::move(unique).error();
  }
  notify_rows_changing(path);
  FastPath<std::vector<uint64_t>> direct = append_direct(path, columns, n, durability);
  if (direct.is_error()) return std::move(direct).error();
  if (direct.ok()) {
    invalidate_read_caches(path);
    finish_write(path, scope);
    (void)marker.finish(maintain_indexes_after_store(path, direct.value(), indexed));
    notify_rows_changed(path, RowChangeKind::Stored, direct.value());
    return std::move(direct).value();
  }
  Result<std::vector<uint64_t>> appended = append_general(path, std::move(columns), durability);
  if (!appended.ok()) forget_table_owner(path);
  ZARN_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, std::move(appended));
  finish_write(path, scope);
  (void)marker.finish(maintain_indexes_after_store(path, ids, indexed));
  notify_rows_changed(path, RowChangeKind::Stored, ids);
  return ids;
}

}  // namespace zarn::storage
