#include "storage/engine/columnar_writes.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "compute/vector_quantization.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/engine_writes.h"
#include "storage/durability/change_counter.h"
#include "storage/file/format/byte_io.h"
#include "storage/file/delete/delete_patches.h"
#include "storage/file/write/typed_insert.h"
#include "storage/file/format/utf8_text.h"
#include "storage/durability/table_lock.h"

namespace zarn::storage {

namespace {

using Row = std::vector<uint8_t>;

bool flagged(const NullFlags& nulls, const std::string& name, uint64_t row) {
  auto it = nulls.find(name);
  return it != nulls.end() && row < it->second.size() && it->second[row];
}

Status check_shape(const NamedColumns& columns, uint64_t n) {
  std::unordered_set<std::string_view> seen;
  for (const auto& [name, data] : columns) {
    if (!seen.insert(name).second) return invalid_input("column '{}' is given twice", name);
    if (data.len() != n) return invalid_input("column '{}' has {} rows, expected {}", name, data.len(), n);
  }
  return ok_status();
}

const ColumnData* find_column(const NamedColumns& columns, std::string_view name) {
  for (const auto& [column, data] : columns) {
    if (column == name) return &data;
  }
  return nullptr;
}

// The codec and dimension of a vector column's stored rows; nothing for the
// other kinds.
struct VectorShape {
  uint8_t codec = kNoCodec;
  uint32_t dim = 0;
  uint64_t bytes = 0;
};

std::optional<VectorShape> vector_shape(const ColumnData& c) {
  if (const auto* v = c.get_if<ColumnData::FixedList>()) {
    return VectorShape{static_cast<uint8_t>(VectorCodec::Float32), v->dim, v->data.size()};
  }
  if (const auto* v = c.get_if<ColumnData::Float16List>()) {
    return VectorShape{static_cast<uint8_t>(VectorCodec::Float16), v->dim, v->data.size()};
  }
  if (const auto* v = c.get_if<ColumnData::QuantizedList>()) {
    return VectorShape{static_cast<uint8_t>(v->codec), v->dim, v->data.size()};
  }
  return std::nullopt;
}

// Rows of a vector column as little-endian float32 bytes, the form the
// column-wise write takes: float32 rows as they are, half-precision values
// widened exactly, other codecs decoded. NULL rows are left empty, so that no
// payload is decoded or encoded for them.
Result<VectorRows> float32_rows(const std::string& name, const ColumnData& c, const NullFlags& nulls,
                                uint64_t n) {
  const VectorShape shape = *vector_shape(c);
  ZARN_ASSIGN_OR_RETURN(uint64_t width, vector_row_byte_width(shape.codec, shape.dim));
  VectorRows out;
  std::vector<float> values(shape.dim);
  const std::span<const uint8_t> no_row;
  for (uint64_t i = 0; i < n; ++i) {
    if (flagged(nulls, name, i)) {
      out.push_back(no_row);
      continue;
    }
    if (const auto* f32 = c.get_if<ColumnData::FixedList>()) {
      out.push_back(std::span<const uint8_t>(f32->data).subspan(i * width, width));
      continue;
    }
    if (const auto* f16 = c.get_if<ColumnData::Float16List>()) {
      const uint8_t* row = f16->data.data() + i * width;
      for (uint32_t k = 0; k < shape.dim; ++k) values[k] = compute::f16_to_f32(load_le<uint16_t>(row + 2 * k));
    } else {
      const auto& q = *c.get_if<ColumnData::QuantizedList>();
      const std::span<const uint8_t> payload(q.data.data() + i * width, width);
      ZARN_TRY(compute::decode_vector_payload(q.codec, payload, shape.dim, values));
    }
    out.push_back({reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4});
  }
  return out;
}

template <class Rows>
std::vector<Row> rows_of(const Rows& c, uint64_t n) {
  return split_offsets_to_rows(c.offsets, c.data, n);
}

std::vector<std::string> strings_of(std::vector<Row> rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    std::string_view text(reinterpret_cast<const char*>(row.data()), row.size());
    out.push_back(is_valid_utf8(text) ? std::string(text) : utf8_lossy(text));
  }
  return out;
}

// A dictionary column's text per row. Code 0 is NULL: the row is flagged so.
Result<std::vector<std::string>> dictionary_strings(const std::string& name, const ColumnData::StringDict& c,
                                                    NullFlags& nulls) {
  std::vector<std::string> out(c.indices.size());
  for (size_t i = 0; i < c.indices.size(); ++i) {
    const uint32_t code = c.indices[i];
    if (code == 0) {
      std::vector<bool>& flags = nulls[name];
      if (flags.size() < out.size()) flags.resize(out.size(), false);
      flags[i] = true;
      continue;
    }
    std::optional<std::string_view> entry = c.entry(code);
    if (!entry) {
      return invalid_input("column '{}' has dictionary code {} past its {} entries", name, code, c.entry_count());
    }
    out[i] = is_valid_utf8(*entry) ? std::string(*entry) : utf8_lossy(*entry);
  }
  return out;
}

// Puts one input column into the column-wise batch, by its kind.
Status add_to_batch(TypedColumnBatch& b, std::string name, const ColumnData& c, uint64_t n) {
  switch (c.kind()) {
    case ColumnData::Kind::Bool: {
      const auto& bits = *c.get_if<ColumnData::Bool>();
      std::vector<bool> values(n);
      for (uint64_t j = 0; j < n && j / 8 < bits.data.size(); ++j) values[j] = (bits.data[j / 8] >> (j % 8)) & 1;
      b.booleans.emplace_back(std::move(name), std::move(values));
      return ok_status();
    }
    case ColumnData::Kind::Int64:
      b.integers.emplace_back(std::move(name), c.get_if<ColumnData::Int64>()->values);
      return ok_status();
    case ColumnData::Kind::Float64:
      b.floats.emplace_back(std::move(name), c.get_if<ColumnData::Float64>()->values);
      return ok_status();
    case ColumnData::Kind::String:
      b.strings.emplace_back(std::move(name), strings_of(rows_of(*c.get_if<ColumnData::String>(), n)));
      return ok_status();
    case ColumnData::Kind::StringDict: {
      ZARN_ASSIGN_OR_RETURN(std::vector<std::string> text,
                            dictionary_strings(name, *c.get_if<ColumnData::StringDict>(), b.nulls));
      b.strings.emplace_back(std::move(name), std::move(text));
      return ok_status();
    }
    case ColumnData::Kind::Binary:
      b.binaries.emplace_back(std::move(name), rows_of(*c.get_if<ColumnData::Binary>(), n));
      return ok_status();
    case ColumnData::Kind::FixedList:
    case ColumnData::Kind::Float16List:
    case ColumnData::Kind::QuantizedList: {
      ZARN_ASSIGN_OR_RETURN(VectorRows rows, float32_rows(name, c, b.nulls, n));
      b.vectors.emplace_back(std::move(name), std::move(rows));
      return ok_status();
    }
  }
  return invalid_input("column '{}' has an unknown kind", name);
}

uint64_t typed_batch_rows(const TypedColumnBatch& b) {
  uint64_t n = 0;
  auto longest = [&](const auto& values) {
    for (const auto& e : values) n = std::max<uint64_t>(n, e.second.size());
  };
  longest(b.integers);
  longest(b.floats);
  longest(b.strings);
  longest(b.binaries);
  longest(b.vectors);
  longest(b.blobs);
  longest(b.booleans);
  return n;
}

bool batch_names(const TypedColumnBatch& b, std::string_view name) {
  auto in = [&](const auto& values) {
    return std::any_of(values.begin(), values.end(), [&](const auto& e) { return e.first == name; });
  };
  return in(b.integers) || in(b.floats) || in(b.strings) || in(b.binaries) || in(b.vectors) || in(b.blobs) ||
         in(b.booleans);
}

bool every_row_flagged(const NullFlags& nulls, const std::string& name, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    if (!flagged(nulls, name, i)) return false;
  }
  return true;
}

// The column checks of a column batch whose source column is given as
// ColumnData, made before the batch's conversion is trusted.
Status check_source_shape(const VectorDerivation& d, const ColumnData& source) {
  const std::optional<VectorShape> shape = vector_shape(source);
  if (!shape) return invalid_input("source vector column '{}' is not a vector", d.source);
  ZARN_ASSIGN_OR_RETURN(uint64_t width, vector_row_byte_width(shape->codec, shape->dim));
  if (shape->dim == 0 || width == 0 || shape->bytes % width != 0) {
    return invalid_data("source vector column '{}' has invalid row width", d.source);
  }
  return ok_status();
}

}  // namespace

Status derive_quantized_columns(const std::filesystem::path& path, TypedColumnBatch& b, Durability durability,
                                const NamedColumns* given) {
  const uint64_t n = typed_batch_rows(b);
  if (n == 0) return ok_status();
  std::vector<VectorDerivation> derivations;
  ColumnCodes schema_columns;
  {
    ZARN_ASSIGN_OR_RETURN(SharedTable table, open_table_for_write(path, durability));
    auto schema = table->file_object().read_schema();
    derivations = schema->vector_derivations;
    schema_columns = schema->columns;
  }
  for (const VectorDerivation& d : derivations) {
    if (batch_names(b, d.target)) {
      return invalid_input("quantized vector column '{}' is system-maintained and cannot be written directly",
                           d.target);
    }
    auto target = std::find_if(schema_columns.begin(), schema_columns.end(),
                               [&](const auto& c) { return c.first == d.target; });
    if (target == schema_columns.end()) {
      return invalid_data("quantized vector derivation target '{}' is missing from schema", d.target);
    }
    const uint8_t target_codec = vector_codec_of_type(target->second);
    if (target_codec == kNoCodec) return invalid_data("column '{}' has no vector codec", d.target);
    if (!batch_names(b, d.source)) {
      return invalid_input("write must include source vector column '{}' required by '{}'", d.source, d.target);
    }
    if (given) ZARN_TRY(check_source_shape(d, *find_column(*given, d.source)));
    auto rows = std::find_if(b.vectors.begin(), b.vectors.end(), [&](const auto& e) { return e.first == d.source; });
    VectorRows target_rows;
    if (rows != b.vectors.end()) {
      target_rows = rows->second;
      for (std::span<const uint8_t> row : target_rows) {
        if (row.empty()) continue;
        ZARN_TRY(vector_row_byte_width(target_codec, static_cast<uint32_t>(row.size() / 4)));
        break;
      }
    } else if (every_row_flagged(b.nulls, d.source, n)) {
      // A source given only as NULLs may come in any kind's list.
      target_rows.resize(n);
    } else {
      return invalid_input("source vector column '{}' is not a vector", d.source);
    }
    b.vectors.emplace_back(d.target, std::move(target_rows));
    b.nulls.erase(d.target);
    if (auto flags = b.nulls.find(d.source); flags != b.nulls.end()) {
      std::vector<bool> copy = flags->second;
      b.nulls.emplace(d.target, std::move(copy));
    }
  }
  return ok_status();
}

std::vector<std::vector<uint8_t>> split_offsets_to_rows(std::span<const uint64_t> offsets,
                                                        std::span<const uint8_t> data, uint64_t n) {
  auto offset_at = [&](uint64_t i) -> uint64_t { return i < offsets.size() ? offsets[i] : 0; };
  std::vector<Row> rows(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t start = offset_at(i);
    const uint64_t end = i + 1 == offsets.size() ? data.size() : offset_at(i + 1);
    if (end < start || end > data.size()) continue;
    rows[i].assign(data.begin() + static_cast<ptrdiff_t>(start), data.begin() + static_cast<ptrdiff_t>(end));
  }
  return rows;
}

Result<std::vector<uint64_t>> store_columnar_rows(const std::filesystem::path& path, NamedColumns columns,
                                                  NullFlags nulls, Durability durability) {
  uint64_t n = 0;
  for (const auto& column : columns) n = std::max(n, column.second.len());
  if (n == 0) return std::vector<uint64_t>{};
  ZARN_TRY(check_shape(columns, n));

  ZARN_ASSIGN_OR_RETURN(TableFileLock file_lock, lock_table_file(path, /*exclusive=*/true));
  std::unique_lock write_lock(table_write_lock(path));
  std::optional<EpochDeferralGuard> scope(defer_epoch_bumps(path));
  // A delete staged by an earlier failed write lands before these rows.
  (void)replay_pending_patches_held(path.string());

  TypedColumnBatch batch;
  batch.nulls = std::move(nulls);
  for (auto& [name, data] : columns) ZARN_TRY(add_to_batch(batch, name, data, n));
  if (table_exists(path)) ZARN_TRY(derive_quantized_columns(path, batch, durability, &columns));
  columns.clear();

  ZARN_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, write_typed_columns(path, std::move(batch), durability));
  scope.reset();
  stamp_kept_writer(path);
  return ids;
}

}  // namespace zarn::storage
