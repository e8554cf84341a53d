// Sample rows of every stored column kind with the values a row read must
// give back, generated from the row number alone so that tests can state the
// expected value of any cell without reading the file.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "data/value.h"
#include "storage/file/format/header.h"
#include "storage/file/format/column_data.h"
#include "table_file_builder.h"

namespace zarn::testing {

struct SampleColumn {
  std::string name;
  storage::StorageTypeCode code;
};

// Kinds chosen so that the chunk encoder picks every compact form: run-length
// booleans and integers, bit-packed integers, float and string dictionaries,
// and plain chunks for scattered values.
inline const std::vector<SampleColumn>& sample_columns() {
  using namespace storage::type_code;
  static const std::vector<SampleColumn> columns = {
      {"flag", kBool},   {"small", kInt64},   {"runs", kInt8},     {"wide", kUInt64},
      {"ts", kTimestamp}, {"price", kFloat64}, {"real", kFloat32}, {"name", kString},
      {"tag", kStringDict}, {"raw", kBinary}, {"doc", kBlob}};
  return columns;
}

inline uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

// Null in every 11th row of "name" and every 13th of "wide".
inline bool sample_is_null(size_t column, uint64_t row) {
  const std::string& name = sample_columns()[column].name;
  return (name == "name" && row % 11 == 5) || (name == "wide" && row % 13 == 2);
}

// The value of a non-null cell as a row read gives it back.
inline data::Value sample_value(size_t column, uint64_t row) {
  using data::Value;
  const std::string& name = sample_columns()[column].name;
  if (name == "flag") return Value::boolean((row / 40) % 2 == 1);
  if (name == "small") return Value::int64(int64_t(row % 13));
  if (name == "runs") return Value::int64(int64_t(row / 50) - 3);
  if (name == "wide") return Value::uint64(mix(row));
  if (name == "ts") return Value::int64(1700000000000000 + int64_t(row) * 1000);
  if (name == "price") return Value::float64(0.25 * double(row % 5));
  if (name == "real") return Value::float64(double(mix(row) % 100000) / 7.0);
  if (name == "name") return Value::string("name-" + std::to_string(row));
  if (name == "tag") return Value::string(row % 4 == 0 ? "" : "tag" + std::to_string(row % 3));
  std::vector<uint8_t> bytes = {uint8_t(row), uint8_t(row >> 8), 0xff, uint8_t(name.size())};
  return name == "raw" ? Value::binary(bytes) : Value::blob(bytes);
}

// Column data of rows [first, first + n); null cells hold defaults.
inline storage::ColumnData sample_column_data(size_t column, uint64_t first, uint64_t n) {
  using storage::ColumnData;
  const auto code = sample_columns()[column].code;
  ColumnData out = ColumnData::new_empty(code == storage::type_code::kStringDict ? storage::type_code::kString : code);
  for (uint64_t r = first; r < first + n; ++r) {
    data::Value v = sample_is_null(column, r) ? data::Value() : sample_value(column, r);
    if (auto* b = out.get_if<ColumnData::Bool>()) {
      if (b->data.size() * 8 <= b->len) b->data.push_back(0);
      if (!v.is_null() && v.as_bool()) b->data[b->len / 8] |= uint8_t(1u << (b->len % 8));
      ++b->len;
    } else if (auto* i = out.get_if<ColumnData::Int64>()) {
      // A uint64 cell holds the value's 64 bits.
      i->values.push_back(v.is_null() ? 0 : v.kind() == data::ValueKind::UInt64 ? int64_t(v.as_uint64()) : v.as_int64());
    } else if (auto* f = out.get_if<ColumnData::Float64>()) {
      f->values.push_back(v.is_null() ? 0.0 : v.as_float64());
    } else if (auto* s = out.get_if<ColumnData::String>()) {
      if (s->offsets.empty()) s->offsets.push_back(0);
      if (!v.is_null()) s->data.insert(s->data.end(), v.as_string().begin(), v.as_string().end());
      s->offsets.push_back(s->data.size());
    } else if (auto* bin = out.get_if<ColumnData::Binary>()) {
      if (bin->offsets.empty()) bin->offsets.push_back(0);
      if (!v.is_null()) bin->data.insert(bin->data.end(), v.as_bytes().begin(), v.as_bytes().end());
      bin->offsets.push_back(bin->data.size());
    }
  }
  if (code == storage::type_code::kStringDict) return *out.build_string_dict();
  return out;
}

inline std::vector<uint8_t> sample_null_bitmap(size_t column, uint64_t first, uint64_t n) {
  std::vector<uint8_t> bits((n + 7) / 8, 0);
  for (uint64_t r = 0; r < n; ++r)
    if (sample_is_null(column, first + r)) bits[r / 8] |= uint8_t(1u << (r % 8));
  return bits;
}

inline storage::TableSchema sample_schema() {
  storage::TableSchema s;
  for (const auto& c : sample_columns()) s.add_column(c.name, c.code);
  return s;
}

// A group of sample rows [first, first + n) with the given ids.
inline TestGroup sample_group(uint64_t first, std::vector<uint64_t> ids) {
  TestGroup g;
  const uint64_t n = ids.size();
  g.ids = std::move(ids);
  for (size_t c = 0; c < sample_columns().size(); ++c) {
    g.columns.push_back(sample_column_data(c, first, n));
    g.nulls.push_back(sample_null_bitmap(c, first, n));
  }
  return g;
}

// The full row of sample row `row` with the id, as the readers give it.
inline std::vector<std::pair<std::string, data::Value>> sample_row(uint64_t id, uint64_t row) {
  std::vector<std::pair<std::string, data::Value>> out{{"_id", data::Value::int64(int64_t(id))}};
  for (size_t c = 0; c < sample_columns().size(); ++c)
    out.emplace_back(sample_columns()[c].name, sample_is_null(c, row) ? data::Value() : sample_value(c, row));
  return out;
}

}  // namespace zarn::testing
