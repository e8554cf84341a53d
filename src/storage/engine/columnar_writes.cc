/*
 * Extends a column-wise batch in memory with the quantized columns that the table's schema derives
 * from its vector columns. The row count is taken first, then the derivations and column types are
 * copied out of the opened table, and each derivation is checked and appended to the batch. An
 * error part-way leaves the targets already appended in place, and a second run on that batch
 * would refuse them as written directly.
 */
#include "storage/engine/columnar_writes.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compute/vector_codec.h"
#include "storage/engine/storage_engine.h"
#include "storage/file/format/column_types.h"

namespace zarn::storage {

namespace {

// Per column name: true marks the row's value NULL.
using NullFlags = std::unordered_map<std::string, std::vector<bool>>;

// A column without flags, or a row past the end of a shorter list, counts as not NULL: with two
// flags, row 2 answers false.
bool flagged(const NullFlags& nulls, const std::string& name, uint64_t row) {
  auto it = nulls.find(name);
  return it != nulls.end() && row < it->second.size() && it->second[row];
}

// The longest value list sets the count, so lists of 3 and 5 give 5. NULL flags are not counted.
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

}  // namespace

Status derive_quantized_columns(const std::filesystem::path& path, TypedColumnBatch& b, Durability durability) {
  const uint64_t n = typed_batch_rows(b);
  if (n == 0) return ok_status();
  std::vector<VectorDerivation> derivations;
  ColumnCodes schema_columns;
  {
    // The inner scope releases the table handle once both lists are copied.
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
    auto rows = std::find_if(b.vectors.begin(), b.vectors.end(), [&](const auto& e) { return e.first == d.source; });
    VectorRows target_rows;
    if (rows != b.vectors.end()) {
      target_rows = rows->second;
      // Only the first non-empty row gives the dimension for the codec's width check: 12 bytes
      // make 3 floats. Empty rows carry none, and without any other row the check is skipped.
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
    // Emplace keeps an existing entry, so flags the caller set for the target must go first, or
    // they would outlive the source's.
    b.nulls.erase(d.target);
    if (auto flags = b.nulls.find(d.source); flags != b.nulls.end()) {
      std::vector<bool> copy = flags->second;
      b.nulls.emplace(d.target, std::move(copy));
    }
  }
  return ok_status();
}

}  // namespace zarn::storage
